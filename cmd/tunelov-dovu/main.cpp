// Tunelov: dig through the dark, find crystals and find each other. The window program.

#include "window/app/run.h"

#include "base/console.h"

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
    }
#endif
}

std::string env(const char* name) {
    return tunelov::EnvUtf8(name).value_or("");
}

// The presets the environment gives, kept for the whole run: the options only view them.
struct Presets {
    std::string jmeno = env("TUNELOV_JMENO");
    std::string adresa = env("TUNELOV_ADRESA");
    std::string zvire = env("TUNELOV_ZVIRE");
    std::string zvuk = env("TUNELOV_ZVUK");
    std::string pozorovatel = env("TUNELOV_POZOROVATEL");
    std::string token = env("TUNELOV_TOKEN");
    std::string driver = env("SDL_VIDEODRIVER");
};

// The presets as the window's options, with the window's own way of opening the sound.
tunelov::app::RunOptions runOptions(const Presets& p, bool watch) {
    tunelov::app::RunOptions opts;
    opts.jmeno = p.jmeno;
    opts.adresa = p.adresa;
    opts.zvire = p.zvire;
    opts.zvuk = p.zvuk;
    opts.pozorovatel = watch;
    opts.pozorovatelEnv = p.pozorovatel;
    opts.token = p.token;
    opts.sound = tunelov::app::OpenAudio;
    // Whoever names the offscreen or dummy driver wants drawing without a screen (tests do).
    opts.needScreen = p.driver != "offscreen" && p.driver != "dummy";
    return opts;
}

} // namespace

int main(int argc, char** argv) {
    useParentConsole();
    tunelov::UseUtf8Console();
    tunelov::Utf8Args utf8(argc, argv);
    const std::vector<std::string_view> args(utf8.argv() + (utf8.argc() > 0 ? 1 : 0),
                                             utf8.argv() + utf8.argc());
    bool watch = false;
    if (const auto status = tunelov::app::HandleArgs(args, std::cout, std::cerr, &watch)) {
        return *status;
    }
#ifdef SIGPIPE
    // A peer that goes away must end only its connection, never the game (Windows has no such
    // signal: a write there only fails).
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const Presets presets;
    return tunelov::app::RunProgram(runOptions(presets, watch), std::cerr);
}
