// A load run against an in-process room on loopback: the memory an idle connection costs, and
// how evenly ticks arrive at 100 players who read normally and step every 150 ms.
// Usage: server_load [players=100] [seconds=10] [idle=200]

#include "bench/rss.h"
#include "proto/lines.h"
#include "proto/msg.h"
#include "server/server.h"
#include "tests/sockets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunelov::server::Server;

// Descriptors open in this process: the server's accepted sockets are among them, so this counts
// accepts without reaching into the server.
std::size_t accepted(Server&) {
    std::size_t n = 0;
    // The iterator holds a descriptor on the directory while it runs, so the count includes it.
    // Callers compare two counts, and that extra one cancels out.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A failed dial ends the whole process, so callers always get a connected socket.
tunelov::testing::TcpConn dial(std::uint16_t port) {
    auto c = tunelov::testing::Dial("127.0.0.1:" + std::to_string(port), 5000ms);
    if (!c.ok()) {
        std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
        std::exit(1);
    }
    return std::move(c.value());
}

void idleMemory(Server& srv, int n) {
    const std::size_t before = accepted(srv);
    const long rss0 = tunelov::bench::RssKiB();
    std::vector<tunelov::testing::TcpConn> conns;
    for (int i = 0; i < n; ++i) {
        conns.push_back(dial(srv.GamePort()));
    }
    // Each connection is two descriptors here: the dialled end and the accepted one.
    while (accepted(srv) < before + 2 * static_cast<std::size_t>(n)) {
        std::this_thread::sleep_for(10ms);
    }
    // A descriptor shows up as soon as the connection is accepted, so this pause lets the server
    // finish its setup before memory is read.
    std::this_thread::sleep_for(200ms);
    const long rss1 = tunelov::bench::RssKiB();
    // Both ends live in this process, so the growth also covers the dialling side's own objects.
    std::printf("idle connections: %d, RSS %ld KiB -> %ld KiB, %.1f KiB per connection\n", n, rss0,
                rss1, static_cast<double>(rss1 - rss0) / n);
}

// One player: reads everything, notes when each tick arrives.
struct Player {
    tunelov::testing::TcpConn c;
    std::thread reader;
    // Written by the reader thread alone; tickJitter reads it only after joining that thread.
    std::vector<Clock::time_point> ticks;
};

void readTicks(Player& p) {
    tunelov::proto::LineSplitter split(tunelov::proto::ClientMaxLine);
    std::vector<char> buf(65536);
    for (;;) {
        auto n = p.c.Read(buf.data(), buf.size());
        if (!n.ok() || n.value() == 0) {
            return;
        }
        // Taken once per read: ticks that arrive together share one time, which gives a gap of 0
        // and a deviation of 50 ms.
        const auto now = Clock::now();
        split.Feed(std::string_view(buf.data(), n.value()), [&](std::string_view l) {
            // Matching the start of the line avoids decoding it, but counts a tick only while "t"
            // is the first key.
            if (l.rfind(R"({"t":"tick")", 0) == 0) {
                p.ticks.push_back(now);
            }
        });
    }
}

// Takes a copy because it sorts. With 4 values, q 0.5 picks index 2, and q 1.0 gives index 4,
// which is clamped to 3, the largest.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void tickJitter(Server& srv, int n, double seconds) {
    // Each reader thread keeps a reference to its Player, so the objects sit on the heap, where
    // growing the vector does not move them.
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < n; ++i) {
        auto p = std::make_unique<Player>();
        p->c = dial(srv.GamePort());
        (void)p->c.Write(R"({"t":"hello","name":"Hráč )" + std::to_string(i) + "\"}\n", 5000ms);
        p->reader = std::thread(readTicks, std::ref(*p));
        players.push_back(std::move(p));
    }
    // The round starts only after all n hellos have been taken in.
    while (static_cast<int>(srv.Status().second.size()) < n) {
        std::this_thread::sleep_for(10ms);
    }
    srv.Start();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const char* dirs = "udlr";
    for (std::int64_t seq = 1; Clock::now() < end; ++seq) {
        // Directions rotate by player and by round: at seq 1 player 0 sends "d" and player 1 "l";
        // at seq 2 player 0 sends "l".
        for (int i = 0; i < n; ++i) {
            (void)players[i]->c.Write(std::string(R"({"t":"step","d":")") + dirs[(seq + i) % 4] +
                                          R"(","seq":)" + std::to_string(seq) + "}\n",
                                      5000ms);
        }
        std::this_thread::sleep_for(150ms);
    }
    // The reader returns only on an error or the end of the stream, so closing has to come before
    // the join.
    for (auto& p : players) {
        p->c.Close();
        p->reader.join();
    }
    std::vector<double> dev;
    std::size_t ticks = 0;
    for (const auto& p : players) {
        ticks += p->ticks.size();
        // Starts at the second tick, so a player with fewer than two adds nothing.
        for (std::size_t i = 1; i < p->ticks.size(); ++i) {
            const double gap =
                std::chrono::duration<double, std::milli>(p->ticks[i] - p->ticks[i - 1]).count();
            // Early and late count alike: gaps of 47 and 53 ms both give 3.
            dev.push_back(std::abs(gap - 50.0));
        }
    }
    std::printf("players: %d, %.0f s, ticks seen: %zu (%.1f per player per second)\n", n, seconds,
                ticks, static_cast<double>(ticks) / n / seconds);
    std::printf("tick gap deviation from 50 ms: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(dev, 0.5), percentile(dev, 0.99), percentile(dev, 1.0));
}

} // namespace

int main(int argc, char** argv) {
    const int players = argc > 1 ? std::atoi(argv[1]) : 100;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    const int idle = argc > 3 ? std::atoi(argv[3]) : 200;
    tunelov::server::Options o;
    // Port 0 lets the system pick a free port, so GamePort() is asked only after Listen has
    // succeeded.
    o.gamePort = 0;
    o.probePort = 0;
    auto srv = Server::New("Zátěž", "", o);
    srv->Log = [](std::string_view) {};
    if (const auto r = srv->Listen(); !r.ok()) {
        std::fprintf(stderr, "listen: %s\n", r.error().text.c_str());
        return 1;
    }
    // Runs first, so that the players' buffers and threads are not in its memory figures.
    idleMemory(*srv, idle);
    tickJitter(*srv, players, seconds);
    return 0;
}
