#pragma once

// A mutex that clang's lock analysis understands. The standard library's std::mutex carries no
// capability annotations under libstdc++, so members guarded by one are not checked; this wrapper
// is the same mutex with the annotations. It satisfies Lockable, so std::unique_lock<Mutex> and
// std::condition_variable_any work with it; MutexLock is the scoped lock the analysis follows.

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
