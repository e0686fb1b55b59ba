#include "game/world.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace tunelov::game {
namespace {

// The largest map, generated at the start of every round while the server holds its lock.
void BM_NewLargest(benchmark::State& state) {
    std::int64_t seed = 1;
    for (auto _ : state) {
        World w = World::New(240, 120, seed++);
        benchmark::DoNotOptimize(w.Cells.data());
    }
}
BENCHMARK(BM_NewLargest)->Unit(benchmark::kMicrosecond);

// Sizing and placing a full room of 32 players, each far from those placed before.
void BM_SizeForAndSpawn32(benchmark::State& state) {
    const MapSize size = SizeFor(32);
    World w = World::New(size.W, size.H, 7);
    std::vector<Point> placed;
    placed.reserve(32);
    for (auto _ : state) {
        placed.clear();
        benchmark::DoNotOptimize(SizeFor(32));
        for (int i = 0; i < 32; ++i) {
            placed.push_back(w.Spawn(placed));
        }
        benchmark::DoNotOptimize(placed.data());
    }
}
BENCHMARK(BM_SizeForAndSpawn32)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tunelov::game

BENCHMARK_MAIN();
