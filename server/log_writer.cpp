/*
 * Lines pass from callers through a token bucket into a queue, which one thread empties batch by
 * batch into the sink. One mutex guards the queue and its counters but is released while the sink
 * runs, so callers can go on queueing. Flush waits for that thread to report a batch done.
 */
#include "server/log_writer.h"

#include <algorithm>
#include <utility>

namespace tunelov::server {

void LogWriter::Start() {
    MutexLock lk(mu_);
    if (started_) {
        return;
    }
    started_ = true;
    last_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
}

bool LogWriter::admit() {
    const auto now = std::chrono::steady_clock::now();
    // Refills by elapsed time up to the cap: an empty bucket holds 5 tokens after 0.1 s and 200
    // after 4 s or more.
    tokens_ = std::min(Burst, tokens_ + std::chrono::duration<double>(now - last_).count() * Rate);
    last_ = now;
    if (tokens_ < 1 || q_.size() >= MaxQueued) {
        ++skipped_;
        return false;
    }
    tokens_ -= 1;
    return true;
}

void LogWriter::Write(std::string line) {
    {
        MutexLock lk(mu_);
        if (started_) {
            queue(std::move(line));
            return;
        }
    }
    if (*sink_) {
        (*sink_)(line);
    }
}

// For the writer thread, after a note of the lines left out before it.
void LogWriter::queue(std::string line) {
    if (stopping_ || !admit()) {
        return;
    }
    if (skipped_ > 0) {
        q_.push_back("Záznam: vynecháno " + std::to_string(skipped_) +
                     " řádků (příliš mnoho událostí najednou).");
        skipped_ = 0;
    }
    q_.push_back(std::move(line));
    wake_.notify_one();
}

void LogWriter::Flush() {
    MutexLock lk(mu_);
    // An empty queue is not enough: run swaps the lines out before writing them, and busy_ covers
    // that batch.
    done_.wait(lk, [&]() REQUIRES(mu_) { return q_.empty() && busy_ == 0; });
}

void LogWriter::Stop() {
    {
        MutexLock lk(mu_);
        if (!started_ || stopping_) {
            return;
        }
        stopping_ = true;
        wake_.notify_one();
    }
    // Joined without mu_, which run needs to finish.
    thread_.join();
}

void LogWriter::run() {
    MutexLock lk(mu_);
    for (;;) {
        wake_.wait(lk, [&]() REQUIRES(mu_) { return stopping_ || !q_.empty(); });
        // Empty here means stopping, so waiting lines are written before the thread ends.
        if (q_.empty()) {
            return;
        }
        std::deque<std::string> batch;
        batch.swap(q_);
        busy_ = batch.size();
        lk.unlock();
        emit(batch);
        lk.lock();
        busy_ = 0;
        done_.notify_all();
    }
}

void LogWriter::emit(const std::deque<std::string>& batch) {
    for (const std::string& line : batch) {
        if (*sink_) {
            (*sink_)(line);
        }
    }
}

} // namespace tunelov::server
