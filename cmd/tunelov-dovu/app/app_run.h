#pragma once

// The program's start-up and display loop as one call that returns the exit status, so that the
// whole path from the built-in assets to the loop's end can run in tests.

#include "cmd/tunelov-dovu/app/app.h"
#include "cmd/tunelov-dovu/display/display.h"
#include "cmd/tunelov-dovu/kit/kit.h"

#include <functional>
#include <ostream>
#include <string_view>

namespace tunelov::app {

// Drives the game from the display loop: one Update per tick, one Draw per frame.
class GameLoop : public LoopHandler {
public:
    explicit GameLoop(Game& g) : g_(g) {}
    void Update(const Input& in) override;
    void Draw(Canvas& c) override;
    bool CloseNow() override { return WindowClose(g_); }
    bool Finished() const override { return g_.quit; }

private:
    Game& g_;
};

struct RunOptions {
    std::string_view jmeno;  // TUNELOV_JMENO; empty when unset
    std::string_view adresa; // TUNELOV_ADRESA; empty when unset
    AssetLookup assets;      // the built-in files by default
    DisplayOptions display;
    Options game;
    // The display loop; Display::Run by default. Tests stand in for the window's lifetime.
    std::function<Result<void>(Display&, LoopHandler&, Game&)> loop;
};

// Opens the (hidden) window, loads the fonts and pictures, applies the presets, then shows the
// window and runs the loop. 0 when the window was closed; 1 after writing one line to errors
// when an asset does not decode, the display cannot open or the loop fails.
int RunProgram(RunOptions opts, std::ostream& errors);

} // namespace tunelov::app
