// Tunelov: dig through the dark, find crystals and find each other. The window program.

#include "cmd/tunelov-dovu/app/app_run.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

namespace {

std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

} // namespace

int main() {
    // A peer that goes away must end only its connection, never the game.
    std::signal(SIGPIPE, SIG_IGN);
    tunelov::app::RunOptions opts;
    opts.jmeno = env("TUNELOV_JMENO");
    opts.adresa = env("TUNELOV_ADRESA");
    return tunelov::app::RunProgram(std::move(opts), std::cerr);
}
