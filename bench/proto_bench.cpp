#include "proto/msg.h"

#include <benchmark/benchmark.h>

namespace tunelov::proto {
namespace {

Msg TickMsg(int players, int changes) {
    Msg m;
    m.T = "tick";
    for (int i = 1; i <= players; ++i) {
        m.Pos.push_back(
            Pos{i, 17 * i % 240, 31 * i % 120, (i + 1) / 2, i % 7, i % 5 != 0, 100 + 3 * i});
    }
    for (int i = 0; i < changes; ++i) {
        m.Ch.push_back(Change{3 * i + 11, 2 * i + 40, CellTunnel});
    }
    return m;
}

void BM_EncodeTick(benchmark::State& state) {
    const Msg m = TickMsg(static_cast<int>(state.range(0)), 20);
    std::string out;
    for (auto _ : state) {
        out.clear();
        EncodeTo(out, m);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeTick)->Arg(30)->Arg(100);

void BM_DecodeTick(benchmark::State& state) {
    const std::string line = EncodeLine(TickMsg(static_cast<int>(state.range(0)), 20));
    const std::string_view text(line.data(), line.size() - 1);
    for (auto _ : state) {
        auto m = Decode(text);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTick)->Arg(30)->Arg(100);

} // namespace
} // namespace tunelov::proto

BENCHMARK_MAIN();
