#pragma once

// The peers of the soak tests, all on loopback with plain sockets: an honest player who hosts
// and plays rounds and counts the ticks it gets while a round runs, a discovery checker that
// probes all the time, a garbage storm, and a crowd of bots that join and leave. Each runs on
// threads of its own until told to stop; every loop is bounded by that and by its own count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected TCP socket to 127.0.0.1:port, or -1.
int DialLoopback(std::uint16_t port);

// Hosts with the token and plays: starts a round whenever none runs, steps every 150 ms, and
// counts the ticks received while each round ran.
class HonestPlayer {
public:
    HonestPlayer(std::uint16_t port, std::string token);
    ~HonestPlayer();
    // Stops playing and returns ticks received / ticks due while rounds ran.
    double Finish();
    bool Welcomed() const { return welcomed_.load(); }
    int Rounds() const { return rounds_.load(); }

private:
    void run();
    void line(std::string_view l, Clock::time_point now);

    int fd_ = -1;
    std::string token_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> welcomed_{false};
    std::atomic<int> rounds_{0};
    bool inRound_ = false;
    bool wantStart_ = true;
    Clock::time_point roundFrom_{};
    Clock::time_point lastStep_{};
    Clock::time_point lastStart_{};
    std::int64_t seq_ = 0;
    std::int64_t ticks_ = 0;
    double due_ = 0;
    std::int64_t got_ = 0;
};

// Probes the room every 200 ms; counts the probes that got no reply within 2 s.
class ProbeChecker {
public:
    explicit ProbeChecker(std::uint16_t port);
    ~ProbeChecker();
    int Missed() const { return missed_.load(); }
    int Answered() const { return answered_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> missed_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Threads that open connections, send a few lines of garbage (random bytes, deep nesting, huge
// numbers, over-long lines, hellos with random names) and close, until stopped.
class Storm {
public:
    Storm(std::uint16_t port, int threads);
    ~Storm();
    void Stop();
    std::int64_t Connections() const { return conns_.load(); }

private:
    void run(std::uint64_t seed);

    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> conns_{0};
    std::vector<std::thread> threads_;
};

// Bots that join, step for a while, leave and come back, spread over a few threads.
class Crowd {
public:
    Crowd(std::uint16_t port, int bots, int threads);
    ~Crowd();
    void Stop();
    std::int64_t Joins() const { return joins_.load(); }
    // Hellos that got no welcome within 5 s.
    std::int64_t Unwelcomed() const { return unwelcomed_.load(); }

private:
    void run(int first, int count, std::uint64_t seed);

    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> joins_{0};
    std::atomic<std::int64_t> unwelcomed_{0};
    std::vector<std::thread> threads_;
};

} // namespace tunelov::soak
