// Tunelov: dig through the dark, find crystals and find each other. The window program.

#include "window/app/run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// On Windows the game is a window program with no console of its own; started from a console
// (tunelov.exe --help), it writes its help and errors to that one.
void useParentConsole() {
#ifdef _WIN32
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
        SetConsoleOutputCP(CP_UTF8);
    }
#endif
}

std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

// The presets the environment gives, and the window's own way of opening the sound.
tunelov::app::RunOptions runOptions(bool watch) {
    tunelov::app::RunOptions opts;
    opts.jmeno = env("TUNELOV_JMENO");
    opts.adresa = env("TUNELOV_ADRESA");
    opts.zvire = env("TUNELOV_ZVIRE");
    opts.zvuk = env("TUNELOV_ZVUK");
    opts.pozorovatel = watch;
    opts.pozorovatelEnv = env("TUNELOV_POZOROVATEL");
    opts.token = env("TUNELOV_TOKEN");
    opts.sound = tunelov::app::OpenAudio;
    // Whoever names the offscreen or dummy driver wants drawing without a screen (tests do).
    const std::string_view driver = env("SDL_VIDEODRIVER");
    opts.needScreen = driver != "offscreen" && driver != "dummy";
    return opts;
}

} // namespace

int main(int argc, char** argv) {
    useParentConsole();
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    bool watch = false;
    if (const auto status = tunelov::app::HandleArgs(args, std::cout, std::cerr, &watch)) {
        return *status;
    }
#ifdef SIGPIPE
    // A peer that goes away must end only its connection, never the game (Windows has no such
    // signal: a write there only fails).
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return tunelov::app::RunProgram(runOptions(watch), std::cerr);
}
