#pragma once

// The time sources every time-driven part takes as a value, so that pacing, freshness and fading
// are tested by moving a clock instead of sleeping. A clock may be called from any thread; the
// manual clock for tests is safe to read while another thread moves it. Nothing here fails.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tunelov {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Time sources are injected so that pacing, freshness and fading can be tested without sleeping.
using SteadyClock = std::function<SteadyTime()>;
using WallClock = std::function<WallTime()>;

inline SteadyClock RealSteadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}
inline WallClock RealWallClock() {
    return [] { return std::chrono::system_clock::now(); };
}

// A clock that tests move by hand. Safe to read from any thread while a test advances it.
class ManualClock {
public:
    explicit ManualClock(SteadyTime start = SteadyTime{} + std::chrono::hours(1))
        : now_(std::make_shared<std::atomic<SteadyTime::rep>>(start.time_since_epoch().count())) {}

    SteadyTime Now() const { return SteadyTime(SteadyTime::duration(now_->load())); }
    void Advance(std::chrono::nanoseconds d) { now_->fetch_add(d.count()); }
    void Set(SteadyTime t) { now_->store(t.time_since_epoch().count()); }

    // The clock as a SteadyClock; the function stays valid after the ManualClock is gone.
    SteadyClock Fn() const {
        auto now = now_;
        return [now] { return SteadyTime(SteadyTime::duration(now->load())); };
    }

private:
    std::shared_ptr<std::atomic<SteadyTime::rep>> now_;
};

} // namespace tunelov
