#pragma once

// The keyboard as the game's update sees it: per key, how many consecutive update ticks it has
// been down (1 on the tick it went down, 0 while up), and the characters typed during the tick.
// Movement keys (arrows, and W A S D by physical position) and the letter answers (A, Y, N by the
// letter the layout types) are separate keys. Mouse buttons come as clicks at a place in the
// screens' own units (logical pixels of the frame they draw), and the wheel as notches.
// A plain value made by the display thread each tick and read by the update; bounded by the fixed
// set of keys and the text one tick can type. Nothing here fails.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tunelov::app {

enum class Key : std::size_t {
    Left,
    Right,
    Up,
    Down,
    Enter, // Return or keypad Enter
    Escape,
    Backspace,
    MoveW, // physical positions of W A S D (scancodes)
    MoveA,
    MoveS,
    MoveD,
    LetterA, // letters as typed by the layout (keycodes)
    LetterY,
    LetterN,
    LetterM, // sound on or off, by the letter typed
    LetterK, // the founder ends the round, by the letter typed
    F11,
    LetterP, // the teacher: pause and resume; on the room list, watch the chosen room
    LetterU, // the teacher's list of players
    LetterL, // the teacher: the round's time limit, in the lobby
    LetterO, // the teacher's list: remove the chosen player
    Count
};

// One press of the left mouse button during a tick; count is 2 for the second press of a double
// click.
struct Click {
    double x = 0;
    double y = 0;
    int count = 1;
};

class Input {
public:
    virtual ~Input() = default;
    virtual int Duration(Key k) const = 0;
    virtual const std::u32string& Typed() const = 0;
    // The clicks of this tick, oldest first.
    virtual const std::vector<Click>& Clicks() const = 0;
    // Wheel notches turned during this tick: positive away from the user (scrolls up).
    virtual int Wheel() const = 0;
};

// Input fed by hand: tests and the display loop both fill one of these per tick.
class ManualInput : public Input {
public:
    int Duration(Key k) const override { return held_[static_cast<std::size_t>(k)]; }
    const std::u32string& Typed() const override { return typed_; }
    const std::vector<Click>& Clicks() const override { return clicks_; }
    int Wheel() const override { return wheel_; }

    void SetDuration(Key k, int ticks) { held_[static_cast<std::size_t>(k)] = ticks; }
    // One tick passes: held keys count on, typed text is forgotten.
    void Advance() {
        for (int& d : held_) {
            if (d > 0) {
                ++d;
            }
        }
        typed_.clear();
        clicks_.clear();
        wheel_ = 0;
    }
    void Press(Key k) { held_[static_cast<std::size_t>(k)] = 1; }
    void Release(Key k) { held_[static_cast<std::size_t>(k)] = 0; }
    void Type(std::u32string text) { typed_ += text; }
    void Press(Click c) { clicks_.push_back(c); }
    void Scroll(int notches) { wheel_ += notches; }

private:
    std::array<int, static_cast<std::size_t>(Key::Count)> held_{};
    std::u32string typed_;
    std::vector<Click> clicks_;
    int wheel_ = 0;
};

} // namespace tunelov::app
