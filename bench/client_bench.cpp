// The client's per-tick work with a full room: decoding and applying a tick of 100 players, and
// the view queries that the window runs every frame; the room finder's list with its table full
// after a flood of replies from thousands of addresses.

#include "client/client.h"
#include "client/finder.h"
#include "proto/msg.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <random>

namespace tunelov::client {
namespace {

constexpr int Players = 100;
constexpr int OwnGroup = 10; // players 1..10 share the own group, so ten reveals per tick
constexpr std::int64_t W = 240;
constexpr std::int64_t H = 120;

std::vector<proto::Pos> scatter(std::mt19937_64& rng) {
    std::vector<proto::Pos> ps;
    for (int id = 1; id <= Players; ++id) {
        const std::int64_t group = id <= OwnGroup ? 1 : id;
        ps.push_back({id, static_cast<std::int64_t>(rng() % W),
                      static_cast<std::int64_t>(rng() % H), group, 3, true, 40});
    }
    return ps;
}

// A detached client in a running round: player 1 of 100 on the largest map.
std::unique_ptr<Client> roomOf100(std::mt19937_64& rng) {
    auto c = Client::Detached();
    proto::Msg welcome;
    welcome.T = "welcome";
    welcome.ID = 1;
    proto::Msg start;
    start.T = "start";
    start.W = W;
    start.H = H;
    start.Cells.assign(W * H, proto::CellEarth);
    start.Pos = scatter(rng);
    MutexLock lk(c->Mu);
    c->apply(welcome);
    c->apply(start);
    return c;
}

void BM_ApplyTick(benchmark::State& state) {
    std::mt19937_64 rng(7);
    auto c = roomOf100(rng);
    proto::Msg tick;
    tick.T = "tick";
    tick.Pos = scatter(rng);
    for (int i = 0; i < 20; ++i) {
        tick.Ch.push_back({static_cast<std::int64_t>(rng() % W),
                           static_cast<std::int64_t>(rng() % H), proto::CellTunnel});
    }
    const std::string line = proto::EncodeLine(tick);
    const std::string_view body(line.data(), line.size() - 1);
    for (auto _ : state) {
        c->applyLine(body);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ApplyTick);

// One view query, asked over and over with Mu held, as the window's draw does. The analysis
// cannot follow the lock into the query through the template, hence the queries opt out.
template <class Query> void queryBench(benchmark::State& state, Query query) {
    std::mt19937_64 rng(7);
    auto c = roomOf100(rng);
    MutexLock lk(c->Mu);
    for (auto _ : state) {
        benchmark::DoNotOptimize(query(*c));
    }
}

void BM_Radar(benchmark::State& state) {
    queryBench(state, [](Client& c) NO_THREAD_SAFETY_ANALYSIS { return c.Radar(); });
}
BENCHMARK(BM_Radar);

void BM_Group(benchmark::State& state) {
    queryBench(state, [](Client& c) NO_THREAD_SAFETY_ANALYSIS { return c.Group(); });
}
BENCHMARK(BM_Group);

// Sees for every player of the room, as the map view asks each frame.
void BM_SeesAll(benchmark::State& state) {
    queryBench(state, [](Client& c) NO_THREAD_SAFETY_ANALYSIS {
        int shown = 0;
        for (const auto& [id, p] : c.Pos) {
            shown += c.Sees(p);
        }
        return shown;
    });
}
BENCHMARK(BM_SeesAll);

std::string reply(std::int64_t i, std::int64_t players) {
    return proto::EncodeRoomInfo(
        {"Místnost – Hráč " + std::to_string(i), 4747, players, i % 3 ? "lobby" : "game", ""});
}

asio::ip::address_v4 machine(std::int64_t i) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
        static_cast<std::uint8_t>(i)});
}

// A finder whose table is full, after 200,000 replies from different addresses: the first 128
// fill it, the rest are turned away.
std::unique_ptr<Finder> floodedFinder(ManualClock& clock) {
    FinderOptions o;
    o.clock = clock.Fn();
    o.prober = false;
    o.interfaces = [] {
        return Result(std::vector<net::Interface>{
            {"lo", true, false, true, {{{127, 0, 0, 1}, {255, 0, 0, 0}}}},
            {"eth0", true, true, false, {{{10, 200, 0, 5}, {255, 255, 0, 0}}}}});
    };
    auto f = NewFinderOn(std::move(o), Error{"replies are fed by hand"});
    for (std::int64_t i = 0; i < 200'000; ++i) {
        f->heard(reply(i, 3), machine(i));
    }
    return f;
}

// Rooms() as the room list asks it every frame while nothing changed.
void BM_FinderRoomsFull(benchmark::State& state) {
    ManualClock clock;
    auto f = floodedFinder(clock);
    state.counters["rooms"] = static_cast<double>(f->Rooms().size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(f->Rooms());
    }
}
BENCHMARK(BM_FinderRoomsFull)->Unit(benchmark::kMicrosecond);

// The worst frame: a listed room changed since the last call, so the list is made again.
void BM_FinderRoomsChanged(benchmark::State& state) {
    ManualClock clock;
    auto f = floodedFinder(clock);
    std::int64_t n = 0;
    for (auto _ : state) {
        f->heard(reply(n % 128, n), machine(n % 128));
        ++n;
        benchmark::DoNotOptimize(f->Rooms());
    }
}
BENCHMARK(BM_FinderRoomsChanged)->Unit(benchmark::kMicrosecond);

// One reply taken in while the table is full of fresh rooms and the address is new: ignored.
void BM_FinderFloodReply(benchmark::State& state) {
    ManualClock clock;
    auto f = floodedFinder(clock);
    std::int64_t n = 300'000;
    for (auto _ : state) {
        f->heard(reply(n, 3), machine(n));
        ++n;
    }
}
BENCHMARK(BM_FinderFloodReply)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tunelov::client

BENCHMARK_MAIN();
