/*
 * Runs the dial loop on a worker thread, which passes its client and its end to the owner through
 * fields guarded by mu_; Stop cuts short the pause between dials, not a dial under way.
 */
#include "client/resume.h"

#include <utility>

namespace tunelov::client {

Resume::Resume(Seat seat, Dialer dial) {
    // The thread's lambda owns seat and dial, so the references run takes last as long as the
    // loop.
    worker_ =
        std::thread([this, seat = std::move(seat), dial = std::move(dial)] { run(seat, dial); });
}

Resume::~Resume() {
    Stop();
    worker_.join();
}

void Resume::Stop() {
    const MutexLock lock(mu_);
    stop_ = true;
    wake_.notify_all();
}

std::unique_ptr<Client> Resume::Take() {
    const MutexLock lock(mu_);
    return std::move(out_);
}

bool Resume::Over() {
    const MutexLock lock(mu_);
    return over_;
}

bool Resume::waitOrStop(std::chrono::steady_clock::time_point until) {
    MutexLock lock(mu_);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        wake_.wait_until(lock, until);
    }
    // A stop wins even when until has already passed.
    return !stop_;
}

void Resume::run(const Seat& seat, const Dialer& dial) {
    DialOptions opts = seat.opts;
    opts.timeout = ResumeConnect;
    opts.welcome = ResumeConnect + ResumeWelcome;
    opts.settled = true;
    auto next = std::chrono::steady_clock::now();
    while (waitOrStop(next)) {
        // Counted from the planned moment, not the dial's end: after a 1000 ms dial, next is only
        // 250 ms on, so the next dial starts at once.
        next += ResumeEvery;
        auto got = dial ? dial(seat.addr, seat.name, seat.animal, seat.token, opts)
                        : Client::Dial(seat.addr, seat.name, seat.animal, seat.token, opts);
        if (got || got.error().refused) {
            const MutexLock lock(mu_);
            if (got) {
                out_ = std::move(got).value();
            }
            break;
        }
    }
    // Set after out_ is stored, so an owner that sees Over can still Take the last client.
    const MutexLock lock(mu_);
    over_ = true;
}

} // namespace tunelov::client
