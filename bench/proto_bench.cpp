#include "proto/base64.h"
#include "proto/msg.h"

#include <simdjson.h>

#include <benchmark/benchmark.h>

namespace tunelov::proto {
namespace {

Msg TickMsg(int players, int changes) {
    Msg m;
    m.T = Kind::Tick;
    for (int i = 1; i <= players; ++i) {
        m.Pos.push_back(
            Pos{i, 17 * i % 240, 31 * i % 120, (i + 1) / 2, i % 7, i % 5 != 0, 100 + 3 * i});
    }
    for (int i = 0; i < changes; ++i) {
        m.Ch.push_back(Change{3 * i + 11, 2 * i + 40, CellTunnel});
    }
    return m;
}

// Encoding and decoding one message over and over, counting the bytes of its line.
void encodeLoop(benchmark::State& state, const Msg& m) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        EncodeTo(out, m);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void decodeLoop(benchmark::State& state, const Msg& m) {
    std::string line;
    EncodeTo(line, m);
    for (auto _ : state) {
        auto decoded = Decode(line);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_EncodeTick(benchmark::State& state) {
    encodeLoop(state, TickMsg(static_cast<int>(state.range(0)), 20));
}
BENCHMARK(BM_EncodeTick)->Arg(30)->Arg(100);

void BM_DecodeTick(benchmark::State& state) {
    decodeLoop(state, TickMsg(static_cast<int>(state.range(0)), 20));
}
BENCHMARK(BM_DecodeTick)->Arg(30)->Arg(100);

// A round's start for a 240x120 map: mostly earth with tunnels, rock and crystals mixed in.
Msg StartMsg() {
    Msg m;
    m.T = Kind::Start;
    m.Phase = Phase::Game;
    m.W = 240;
    m.H = 120;
    m.Cells.resize(240 * 120);
    std::uint32_t r = 12345;
    for (Cell& c : m.Cells) {
        r = r * 1103515245 + 12345;
        c = static_cast<Cell>((r >> 16) % 4);
    }
    m.Players = {PlayerInfo{1, "Ája", "liska", true, 0, 1},
                 PlayerInfo{2, "Bob", "mys", true, 0, 2}};
    m.Pos = TickMsg(30, 0).Pos;
    return m;
}

void BM_EncodeStart240x120(benchmark::State& state) {
    encodeLoop(state, StartMsg());
}
BENCHMARK(BM_EncodeStart240x120);

void BM_DecodeStart240x120(benchmark::State& state) {
    decodeLoop(state, StartMsg());
}
BENCHMARK(BM_DecodeStart240x120)->Unit(benchmark::kMicrosecond);

// The floor for the line above: simdjson alone parsing the same line into its DOM, with its
// parser and padded copy made once. Decoding runs at the ratio of the two times.
void BM_ParseStart240x120Bare(benchmark::State& state) {
    std::string line;
    EncodeTo(line, StartMsg());
    const simdjson::padded_string padded(line);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        benchmark::DoNotOptimize(parser.parse(padded).get(root));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseStart240x120Bare)->Unit(benchmark::kMicrosecond);

void BM_DecodeBase64Map240x120(benchmark::State& state) {
    std::string text;
    AppendBase64(text, StartMsg().Cells);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeBase64(text, out));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64Map240x120)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tunelov::proto

BENCHMARK_MAIN();
