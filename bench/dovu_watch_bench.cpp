// The observer's projector view of a large round drawn by SDL's software renderer at 1920 × 1080
// (drawn scaled up) and 1024 × 768: the whole 240 × 120 map without fog, 40 named children in
// groups joined by the lines of their meetings, the times and the side panel. Reports the time
// per frame, to hold against the map view's frame (dovu_map_bench), and the text lines rendered
// anew per steady frame (it should be none).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "base/clock.h"
#include "client/client.h"
#include "proto/msg.h"
#include "window/app/app.h"
#include "window/kit/kit.h"
#include "window/testing/soft_screen.h"

namespace tunelov::app {
namespace {

constexpr std::int64_t mapW = 240;
constexpr std::int64_t mapH = 120;
constexpr std::int64_t children = 40;

proto::Msg startMessage() {
    std::mt19937_64 rng(11);
    proto::Msg m;
    m.T = proto::Kind::Start;
    m.W = mapW;
    m.H = mapH;
    m.Limit = 600;
    for (std::int64_t i = 0; i < mapW * mapH; ++i) {
        m.Cells.push_back(static_cast<proto::Cell>(rng() % 4));
    }
    for (std::int64_t id = 1; id <= children; ++id) {
        const auto& animal = proto::Animals[static_cast<std::size_t>(id) % proto::Animals.size()];
        m.Players.push_back(proto::PlayerInfo{id, "Hráč " + std::to_string(id),
                                              std::string(animal.Key), true, id % 7, id});
        const auto x = static_cast<std::int64_t>(rng() % mapW);
        const auto y = static_cast<std::int64_t>(rng() % mapH);
        // The first 30 children met in threes, the rest are still alone.
        const std::int64_t group = id <= 30 ? 1 + (id - 1) / 3 : id;
        m.Pos.push_back(proto::Pos{id, x, y, group, id % 7, id % 9 != 0, 0});
        if (id <= 30 && (id - 1) % 3 != 0) {
            m.Meets.push_back(proto::Meet{id - 1, id, 10 * id});
        }
    }
    return m;
}

// A software screen with the kit on it, and a round watched by a detached observer's client.
struct Scene {
    Scene(int screenW, int screenH) {
        auto s = SoftScreen::Start(screenW, screenH);
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().text.c_str());
            std::exit(1);
        }
        screen = std::move(s.value());
        canvas = screen->canvas();
        g.opts.dial.clock = clock.Fn();
        g.cl = client::Client::Detached(clock.Fn());
        g.scr = Page::Play;
        std::lock_guard lock(g.cl->Mu);
        proto::Msg welcome;
        welcome.T = proto::Kind::Welcome;
        welcome.Watch = true;
        welcome.Room = "Třída 2.B";
        g.cl->apply(welcome);
        g.cl->apply(startMessage());
    }

    void Frame() {
        Draw(g, canvas);
        SDL_RenderFlush(canvas.r);
    }

    std::unique_ptr<SoftScreen> screen;
    Canvas canvas;
    ManualClock clock; // stands still, so every frame shows the same times
    Game g;
};

void BM_WatchFrame(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    scene.Frame(); // the first frame opens the faces and renders every line once
    const std::size_t before = TextTexturesCreated();
    for (auto _ : state) {
        scene.Frame();
    }
    state.counters["text_textures_per_frame"] =
        static_cast<double>(TextTexturesCreated() - before) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_WatchFrame)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({1024, 768})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly();

} // namespace
} // namespace tunelov::app

BENCHMARK_MAIN();
