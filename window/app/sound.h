#pragma once

// The game's sound cues and the sound switch. Nothing here changes the client: every cue is
// read from what the room's mirror shows, compared with what it showed on the tick before (a
// step taken, the own score grown, a new meeting, the room's phase changing, the roster growing),
// and a bump into rock from a direction key pressed toward a rock square. M switches the sound
// on and off where no text is being typed (the room list and the room); on the name and address
// screens M is a letter, and a click on the speaker mark in the window's top right corner
// switches the sound there (and everywhere else too).
// Display thread only, like the rest of the game record.

#include "proto/records.h"
#include "window/audio/player.h"
#include "window/display/canvas.h"
#include "window/display/input.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tunelov::app {

struct Game;

// The sound part of the game record.
struct SoundCues {
    std::shared_ptr<audio::Sink> sink; // none: the game is silent (no audio device)
    bool muted = false;
    // Where the speaker mark was drawn in the last frame, for clicks.
    double markX = 0;
    double markY = 0;
    double markSize = 0;

    // What the mirror showed on the last tick; `seen` is false until a room has been looked at
    // (and again after leaving it), so entering a room makes no sound of its own.
    bool seen = false;
    proto::Phase phase = proto::Phase::None;
    std::size_t online = 0; // online players on the roster
    std::size_t meets = 0;
    std::int64_t score = 0;
    std::int64_t steps = 0; // steps the client has sent
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::array<proto::Cell, 4> around{}; // the squares up, down, left and right of (x, y)
    int bumpWait = 0;                    // ticks until the next bump may sound
};

// One tick: the sound switch, then the cues of the room. Called first in Update, before the
// screen's own keys are handled.
void updateSound(Game& g, const Input& in);
// The speaker mark in the top right corner (in the top bar on the map view): crossed out while
// muted.
void drawSoundMark(Game& g, Canvas& c, double W, double H);

// The value of TUNELOV_ZVUK: "0" or "ne" starts muted, "1", "ano" or unset with sound. Anything
// else is not understood (the caller says so and keeps the sound on).
enum class SoundPreset { On, Muted, Unknown };
SoundPreset soundPreset(std::string_view value);

} // namespace tunelov::app
