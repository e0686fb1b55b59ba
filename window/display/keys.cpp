// The keyboard's per-tick state and the fixed-step scheduler: the parts of the display loop that
// do not need a window, so tests drive them with synthetic events and a fake clock.

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/utf8.h"
#include "window/display/display.h"

namespace tunelov::app {

namespace {

// Movement keys by physical position, so W A S D sit where they do on any layout (a Czech one
// included); answers and commands by the letter the layout types.
constexpr std::pair<SDL_Scancode, Key> ByPosition[] = {
    {SDL_SCANCODE_LEFT, Key::Left}, {SDL_SCANCODE_RIGHT, Key::Right}, {SDL_SCANCODE_UP, Key::Up},
    {SDL_SCANCODE_DOWN, Key::Down}, {SDL_SCANCODE_W, Key::MoveW},     {SDL_SCANCODE_A, Key::MoveA},
    {SDL_SCANCODE_S, Key::MoveS},   {SDL_SCANCODE_D, Key::MoveD},
};

constexpr std::pair<SDL_Keycode, Key> ByLetter[] = {
    {SDLK_a, Key::LetterA},           {SDLK_y, Key::LetterY},      {SDLK_n, Key::LetterN},
    {SDLK_m, Key::LetterM},           {SDLK_k, Key::LetterK},      {SDLK_p, Key::LetterP},
    {SDLK_u, Key::LetterU},           {SDLK_l, Key::LetterL},      {SDLK_o, Key::LetterO},
    {SDLK_RETURN, Key::Enter},        {SDLK_KP_ENTER, Key::Enter}, {SDLK_ESCAPE, Key::Escape},
    {SDLK_BACKSPACE, Key::Backspace}, {SDLK_F11, Key::F11},
};

template <class Code, std::size_t N> Key lookUp(const std::pair<Code, Key> (&table)[N], Code code) {
    for (const auto& [c, key] : table) {
        if (c == code) {
            return key;
        }
    }
    return Key::Count;
}

} // namespace

std::array<Key, 2> KeysOf(const SDL_Keysym& k) {
    return {lookUp(ByPosition, k.scancode), lookUp(ByLetter, k.sym)};
}

void Keyboard::Handle(const SDL_Event& e) {
    switch (e.type) {
    case SDL_KEYDOWN:
        if (e.key.repeat == 0) {
            keyDown(e.key.keysym);
        }
        break;
    case SDL_KEYUP:
        keyUp(e.key.keysym.scancode);
        break;
    case SDL_MOUSEBUTTONDOWN:
        press(e.button);
        break;
    case SDL_MOUSEWHEEL:
        scroll(e.wheel);
        break;
    case SDL_TEXTINPUT:
        type(e.text);
        break;
    default:
        break;
    }
}

// A tap on a touch screen arrives as a left click too.
void Keyboard::press(const SDL_MouseButtonEvent& b) {
    if (b.button == SDL_BUTTON_LEFT && clicks_.size() < maxClicks) {
        clicks_.push_back(
            Click{static_cast<double>(b.x), static_cast<double>(b.y), std::max<int>(1, b.clicks)});
    }
}

void Keyboard::scroll(const SDL_MouseWheelEvent& w) {
    const int notches = w.direction == SDL_MOUSEWHEEL_FLIPPED ? -w.y : w.y;
    wheel_ = std::clamp(wheel_ + notches, -maxNotches, maxNotches);
}

void Keyboard::type(const SDL_TextInputEvent& t) {
    const std::string_view text(t.text, strnlen(t.text, sizeof t.text));
    for (std::size_t i = 0; i < text.size();) {
        typed_ += DecodeUtf8At(text, i);
    }
}

void Keyboard::keyDown(const SDL_Keysym& k) {
    for (const Key key : KeysOf(k)) {
        if (key == Key::Count) {
            continue;
        }
        const auto i = static_cast<std::size_t>(key);
        auto& held = held_[i];
        if (std::find(held.begin(), held.end(), k.scancode) == held.end()) {
            held.push_back(k.scancode);
        }
        wentDown_[i] = true;
    }
}

// By scancode alone, from every key: the layout may have changed while the key was down, so the
// keycode of the release need not name the Key its press did.
void Keyboard::keyUp(SDL_Scancode sc) {
    for (auto& held : held_) {
        held.erase(std::remove(held.begin(), held.end(), sc), held.end());
    }
}

void Keyboard::SetPointScale(double logicalPerPoint) {
    pointScale_ = logicalPerPoint > 0 && std::isfinite(logicalPerPoint) ? logicalPerPoint : 1;
}

void Keyboard::advanceKeys() {
    std::array<int, keyCount> before{};
    for (std::size_t i = 0; i < keyCount; ++i) {
        before[i] = in_.Duration(static_cast<Key>(i));
    }
    in_.Advance(); // forgets the last tick's text
    for (std::size_t i = 0; i < keyCount; ++i) {
        int d = 0;
        if (wentDown_[i]) {
            d = 1;
        } else if (!held_[i].empty()) {
            d = before[i] + 1;
        }
        in_.SetDuration(static_cast<Key>(i), d);
        wentDown_[i] = false;
    }
}

const ManualInput& Keyboard::Tick() {
    advanceKeys();
    in_.Type(std::move(typed_));
    typed_.clear();
    for (const Click& c : clicks_) {
        in_.Press(Click{c.x * pointScale_, c.y * pointScale_, c.count});
    }
    clicks_.clear();
    in_.Scroll(wheel_);
    wheel_ = 0;
    return in_;
}

FixedStep::FixedStep(SteadyTime start, int perSecond, int maxPerFrame)
    : start_(start), perSecond_(std::max(1, perSecond)), maxPerFrame_(std::max(1, maxPerFrame)) {}

std::int64_t FixedStep::target(SteadyTime now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
    return elapsed <= 0 ? 0
                        : elapsed / 1'000'000'000 * perSecond_ +
                              elapsed % 1'000'000'000 * perSecond_ / 1'000'000'000;
}

int FixedStep::Due(SteadyTime now) {
    const std::int64_t behind = target(now) - done_;
    if (behind <= 0) {
        return 0;
    }
    if (behind > maxPerFrame_) {
        done_ += behind; // the backlog beyond the bound is dropped, not owed
        return maxPerFrame_;
    }
    done_ += behind;
    return static_cast<int>(behind);
}

std::chrono::nanoseconds FixedStep::UntilNext(SteadyTime now) const {
    const std::int64_t next = done_ + 1;
    // The first nanosecond at which update number `next` is due: ceil(next × 1e9 / perSecond).
    const std::int64_t ns = next / perSecond_ * 1'000'000'000 +
                            (next % perSecond_ * 1'000'000'000 + perSecond_ - 1) / perSecond_;
    const auto at = start_ + std::chrono::nanoseconds(ns);
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(at - now));
}

} // namespace tunelov::app
