// What sound costs the game: making every effect at start-up and the memory they take, and one
// whole update tick of a busy round with the sound's cue check in it (one short hold of the
// client's lock, a few comparisons, queuing to the sink).

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "base/clock.h"
#include "client/client.h"
#include "proto/msg.h"
#include "window/app/app.h"
#include "window/audio/effects.h"

namespace tunelov::app {
namespace {

void BM_MakeEffects(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const audio::Bank bank;
        bytes = bank.Bytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MakeEffects)->Unit(benchmark::kMillisecond);

// Counts instead of playing.
class Count : public audio::Sink {
public:
    void Play(audio::Effect) override { ++n; }
    void Silence() override {}
    long n = 0;
};

// A round of 30 players on a 109 × 54 map with the own player in it; no key is down.
void BM_SoundTick(benchmark::State& state) {
    ManualClock clock;
    Game g;
    g.cl = client::Client::Detached(clock.Fn());
    g.scr = Page::Play;
    auto sink = std::make_shared<Count>();
    g.sound.sink = sink;
    {
        std::lock_guard lock(g.cl->Mu);
        proto::Msg m;
        m.T = proto::Kind::Welcome;
        m.ID = 1;
        g.cl->apply(m);
        m.T = proto::Kind::Start;
        m.W = 109;
        m.H = 54;
        m.Cells.assign(static_cast<std::size_t>(m.W * m.H), proto::CellEarth);
        for (std::int64_t id = 1; id <= 30; ++id) {
            m.Players.push_back({id, "Hráč " + std::to_string(id), "liska", true, 0, id});
            m.Pos.push_back({id, id * 3, 20, id, 0, true, 0});
        }
        g.cl->apply(m);
    }
    const ManualInput in;
    for (auto _ : state) {
        Update(g, in);
    }
    benchmark::DoNotOptimize(sink->n);
}
BENCHMARK(BM_SoundTick)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tunelov::app

BENCHMARK_MAIN();
