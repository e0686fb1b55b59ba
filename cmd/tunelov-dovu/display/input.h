#pragma once

// The keyboard as the game's update sees it: per key, how many consecutive update ticks it has
// been down (1 on the tick it went down, 0 while up), and the characters typed during the tick.
// Movement keys (arrows, and W A S D by physical position) and the letter answers (A, Y, N by the
// letter the layout types) are separate keys.

#include <array>
#include <cstddef>
#include <string>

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
    F11,
    Count
};

class Input {
public:
    virtual ~Input() = default;
    virtual int Duration(Key k) const = 0;
    virtual const std::u32string& Typed() const = 0;
};

// Input fed by hand: tests and the display loop both fill one of these per tick.
class ManualInput : public Input {
public:
    int Duration(Key k) const override { return held_[static_cast<std::size_t>(k)]; }
    const std::u32string& Typed() const override { return typed_; }

    void SetDuration(Key k, int ticks) { held_[static_cast<std::size_t>(k)] = ticks; }
    // One tick passes: held keys count on, typed text is forgotten.
    void Advance() {
        for (int& d : held_) {
            if (d > 0) {
                ++d;
            }
        }
        typed_.clear();
    }
    void Press(Key k) { held_[static_cast<std::size_t>(k)] = 1; }
    void Release(Key k) { held_[static_cast<std::size_t>(k)] = 0; }
    void Type(std::u32string text) { typed_ += text; }

private:
    std::array<int, static_cast<std::size_t>(Key::Count)> held_{};
    std::u32string typed_;
};

} // namespace tunelov::app
