// The client's per-tick work with a full room: decoding and applying a tick of 100 players, and
// the view queries that the window runs every frame.

#include "client/client.h"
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
    std::lock_guard lk(c->Mu);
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
        auto m = proto::Decode(body);
        std::lock_guard lk(c->Mu);
        c->apply(*m);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ApplyTick);

// One view query, asked over and over with Mu held, as the window's draw does.
template <class Query> void queryBench(benchmark::State& state, Query query) {
    std::mt19937_64 rng(7);
    auto c = roomOf100(rng);
    std::lock_guard lk(c->Mu);
    for (auto _ : state) {
        benchmark::DoNotOptimize(query(*c));
    }
}

void BM_Radar(benchmark::State& state) {
    queryBench(state, [](Client& c) { return c.Radar(); });
}
BENCHMARK(BM_Radar);

void BM_Group(benchmark::State& state) {
    queryBench(state, [](Client& c) { return c.Group(); });
}
BENCHMARK(BM_Group);

// Sees for every player of the room, as the map view asks each frame.
void BM_SeesAll(benchmark::State& state) {
    queryBench(state, [](Client& c) {
        int shown = 0;
        for (const auto& [id, p] : c.Pos) {
            shown += c.Sees(p);
        }
        return shown;
    });
}
BENCHMARK(BM_SeesAll);

} // namespace
} // namespace tunelov::client

BENCHMARK_MAIN();
