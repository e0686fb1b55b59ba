// The name screen, the room list and the lobby drawn by SDL's software renderer at 1280 × 800;
// the list and the lobby with a class-sized number of entries and with 10,000 (a flooded network or
// a hostile room), which should cost the same because only the rows that fit are drawn. Reports the
// median time per frame and the text lines rendered anew per frame once the screen is steady: the
// blinking caret and the scanning dots only switch between lines already drawn, so a steady frame
// should render none.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/client.h"
#include "client/finder.h"
#include "tests/dovu_menu_rooms.h"
#include "window/app/app.h"
#include "window/kit/kit.h"
#include "window/testing/soft_screen.h"

namespace tunelov::app {
namespace {

using namespace std::chrono_literals;

constexpr int screenW = 1280;
constexpr int screenH = 800;
constexpr auto frameStep = 16ms;

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

std::unique_ptr<client::Finder> finderWith(int n, const ManualClock& clock) {
    std::vector<proto::RoomInfo> rooms;
    for (int i = 0; i < n; ++i) {
        rooms.push_back({"Místnost – Hráč " + std::to_string(i + 1), 4747 + i, 2 + i,
                         i % 2 ? proto::Phase::Game : proto::Phase::Lobby, ""});
    }
    auto f = menutest::FinderHearing(rooms, clock, n > 256);
    if (!f) {
        fail("the finder did not hear the rooms");
    }
    return f;
}

// A software screen with the kit on it, and a game record on one of the menu screens. The kit's
// wall clock moves one frame's worth per frame, so the caret blinks as it would on screen.
struct Scene {
    explicit Scene(Page scr, int rooms) {
        auto s = SoftScreen::Start(screenW, screenH);
        if (!s) {
            fail(s.error().text);
        }
        screen = std::move(s.value());
        canvas = screen->canvas();
        setKitWallClock([this] { return wall; });

        g.scr = scr;
        g.name = U"Žížala-2";
        g.animal = 3;
        g.sel = std::min(2, rooms + 1);
        if (scr == Page::Rooms) {
            g.finder = finderWith(rooms, steady);
            listed = static_cast<double>(g.finder->Rooms().size());
        }
    }

    // A founder's waiting room with n players whose names are as long as a room allows.
    void Lobby(int n) {
        g.scr = Page::Play;
        g.cl = client::Client::Detached();
        const std::lock_guard lock(g.cl->Mu);
        g.cl->ID = 1;
        g.cl->Host = true;
        g.cl->Room = "Místnost – Žížala-2";
        for (int i = 1; i <= n; ++i) {
            const auto animal = proto::Animals[static_cast<std::size_t>(i) % 8].Key;
            g.cl->Players.push_back({i, "Bartoloměj " + std::to_string(10000 + i),
                                     std::string(animal), i % 5 != 0, 0, i});
        }
        listed = n;
    }

    void Frame() {
        Draw(g, canvas);
        SDL_RenderFlush(canvas.r);
        wall += frameStep;
    }

    std::unique_ptr<SoftScreen> screen;
    Canvas canvas;
    WallTime wall = WallTime{} + std::chrono::hours(24 * 365 * 50);
    ManualClock steady;
    Game g;
    double listed = 0; // rooms the finder lists, or players in the lobby
};

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

void menuFrames(benchmark::State& state, Page scr, int rooms, int players = 0) {
    Scene scene(scr, rooms);
    if (scr == Page::Play) {
        scene.Lobby(players);
    }
    // Four seconds of frames show every caret and dot state once, so all their lines are cached.
    for (int i = 0; i < 250; ++i) {
        scene.Frame();
    }
    const std::size_t before = TextTexturesCreated();
    std::vector<double> wall;
    std::vector<double> cpu;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = threadCpuMs();
        scene.Frame();
        cpu.push_back(threadCpuMs() - c0);
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    state.counters["median_ms"] = median(wall);
    // On a busy machine the wall time counts other programs' turns; the thread's own time not.
    state.counters["median_cpu_ms"] = median(cpu);
    state.counters["text_textures_per_frame"] =
        static_cast<double>(TextTexturesCreated() - before) /
        static_cast<double>(state.iterations());
    state.counters["entries"] = scene.listed;
    if (scene.g.finder) {
        // The finder's own share of a frame: one Rooms() copy of its table.
        std::vector<double> rooms;
        for (int i = 0; i < 50; ++i) {
            const double c0 = threadCpuMs();
            benchmark::DoNotOptimize(scene.g.finder->Rooms());
            rooms.push_back(threadCpuMs() - c0);
        }
        state.counters["rooms_call_cpu_ms"] = median(rooms);
    }
    scene.g.cl.reset();
}

void BM_NameScreen(benchmark::State& state) {
    menuFrames(state, Page::Name, 0);
}
void BM_RoomList5(benchmark::State& state) {
    menuFrames(state, Page::Rooms, 5);
}
void BM_RoomListScanning(benchmark::State& state) {
    menuFrames(state, Page::Rooms, 0);
}
void BM_RoomList30(benchmark::State& state) {
    menuFrames(state, Page::Rooms, 30);
}
void BM_RoomList10000(benchmark::State& state) {
    menuFrames(state, Page::Rooms, 10000);
}
void BM_Lobby30(benchmark::State& state) {
    menuFrames(state, Page::Play, 0, 30);
}
void BM_Lobby10000(benchmark::State& state) {
    menuFrames(state, Page::Play, 0, 10000);
}

BENCHMARK(BM_NameScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomList5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomListScanning)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomList30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomList10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lobby30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lobby10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tunelov::app

BENCHMARK_MAIN();
