#pragma once

// A mutex that clang's lock analysis understands. The standard library's std::mutex carries no
// capability annotations under libstdc++, so members guarded by one are not checked; this wrapper
// is the same mutex with the annotations. It satisfies Lockable, so std::unique_lock<Mutex> and
// std::condition_variable_any work with it; MutexLock is the scoped lock the analysis follows.
// std::lock_guard and std::scoped_lock over Mutex are followed too (annotated specializations at
// the end of this file), so code written with them needs no change when its mutex becomes a Mutex.

#include "base/thread_annotations.h"

#include <mutex>

namespace tunelov {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for its scope. Unlock/Lock let a waiter give the mutex up for a while (a
// condition variable's wait does this through them).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) {
            m_.unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        m_.unlock();
    }

private:
    Mutex& m_;
    bool held_ = true;
};

} // namespace tunelov

// The standard scoped locks over Mutex, annotated. The library allows specializations for
// program-defined types; these keep the primary templates' meaning.
namespace std {

template <> class SCOPED_CAPABILITY lock_guard<tunelov::Mutex> {
public:
    using mutex_type = tunelov::Mutex;
    explicit lock_guard(tunelov::Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    lock_guard(tunelov::Mutex& m, adopt_lock_t) REQUIRES(m) : m_(m) {}
    ~lock_guard() RELEASE() { m_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    tunelov::Mutex& m_;
};

template <> class SCOPED_CAPABILITY scoped_lock<tunelov::Mutex> {
public:
    using mutex_type = tunelov::Mutex;
    explicit scoped_lock(tunelov::Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~scoped_lock() RELEASE() { m_.unlock(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    tunelov::Mutex& m_;
};

template <> class SCOPED_CAPABILITY scoped_lock<tunelov::Mutex, tunelov::Mutex> {
public:
    // Both at once without deadlock, as the primary template does.
    scoped_lock(tunelov::Mutex& a, tunelov::Mutex& b) ACQUIRE(a, b) NO_THREAD_SAFETY_ANALYSIS
        : a_(a),
          b_(b) {
        std::lock(a_, b_);
    }
    ~scoped_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        a_.unlock();
        b_.unlock();
    }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    tunelov::Mutex& a_;
    tunelov::Mutex& b_;
};

} // namespace std
