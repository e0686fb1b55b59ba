// The display layer: key durations and typed text from synthetic SDL events, the fixed-step
// scheduler on a fake clock, and the real loop on SDL's dummy video driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/clock.h"
#include "window/display/display.h"

namespace tunelov::app {
namespace {

using namespace std::chrono_literals;

// Scancode and keycode are given separately because a layout can pair them differently; the
// mapping test depends on that.
SDL_Event KeyEvent(bool down, SDL_Scancode sc, SDL_Keycode sym, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    return e;
}

SDL_Event TextEvent(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // Copies at most what the event's fixed buffer holds and ends it with a zero, so a longer text
    // would be cut.
    SDL_strlcpy(e.text.text, utf8, sizeof e.text.text);
    return e;
}

// Duration is 0 for a key that is up, 1 in the first tick of a press, and one more in each tick
// that it stays down.
TEST(Keyboard, CountsTicksWhileAKeyIsHeld) {
    Keyboard kb;
    EXPECT_EQ(kb.Tick().Duration(Key::Right), 0);
    kb.Handle(KeyEvent(true, SDL_SCANCODE_RIGHT, SDLK_RIGHT));
    EXPECT_EQ(kb.Tick().Duration(Key::Right), 1);
    // The repeat event must not start a new press: the count goes on to 2 instead of back to 1.
    kb.Handle(KeyEvent(true, SDL_SCANCODE_RIGHT, SDLK_RIGHT, true)); // auto-repeat
    EXPECT_EQ(kb.Tick().Duration(Key::Right), 2);
    EXPECT_EQ(kb.Tick().Duration(Key::Right), 3);
    kb.Handle(KeyEvent(false, SDL_SCANCODE_RIGHT, SDLK_RIGHT));
    EXPECT_EQ(kb.Tick().Duration(Key::Right), 0);
    EXPECT_EQ(kb.Tick().Duration(Key::Left), 0);
}

TEST(Keyboard, AShortPressStillCountsOnce) {
    Keyboard kb;
    // Down and up both arrive before the tick. Looking only at the state at the tick would lose
    // the press, so it has to be remembered for one tick.
    kb.Handle(KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN));
    kb.Handle(KeyEvent(false, SDL_SCANCODE_RETURN, SDLK_RETURN));
    EXPECT_EQ(kb.Tick().Duration(Key::Enter), 1);
    EXPECT_EQ(kb.Tick().Duration(Key::Enter), 0);

    // Held, then released and pressed again between two ticks: a new press.
    kb.Handle(KeyEvent(true, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE));
    kb.Tick();
    EXPECT_EQ(kb.Tick().Duration(Key::Backspace), 2);
    // The key is down at both ticks, so only the events between them show that it was let go; the
    // count starts again at 1 instead of reaching 3.
    kb.Handle(KeyEvent(false, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE));
    kb.Handle(KeyEvent(true, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE));
    EXPECT_EQ(kb.Tick().Duration(Key::Backspace), 1);
    EXPECT_EQ(kb.Tick().Duration(Key::Backspace), 2);
}

// Movement follows the scancode, the key's place on the board, while letters follow the keycode,
// what the layout types there. One key can therefore give both: A gives MoveA and LetterA.
TEST(Keyboard, MapsPhysicalMovementAndTypedLetters) {
    struct Case {
        const char* what;
        SDL_Scancode sc;
        SDL_Keycode sym;
        std::vector<Key> keys;
    };
    const std::vector<Case> cases{
        {"A on QWERTY moves and answers", SDL_SCANCODE_A, SDLK_a, {Key::MoveA, Key::LetterA}},
        {"W", SDL_SCANCODE_W, SDLK_w, {Key::MoveW}},
        {"Y on QWERTZ sits where Z is", SDL_SCANCODE_Z, SDLK_y, {Key::LetterY}},
        {"Z on QWERTZ sits where Y is", SDL_SCANCODE_Y, SDLK_z, {}},
        {"N", SDL_SCANCODE_N, SDLK_n, {Key::LetterN}},
        {"keypad Enter", SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, {Key::Enter}},
        {"Escape", SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, {Key::Escape}},
        {"F11", SDL_SCANCODE_F11, SDLK_F11, {Key::F11}},
        {"arrow", SDL_SCANCODE_UP, SDLK_UP, {Key::Up}},
        {"S on AZERTY-like layout", SDL_SCANCODE_S, SDLK_s, {Key::MoveS}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh keyboard for each case, so no key held by the case before can count here.
        Keyboard kb;
        kb.Handle(KeyEvent(true, k.sc, k.sym));
        const ManualInput& in = kb.Tick();
        // Goes through all keys, not only the expected ones, so a press that also sets a wrong key
        // fails.
        for (std::size_t i = 0; i < static_cast<std::size_t>(Key::Count); ++i) {
            const Key key = static_cast<Key>(i);
            const bool want = std::find(k.keys.begin(), k.keys.end(), key) != k.keys.end();
            EXPECT_EQ(in.Duration(key), want ? 1 : 0) << "key " << i;
        }
    }
}

TEST(Keyboard, TwoPhysicalKeysHoldOneKey) {
    Keyboard kb;
    kb.Handle(KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN));
    kb.Handle(KeyEvent(true, SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER));
    kb.Tick();
    // Main Enter is still down, so the count goes on to 2; Enter ends only when the last physical
    // key holding it is released.
    kb.Handle(KeyEvent(false, SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER));
    EXPECT_EQ(kb.Tick().Duration(Key::Enter), 2);
    // A release whose keycode differs (the layout changed meanwhile) still lets go.
    kb.Handle(KeyEvent(false, SDL_SCANCODE_RETURN, SDLK_UNKNOWN));
    EXPECT_EQ(kb.Tick().Duration(Key::Enter), 0);
}

TEST(Keyboard, TypedTextArrivesInOrderForOneTick) {
    Keyboard kb;
    kb.Handle(TextEvent("Ží"));
    kb.Handle(TextEvent("ž"));
    kb.Handle(TextEvent("a-2"));
    EXPECT_EQ(kb.Tick().Typed(), U"Žíža-2");
    EXPECT_EQ(kb.Tick().Typed(), U"");
    // A lone 0xFF byte is not valid UTF-8 and must arrive as one replacement character instead of
    // being lost.
    kb.Handle(TextEvent("\xff"));
    EXPECT_EQ(kb.Tick().Typed(), U"\uFFFD");
}

TEST(FixedStep, RunsSixtyUpdatesPerSecond) {
    ManualClock clock;
    FixedStep step(clock.Now());
    EXPECT_EQ(step.Due(clock.Now()), 0);
    int total = 0;
    // Uneven frames: 7 ms, 16 ms, 33 ms, … add up to exactly 60 per second.
    const std::array<std::chrono::milliseconds, 4> frames{7ms, 16ms, 33ms, 44ms};
    // The four frames make 100 ms, so 1000 frames are 25 seconds and 1500 updates. A sixtieth of a
    // second is not a whole number of nanoseconds: adding a rounded 16,666,667 ns each time would
    // put the last update 500 ns too late and give 1499.
    for (int i = 0; i < 1000; ++i) {
        clock.Advance(frames[i % frames.size()]);
        const int n = step.Due(clock.Now());
        // The longest frame, 44 ms, holds at most three updates, so the limit of five drops
        // nothing in this test.
        EXPECT_LE(n, 5);
        total += n;
    }
    EXPECT_EQ(total, 25 * 60); // 250 rounds of 100 ms
}

TEST(FixedStep, DropsABacklogBeyondFiveUpdates) {
    ManualClock clock;
    FixedStep step(clock.Now());
    clock.Advance(50ms);
    // The third update falls at exactly 50 ms and already counts; three steps rounded up to
    // 16,666,667 ns would end 1 ns later and give 2.
    EXPECT_EQ(step.Due(clock.Now()), 3);
    clock.Advance(2s); // a long stall: 120 updates due
    EXPECT_EQ(step.Due(clock.Now()), 5);
    EXPECT_EQ(step.Due(clock.Now()), 0); // the rest is dropped, not owed
    // After the drop the schedule starts afresh from the present, so 17 ms, just over one step,
    // bring one update.
    clock.Advance(17ms);
    EXPECT_EQ(step.Due(clock.Now()), 1);
}

TEST(FixedStep, SaysHowLongUntilTheNextUpdate) {
    ManualClock clock;
    FixedStep step(clock.Now());
    EXPECT_EQ(step.UntilNext(clock.Now()), 16'666'667ns);
    clock.Advance(10ms);
    EXPECT_EQ(step.UntilNext(clock.Now()), 6'666'667ns);
    clock.Advance(7ms);
    // At 17 ms the update is already late by a third of a millisecond, and the wait is 0, not
    // negative.
    EXPECT_EQ(step.UntilNext(clock.Now()), 0ns);
    EXPECT_EQ(step.Due(clock.Now()), 1);
    // The second update is due 33,333,334 ns after the start, not one step after the late call, so
    // the wait left is 16,333,334 ns and the lateness does not add up.
    EXPECT_EQ(step.UntilNext(clock.Now()), 33'333'334ns - 17ms);
}

// Counts what the loop calls and closes the window after a number of frames.
class CountingHandler : public LoopHandler {
public:
    explicit CountingHandler(int frames) : frames_(frames) {}
    void Update(const Input& in) override {
        ++updates;
        // Equal to 1 only in the tick of the press, so an Enter that stays down is counted once.
        if (in.Duration(Key::Enter) == 1) {
            ++enters;
        }
    }
    void Draw(Canvas& c) override {
        ++draws;
        size = {c.W, c.H};
        if (draws == 2) {
            SDL_Event e = KeyEvent(true, SDL_SCANCODE_RETURN, SDLK_RETURN);
            // SDL copies the event into its queue, so a local one will do. No release follows, and
            // Enter stays down until the end.
            SDL_PushEvent(&e);
        }
        // The quit waits in the queue until the loop reads events again, which must be before it
        // draws another frame.
        if (draws == frames_) {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
    }
    int updates = 0;
    int draws = 0;
    int enters = 0;
    std::array<double, 2> size{};

private:
    int frames_;
};

TEST(Display, RunsFixedUpdatesUntilTheWindowCloses) {
    ManualClock clock;
    DisplayOptions opt;
    opt.vsync = false;
    opt.clock = clock.Fn();
    // Sleeping only moves the fake clock on, so the run takes no real waiting and the number of
    // updates is the same each time.
    opt.sleep = [&clock](std::chrono::nanoseconds d) { clock.Advance(d); };
    auto display = Display::Open(opt);
    ASSERT_TRUE(display) << display.error().text;
    CountingHandler handler(30);
    const auto run = (*display)->Run(handler);
    EXPECT_TRUE(run) << (run ? "" : run.error().text);
    EXPECT_EQ(handler.draws, 30);
    // The first frame comes at once, then each frame sleeps until the next update.
    EXPECT_EQ(handler.updates, 29);
    // One press went through the real event queue and was held for the rest of the run, yet it
    // counts once.
    EXPECT_EQ(handler.enters, 1);
    EXPECT_EQ(handler.size[0], 1280);
    EXPECT_EQ(handler.size[1], 800);
}

SDL_Event ButtonEvent(Uint8 button, int x, int y, Uint8 clicks) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = button;
    e.button.state = SDL_PRESSED;
    e.button.x = x;
    e.button.y = y;
    e.button.clicks = clicks;
    return e;
}

// SDL marks a flipped wheel by its direction and leaves y as it is, so turning the sign is up to
// the receiver.
SDL_Event WheelEvent(int y, bool flipped) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}

// Left clicks reach the tick in the frame's logical pixels; other buttons do not count; the
// wheel adds up its notches, a flipped wheel the other way.
TEST(Keyboard, ClicksAndTheWheelInTheFramesUnits) {
    struct Case {
        const char* what;
        std::vector<SDL_Event> events;
        // Factor from window points to the frame's logical pixels: drawn at 0.8, a click at (80,
        // 40) is multiplied by 1.25 and lands at (100, 50).
        double pointScale;
        std::vector<Click> clicks;
        int wheel;
    };
    const Case cases[] = {
        {"a click", {ButtonEvent(SDL_BUTTON_LEFT, 100, 50, 1)}, 1, {{100, 50, 1}}, 0},
        {"drawn at 0.8", {ButtonEvent(SDL_BUTTON_LEFT, 80, 40, 1)}, 1 / 0.8, {{100, 50, 1}}, 0},
        {"a double click",
         {ButtonEvent(SDL_BUTTON_LEFT, 10, 10, 1), ButtonEvent(SDL_BUTTON_LEFT, 10, 10, 2)},
         1,
         {{10, 10, 1}, {10, 10, 2}},
         0},
        {"the right button", {ButtonEvent(SDL_BUTTON_RIGHT, 10, 10, 1)}, 1, {}, 0},
        {"the wheel", {WheelEvent(1, false), WheelEvent(2, false)}, 1, {}, 3},
        {"a flipped wheel", {WheelEvent(1, true)}, 1, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Keyboard kb;
        // Set before the events go in, so each click of the case is handled with its scale.
        kb.SetPointScale(c.pointScale);
        for (const SDL_Event& e : c.events) {
            kb.Handle(e);
        }
        const ManualInput& in = kb.Tick();
        // Fatal on purpose: the loop below indexes both lists and must not run when their lengths
        // differ.
        ASSERT_EQ(in.Clicks().size(), c.clicks.size());
        for (std::size_t i = 0; i < c.clicks.size(); ++i) {
            // Compared with a tolerance, since a scale such as 1 / 0.8 is worked out in floating
            // point.
            EXPECT_NEAR(in.Clicks()[i].x, c.clicks[i].x, 1e-9);
            EXPECT_NEAR(in.Clicks()[i].y, c.clicks[i].y, 1e-9);
            EXPECT_EQ(in.Clicks()[i].count, c.clicks[i].count);
        }
        EXPECT_EQ(in.Wheel(), c.wheel);
        EXPECT_TRUE(kb.Tick().Clicks().empty()); // a click counts in one tick only
    }
    // A flood of clicks in one tick is cut to a bound.
    Keyboard kb;
    for (int i = 0; i < 1000; ++i) {
        kb.Handle(ButtonEvent(SDL_BUTTON_LEFT, i, i, 1));
    }
    // Only the number kept is checked, not which of the clicks they are.
    EXPECT_EQ(kb.Tick().Clicks().size(), Keyboard::maxClicks);
}

// The close button asks the handler: declined, the loop runs on until the handler is finished.
// A quit request (a signal) ends the loop at once.
class ClosingHandler : public LoopHandler {
public:
    void Update(const Input&) override {}
    void Draw(Canvas&) override {
        ++draws;
        SDL_Event e{};
        // Asks to close in the second frame and reports being finished in the fifth, so the frames
        // in between show that the loop went on after the refusal.
        if (draws == 2) {
            e.type = SDL_WINDOWEVENT;
            e.window.event = SDL_WINDOWEVENT_CLOSE;
            SDL_PushEvent(&e);
        }
        if (draws == 5) {
            finished = true;
        }
    }
    // Returning false declines the close; the loop then ends only through Finished().
    bool CloseNow() override {
        ++asked;
        return false;
    }
    bool Finished() const override { return finished; }
    int draws = 0;
    int asked = 0;
    bool finished = false;
};

TEST(Display, TheCloseButtonAsksTheHandler) {
    ManualClock clock;
    DisplayOptions opt;
    opt.vsync = false;
    opt.clock = clock.Fn();
    opt.sleep = [&clock](std::chrono::nanoseconds d) { clock.Advance(d); };
    auto display = Display::Open(opt);
    ASSERT_TRUE(display) << display.error().text;
    ClosingHandler handler;
    EXPECT_TRUE((*display)->Run(handler));
    EXPECT_EQ(handler.asked, 1);
    // Two frames up to the close request and three more after it, until Finished() is true.
    EXPECT_EQ(handler.draws, 5);
}

} // namespace
} // namespace tunelov::app
