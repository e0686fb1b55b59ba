// How long the game takes from start-up to its first frame on the screen, next to a plain SDL
// window that loads nothing: the part of the wait that is the game's own. Each iteration starts
// this program again as a child (so every start is a cold process), which shows its window,
// presents one frame and writes the monotonic time of that moment to a pipe; the time counted
// runs from just before the child is started. Needs a display: run it under xvfb-run (the
// software renderer, as on a laptop without a working GPU driver). The Windows build starts its
// child with CreateProcess and hands it an inherited pipe handle instead.

#include "window/app/run.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tunelov::app {
namespace {

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The child's end of the pipe to the parent: a descriptor, or on Windows a handle's value.
using Channel = std::intptr_t;

void Tell(Channel fd) {
    const std::string t = std::to_string(NowNs()) + "\n";
#ifdef _WIN32
    DWORD n = 0;
    WriteFile(reinterpret_cast<HANDLE>(fd), t.data(), static_cast<DWORD>(t.size()), &n, nullptr);
#else
    [[maybe_unused]] const auto n = write(static_cast<int>(fd), t.data(), t.size());
#endif
}

// The floor: SDL, a window and a renderer as the game makes them, one cleared frame.
int PlainChild(Channel fd) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        return 1;
    }
    SDL_Window* w = SDL_CreateWindow("plain", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1280,
                                     800, SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    SDL_Renderer* r = w ? SDL_CreateRenderer(w, -1, SDL_RENDERER_ACCELERATED) : nullptr;
    if (r == nullptr) {
        return 1;
    }
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    SDL_RenderPresent(r);
    Tell(fd);
    SDL_DestroyRenderer(r);
    SDL_DestroyWindow(w);
    SDL_Quit();
    return 0;
}

// Stands in for the window's life: the game's first frame, presented, and then the end.
class FirstFrame : public LoopHandler {
public:
    FirstFrame(LoopHandler& inner, SDL_Renderer* r, Channel fd) : inner_(inner), r_(r), fd_(fd) {}
    void Update(const Input& in) override { inner_.Update(in); }
    void Draw(Canvas& c) override {
        inner_.Draw(c);
        SDL_RenderPresent(r_);
        Tell(fd_);
        done_ = true;
    }
    bool Finished() const override { return done_; }

private:
    LoopHandler& inner_;
    SDL_Renderer* r_;
    Channel fd_;
    bool done_ = false;
};

// The real program's start-up (sound included), up to its first frame.
int GameChild(Channel fd) {
    RunOptions opts;
    opts.sound = OpenAudio;
    opts.needScreen = true;
    opts.loop = [fd](Display& d, LoopHandler& h, Game&) {
        FirstFrame once(h, d.Renderer(), fd);
        return d.Run(once);
    };
    return RunProgram(std::move(opts), std::cerr);
}

// Starts this program as a child in the given mode; the nanoseconds from the start to its frame.
#ifdef _WIN32
std::int64_t StartChild(const char* mode) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE rd = nullptr;
    HANDLE wr = nullptr;
    if (!CreatePipe(&rd, &wr, &inherit, 0)) {
        return -1;
    }
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::string_view m(mode);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" " + std::wstring(m.begin(), m.end()) +
                       L" " + std::to_wstring(reinterpret_cast<std::intptr_t>(wr));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const std::int64_t t0 = NowNs();
    const bool started =
        CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(wr);
    if (!started) {
        CloseHandle(rd);
        return -1;
    }
    char buf[64] = {};
    DWORD n = 0;
    const bool read = ReadFile(rd, buf, sizeof buf - 1, &n, nullptr);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return read && n > 0 ? std::atoll(buf) - t0 : -1;
}
#else
std::int64_t StartChild(const char* mode) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const std::string fdArg = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(mode),
                    const_cast<char*>(fdArg.c_str()), nullptr};
    const std::int64_t t0 = NowNs();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    close(fds[1]);
    char buf[64] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n > 0 ? std::atoll(buf) - t0 : -1;
}
#endif

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The two starts alternate, so that whatever else the computer is doing weighs on both alike;
// the counters are the medians in milliseconds and their ratio.
void BM_FirstFrame(benchmark::State& state) {
#ifndef _WIN32
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
#endif
    std::vector<double> plain;
    std::vector<double> game;
    for (auto _ : state) {
        const std::int64_t p = StartChild("--plain");
        const std::int64_t g = StartChild("--game");
        if (p < 0 || g < 0) {
            state.SkipWithError("a child showed no frame");
            return;
        }
        plain.push_back(static_cast<double>(p) / 1e6);
        game.push_back(static_cast<double>(g) / 1e6);
        state.SetIterationTime(static_cast<double>(g) / 1e9);
    }
    state.counters["plain_ms"] = Median(plain);
    state.counters["game_ms"] = Median(game);
    state.counters["ratio"] = Median(game) / Median(plain);
}
BENCHMARK(BM_FirstFrame)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tunelov::app

int main(int argc, char** argv) {
    if (argc == 3 &&
        (std::string_view(argv[1]) == "--plain" || std::string_view(argv[1]) == "--game")) {
        const tunelov::app::Channel fd = std::atoll(argv[2]);
        return std::string_view(argv[1]) == "--plain" ? tunelov::app::PlainChild(fd)
                                                      : tunelov::app::GameChild(fd);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
