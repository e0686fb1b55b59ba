// The play screen of a busy round drawn by SDL's software renderer at 1280 × 800 and at
// 1920 × 1080 (drawn scaled up): a fully seen map of earth, tunnels, rock and crystals, 30
// players, 20 meetings in the side panel, two banners fading in and the bars; then the end panel
// of the same 30. Reports the time per frame and the text lines rendered anew per frame once the
// frame is steady (it should be none). Then the same round with everyone else walking, a tick
// every third frame, so the animals are drawn between squares; and the interpolation alone, what
// it adds to such a frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/client.h"
#include "client/interp.h"
#include "proto/msg.h"
#include "window/app/app.h"
#include "window/kit/kit.h"
#include "window/testing/soft_screen.h"

namespace tunelov::app {
namespace {

proto::Msg startMessage() {
    std::mt19937_64 rng(7);
    proto::Msg m;
    m.T = proto::Kind::Start;
    m.W = 109;
    m.H = 54;
    for (std::int64_t i = 0; i < m.W * m.H; ++i) {
        m.Cells.push_back(static_cast<proto::Cell>(rng() % 4));
    }
    for (std::int64_t id = 1; id <= 30; ++id) {
        const auto& animal = proto::Animals[static_cast<std::size_t>(id) % proto::Animals.size()];
        m.Players.push_back(proto::PlayerInfo{id, "Hráč " + std::to_string(id),
                                              std::string(animal.Key), true, id % 4, id});
        // A crowd around the own player (1) at (50, 30): some in its group, the rest seen,
        // heard or hidden by distance.
        const std::int64_t x = 38 + static_cast<std::int64_t>(rng() % 25);
        const std::int64_t y = 21 + static_cast<std::int64_t>(rng() % 18);
        const std::int64_t group = id <= 6 ? 1 : id;
        m.Pos.push_back(id == 1 ? proto::Pos{1, 50, 30, 1, 3, true, 0}
                                : proto::Pos{id, x, y, group, id % 4, id % 5 != 0, 0});
    }
    return m;
}

// A software screen with the kit on it, and a round mirrored by a detached client.
struct Scene {
    Scene(int screenW, int screenH) {
        auto s = SoftScreen::Start(screenW, screenH);
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().text.c_str());
            std::exit(1);
        }
        screen = std::move(s.value());
        canvas = screen->canvas();
        // A moment when the heard players' marker shows, so every steady frame draws it.
        setKitWallClock([] { return WallTime{} + std::chrono::milliseconds(6000); });

        g.opts.dial.clock = clock.Fn();
        g.cl = client::Client::Detached(clock.Fn());
        g.scr = Page::Play;
        std::lock_guard lock(g.cl->Mu);
        proto::Msg welcome;
        welcome.T = proto::Kind::Welcome;
        welcome.ID = 1;
        g.cl->apply(welcome);
        g.cl->apply(startMessage());
        g.cl->Seen.assign(g.cl->Cells.size(), 1);
        proto::Msg met;
        met.T = proto::Kind::Met;
        for (std::int64_t i = 0; i < 20; ++i) {
            met.Meets.push_back(proto::Meet{1 + i % 30, 1 + (i * 7 + 3) % 30, 20 + 9 * i});
        }
        g.cl->apply(met);
        g.cl->Flashes.erase(g.cl->Flashes.begin(), g.cl->Flashes.end() - 2);
        proto::Msg say;
        say.T = proto::Kind::Msg;
        say.Text = "Krystal! Máš jich 3.";
        g.cl->apply(say);
    }

    void End() {
        std::lock_guard lock(g.cl->Mu);
        proto::Msg end;
        end.T = proto::Kind::End;
        end.Elapsed = 312;
        end.Players = g.cl->Players;
        g.cl->apply(end);
    }

    void Frame() {
        Draw(g, canvas);
        SDL_RenderFlush(canvas.r);
    }

    std::unique_ptr<SoftScreen> screen;
    Canvas canvas;
    ManualClock clock; // stands still, so both banners stay up at full strength
    Game g;
};

void BM_PlayFrame(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (state.range(2) != 0) {
        scene.End();
    }
    scene.Frame(); // the first frame opens the faces and renders every line once
    const std::size_t before = TextTexturesCreated();
    for (auto _ : state) {
        scene.Frame();
    }
    state.counters["text_textures_per_frame"] =
        static_cast<double>(TextTexturesCreated() - before) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlayFrame)
    ->ArgNames({"w", "h", "end"})
    ->Args({1280, 800, 0})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly();

// The tick of frame f: everyone else walks a square every third frame, two squares right of where
// the round began and back.
proto::Msg walkingTick(const std::vector<proto::Pos>& began, int f) {
    proto::Msg m;
    m.T = proto::Kind::Tick;
    m.Pos = began;
    const int step = (f / 3) % 4; // 0, 1, 2, 1: there and back
    for (proto::Pos& p : m.Pos) {
        if (p.ID != 1) {
            p.X += step == 3 ? 1 : step;
        }
    }
    return m;
}

constexpr auto FrameTime = std::chrono::nanoseconds(16'666'667);

void BM_PlayFrameWalking(benchmark::State& state) {
    Scene scene(1280, 800);
    std::vector<proto::Pos> began;
    {
        std::lock_guard lock(scene.g.cl->Mu);
        for (const auto& [id, p] : scene.g.cl->Pos) {
            began.push_back(p);
        }
    }
    int f = 0;
    scene.Frame();
    for (auto _ : state) {
        scene.clock.Advance(FrameTime);
        if (f % 3 == 0) {
            std::lock_guard lock(scene.g.cl->Mu);
            scene.g.cl->apply(walkingTick(began, f));
        }
        ++f;
        scene.Frame();
    }
}
BENCHMARK(BM_PlayFrameWalking)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly();

// What the interpolation adds to one frame of that round: following the mirror and placing all 30.
void BM_InterpFrame(benchmark::State& state) {
    const proto::Msg start = startMessage();
    std::map<std::int64_t, proto::Pos> mirror;
    for (const proto::Pos& p : start.Pos) {
        mirror[p.ID] = p;
    }
    std::vector<std::map<std::int64_t, proto::Pos>> ticks; // the four the walk repeats
    for (int k = 0; k < 4; ++k) {
        for (const proto::Pos& p : walkingTick(start.Pos, 3 * k).Pos) {
            mirror[p.ID] = p;
        }
        ticks.push_back(mirror);
    }
    client::Interp in;
    client::TickView v{0, 1, SteadyTime{}, 1, &mirror};
    SteadyTime now{};
    int f = 0;
    double sum = 0;
    for (auto _ : state) {
        now += FrameTime;
        if (f % 3 == 0) {
            v.pos = &ticks[static_cast<std::size_t>((f / 3) % 4)];
            ++v.ticks;
            v.tickAt = now;
        }
        ++f;
        in.Update(now, v);
        for (const auto& [id, p] : *v.pos) {
            sum += in.At(p).x;
        }
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_InterpFrame)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly();

} // namespace
} // namespace tunelov::app

BENCHMARK_MAIN();
