// What a hostile room can make a frame cost, drawn by SDL's software renderer at 1280 × 800:
// trimming a 4,000-character name for the meetings panel, the map view of a round with 10,000
// players, and the lobby and end panel with 30, 1,024 (the most the mirror takes from a room) and
// 10,000 entries (put into the mirror by hand, past what a room can send). Each frame also
// reports the text lines it rendered anew once steady (it should be none).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

std::unique_ptr<SoftScreen> startScreen() {
    auto s = SoftScreen::Start(1280, 800);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().text.c_str());
        std::exit(1);
    }
    return std::move(s.value());
}

void BM_TrimTo4000(benchmark::State& state) {
    auto screen = startScreen();
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += i % 7 ? "ž" : " ";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(trimTo(text, 180, 19));
    }
}
BENCHMARK(BM_TrimTo4000)->Unit(benchmark::kMicrosecond);

// A room of n players seen by player 1, with the mirror filled by hand.
struct Room {
    explicit Room(std::int64_t n, proto::Phase phase) : screen(startScreen()) {
        canvas = screen->canvas();
        setKitWallClock([] { return WallTime{} + std::chrono::milliseconds(6000); });
        g.opts.dial.clock = clock.Fn();
        g.cl = client::Client::Detached(clock.Fn());
        g.scr = Page::Play;
        MutexLock lock(g.cl->Mu);
        g.cl->ID = 1;
        g.cl->Room = "Místnost – Eva";
        g.cl->Phase = phase;
        std::mt19937_64 rng(7);
        // A map sized for the crowd, as the server sizes it: about 500 squares a player.
        const std::int64_t side =
            phase == proto::Phase::Lobby ? 0 : 30 + 22 * static_cast<std::int64_t>(std::sqrt(n));
        g.cl->W = side;
        g.cl->H = side;
        g.cl->Cells.assign(static_cast<std::size_t>(side * side), proto::CellTunnel);
        g.cl->Seen.assign(g.cl->Cells.size(), 1);
        for (std::int64_t id = 1; id <= n; ++id) {
            const auto& animal = proto::Animals[static_cast<std::size_t>(id) % 8];
            g.cl->Players.push_back(
                {id, "Hráč " + std::to_string(id), std::string(animal.Key), true, id % 9, id});
            if (side > 0) {
                const std::int64_t x = id == 1 ? side / 2 : static_cast<std::int64_t>(rng() % side);
                const std::int64_t y = id == 1 ? side / 2 : static_cast<std::int64_t>(rng() % side);
                g.cl->Pos[id] = proto::Pos{id, x, y, id % 3 == 0 ? 1 : id, id % 9, true, 0};
            }
        }
        g.cl->Elapsed = 125;
    }
    void Frame() {
        Draw(g, canvas);
        SDL_RenderFlush(canvas.r);
    }

    std::unique_ptr<SoftScreen> screen;
    Canvas canvas;
    ManualClock clock;
    Game g;
};

void frames(benchmark::State& state, proto::Phase phase) {
    Room room(state.range(0), phase);
    room.Frame();
    const std::size_t before = TextTexturesCreated();
    for (auto _ : state) {
        room.Frame();
    }
    state.counters["text_textures_per_frame"] =
        static_cast<double>(TextTexturesCreated() - before) /
        static_cast<double>(state.iterations());
}

void BM_LobbyFrame(benchmark::State& state) {
    frames(state, proto::Phase::Lobby);
}
BENCHMARK(BM_LobbyFrame)->Arg(30)->Arg(1024)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_EndFrame(benchmark::State& state) {
    frames(state, proto::Phase::End);
}
BENCHMARK(BM_EndFrame)->Arg(30)->Arg(1024)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_MapFrame(benchmark::State& state) {
    frames(state, proto::Phase::Game);
}
BENCHMARK(BM_MapFrame)->Arg(30)->Arg(10'000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tunelov::app

BENCHMARK_MAIN();
