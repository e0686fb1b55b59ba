#pragma once

// Hands the room's log lines to a sink on a thread of its own, so that no line is ever written
// on the room's thread and a slow terminal never slows a tick. Lines keep their order.
// Under a flood (a burst past Burst lines, then more than Rate a second) lines are left out and
// their number is told in one line later. Write may be called from any thread; Start and Stop
// from the owner only. Without Start, Write calls the sink at once (single-threaded uses).

#include "base/mutex.h"
#include "base/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tunelov::server {

class LogWriter {
public:
    using Sink = std::function<void(std::string_view)>;
    static constexpr double Burst = 200;           // lines written at once before the rate holds
    static constexpr double Rate = 50;             // lines a second after a burst
    static constexpr std::size_t MaxQueued = 1000; // lines waiting for a slow sink

    // sink is read when lines are written: it must not change after Start.
    explicit LogWriter(const Sink* sink) : sink_(sink) {}
    ~LogWriter() { Stop(); }
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void Start();
    void Write(std::string line);
    // Waits until every line written so far has reached the sink.
    void Flush();
    // Writes what waits and joins the thread.
    void Stop();

private:
    void run();
    bool admit() REQUIRES(mu_);
    void queue(std::string line) REQUIRES(mu_);
    void emit(const std::deque<std::string>& batch); // without mu_: the sink may take its time

    const Sink* sink_;
    std::thread thread_;
    Mutex mu_;
    std::condition_variable_any wake_;
    std::condition_variable_any done_;
    std::deque<std::string> q_ GUARDED_BY(mu_);
    bool started_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::size_t busy_ GUARDED_BY(mu_) = 0; // lines taken by the thread, not yet written
    std::size_t skipped_ GUARDED_BY(mu_) = 0;
    double tokens_ GUARDED_BY(mu_) = Burst;
    std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
};

} // namespace tunelov::server
