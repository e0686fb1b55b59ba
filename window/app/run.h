#pragma once

// The program's start-up and display loop as one call that returns the exit status, so that the
// whole path from the built-in assets to the loop's end can run in tests; and the command line.

#include "window/app/app.h"
#include "window/audio/player.h"
#include "window/display/display.h"
#include "window/kit/kit.h"

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace tunelov::app {

// Drives the game from the display loop: one Update per tick, one Draw per frame.
class GameLoop : public LoopHandler {
public:
    // beforeFirstTick runs once, at the start of the first Update: after the first frame is on
    // the screen (the loop draws before its first tick), so slow start-up work can wait for it.
    explicit GameLoop(Game& g, std::function<void(Game&)> beforeFirstTick = {})
        : g_(g), beforeFirstTick_(std::move(beforeFirstTick)) {}
    void Update(const Input& in) override;
    void Draw(Canvas& c) override;
    bool CloseNow() override { return WindowClose(g_); }
    bool Finished() const override { return g_.quit; }

private:
    Game& g_;
    std::function<void(Game&)> beforeFirstTick_;
};

struct RunOptions {
    std::string_view jmeno;  // TUNELOV_JMENO; empty when unset
    std::string_view adresa; // TUNELOV_ADRESA; empty when unset
    std::string_view zvire;  // TUNELOV_ZVIRE: an animal key; empty when unset
    std::string_view zvuk;   // TUNELOV_ZVUK: "0" starts muted; empty when unset
    // --pozorovatel, or TUNELOV_POZOROVATEL=1: the window watches rooms, it does not play.
    bool pozorovatel = false;
    std::string_view pozorovatelEnv; // TUNELOV_POZOROVATEL; empty when unset
    std::string_view token;          // TUNELOV_TOKEN: the host token an observer presents
    // A window nobody can see is no game: with this set, SDL's offscreen and dummy video drivers
    // end start-up with status 1. The program sets it unless SDL_VIDEODRIVER asks for one of
    // them by name; tests that draw offscreen leave it off.
    bool needScreen = false;
    AssetLookup assets; // the built-in files by default
    DisplayOptions display;
    Options game;
    // Opens the sound output: OpenAudio in the program; unset, the game is silent (tests hear
    // nothing). An error makes the game silent too, said once on the errors stream.
    std::function<Result<std::shared_ptr<audio::Sink>>()> sound;
    // The display loop; Display::Run by default. Tests stand in for the window's lifetime.
    std::function<Result<void>(Display&, LoopHandler&, Game&)> loop;
};

// Opens the (hidden) window, loads the fonts and pictures, sets the window's icon, applies the
// presets, opens the sound, then shows the window and runs the loop. 0 when the window was
// closed; 1 after writing one line to errors when an asset does not decode, the display cannot
// open (or is only an offscreen one while needScreen is set) or the loop fails. A preset that is
// not understood and a missing audio device are each said in one line and do not stop the game.
int RunProgram(RunOptions opts, std::ostream& errors);

// The computer's default audio device (an audio::Player).
Result<std::shared_ptr<audio::Sink>> OpenAudio();

// The command line of tunelov-dovu (without the program's name): --help and --version answer on
// out and return 0; anything else returns 2 after one line on errors. Nothing to do (no
// arguments, or --pozorovatel alone, which sets *watch) returns nothing: the game starts.
std::optional<int> HandleArgs(std::span<const std::string_view> args, std::ostream& out,
                              std::ostream& errors, bool* watch = nullptr);

} // namespace tunelov::app
