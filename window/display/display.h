#pragma once

// The window program's platform layer over SDL2: owned handles for SDL objects, images, the
// keyboard as per-tick key durations and typed text, a fixed-step scheduler and the display loop
// that drives the game with 60 updates per second and one draw per frame.
// The thread that opened the display (the program's main thread) is the only one that may use it
// or any handle made from it. Opening reports failures as an Error (the program then says one
// line and ends with status 1); per-frame calls that fail only skip what they could not draw.

#include <SDL.h>
#include <SDL_ttf.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "window/display/canvas.h"
#include "window/display/input.h"

namespace tunelov::app {

struct WindowDeleter {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct RendererDeleter {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct TextureDeleter {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
struct SurfaceDeleter {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
struct FontDeleter {
    void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};
using WindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;
using RendererPtr = std::unique_ptr<SDL_Renderer, RendererDeleter>;
using TexturePtr = std::unique_ptr<SDL_Texture, TextureDeleter>;
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;
using FontPtr = std::unique_ptr<TTF_Font, FontDeleter>;

// The last SDL error as one line, prefixed with what was being done.
Error SdlError(std::string_view what);

// Keeps SDL's video subsystem, SDL_ttf and SDL_image initialised while any instance lives.
// Instances are counted, so tests and the program may each hold one. Display thread only.
class SdlLibraries {
public:
    static Result<SdlLibraries> Start();
    SdlLibraries(SdlLibraries&& o) noexcept : live_(std::exchange(o.live_, false)) {}
    SdlLibraries& operator=(SdlLibraries&&) = delete;
    ~SdlLibraries();

private:
    SdlLibraries() = default;
    bool live_ = true;
};

// An image on the renderer: an owned texture and its size in pixels. Pictures, rendered text
// lines and offscreen targets are all Textures. Used on the display thread only.
class Texture {
public:
    Texture() = default;
    explicit Texture(TexturePtr t);

    // A texture holding a copy of the surface, blended with straight alpha.
    static Result<Texture> FromSurface(SDL_Renderer* r, SDL_Surface* s);
    // A PNG decoded from memory, sampled with linear filtering when scaled; a picture without
    // transparent pixels is drawn unblended.
    static Result<Texture> FromPng(SDL_Renderer* r, std::span<const std::byte> bytes);
    // An offscreen image of w × h that can be drawn into (transparent at first).
    static Result<Texture> Target(SDL_Renderer* r, int w, int h);

    SDL_Texture* get() const { return tex_.get(); }
    int W() const { return w_; }
    int H() const { return h_; }
    explicit operator bool() const { return tex_ != nullptr; }

private:
    TexturePtr tex_;
    int w_ = 0;
    int h_ = 0;
};

// Makes a texture the renderer's current target for the lifetime of this object and puts the
// previous target (the window or another texture) back afterwards. Display thread only.
class RenderTarget {
public:
    RenderTarget(SDL_Renderer* r, SDL_Texture* target);
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;
    ~RenderTarget();

    // False when SDL refused the target; drawing then goes to the previous target.
    bool ok() const { return ok_; }

private:
    SDL_Renderer* r_;
    SDL_Texture* prev_;
    bool ok_;
};

// The keyboard and mouse as the update ticks see them. Events are fed in as they arrive; Tick()
// closes one tick and gives its durations, typed text, clicks and wheel notches. A key pressed
// and released between two ticks still reads as pressed (duration 1) on the next tick. Clicks
// arrive in window points and leave in the screens' logical pixels (SetPointScale). Display
// thread only.
class Keyboard {
public:
    // Takes key, text-input, left-button and wheel events; ignores everything else and
    // auto-repeats. Clicks beyond maxClicks in one tick are dropped.
    void Handle(const SDL_Event& e);
    // Logical pixels of the last drawn frame per window point: the output's pixels per point
    // divided by the frame's scale.
    void SetPointScale(double logicalPerPoint);
    // Closes one update tick: the returned input stays valid until the next call.
    const ManualInput& Tick();

    static constexpr std::size_t maxClicks = 16;
    static constexpr int maxNotches = 100;

private:
    static constexpr std::size_t keyCount = static_cast<std::size_t>(Key::Count);
    void keyDown(const SDL_Keysym& k);
    void keyUp(SDL_Scancode sc);
    void press(const SDL_MouseButtonEvent& b);
    void scroll(const SDL_MouseWheelEvent& w);
    void type(const SDL_TextInputEvent& t);
    // Ends the tick's key durations: 1 for a key that went down, one more for a key still held.
    void advanceKeys();

    ManualInput in_;
    std::array<std::vector<SDL_Scancode>, keyCount> held_{}; // physical keys holding each Key
    std::array<bool, keyCount> wentDown_{};
    std::u32string typed_;
    std::vector<Click> clicks_; // window points, until the tick
    int wheel_ = 0;
    double pointScale_ = 1;
};

// Which Keys an SDL key event means: movement by scancode, the letters, Enter, Escape, Backspace
// and F11 by keycode. One physical key can be two Keys (A on a QWERTY layout is MoveA and
// LetterA); unused slots hold Key::Count.
std::array<Key, 2> KeysOf(const SDL_Keysym& k);

// Decides how many updates are due: exactly `perSecond` per second of elapsed time, and when the
// loop falls behind by more than `maxPerFrame` updates it runs that many and drops the rest, so a
// slow frame never makes the next one slower. Pure arithmetic; display thread only.
class FixedStep {
public:
    explicit FixedStep(SteadyTime start, int perSecond = 60, int maxPerFrame = 5);
    // Updates to run now (0 … maxPerFrame).
    int Due(SteadyTime now);
    // How long until the next update falls due (zero when one is due already).
    std::chrono::nanoseconds UntilNext(SteadyTime now) const;

private:
    std::int64_t target(SteadyTime now) const;

    SteadyTime start_;
    int perSecond_;
    int maxPerFrame_;
    std::int64_t done_ = 0; // updates run or dropped since start_
};

// What the display loop drives: the game's state record implements it. Both are called on the
// display thread, never at once.
class LoopHandler {
public:
    virtual ~LoopHandler() = default;
    virtual void Update(const Input& in) = 0;
    // The canvas is the window at its output size in pixels (W, H), target already cleared. A
    // handler that draws a scaled frame leaves that frame's canvas in c (display/frame.h), so
    // the next ticks' clicks arrive in its logical pixels.
    virtual void Draw(Canvas& c) = 0;
    // The window's close button (or the desktop) asks to close: true ends the loop now; false
    // keeps it running, and the handler then ends it through Finished (after asking the user).
    virtual bool CloseNow() { return true; }
    // Checked after every frame: true ends the loop as a close would.
    virtual bool Finished() const { return false; }
};

struct DisplayOptions {
    std::string title = "Tunelov";
    int width = 1280;
    int height = 800;
    bool vsync = true;
    SteadyClock clock = RealSteadyClock();
    // Waits when the renderer cannot wait for the screen; tests advance a fake clock instead.
    std::function<void(std::chrono::nanoseconds)> sleep;
};

// The window and its renderer. Open() makes the window hidden, so pictures and fonts can be
// loaded onto the renderer before anything shows; Run() shows it and runs the loop.
// Display thread only (the one that called Open).
class Display {
public:
    static Result<std::unique_ptr<Display>> Open(DisplayOptions opt = {});
    ~Display();

    SDL_Window* Window() const { return window_.get(); }
    SDL_Renderer* Renderer() const { return renderer_.get(); }

    // Runs until the window is closed (ok) or SDL fails (the error). Each frame: take events,
    // run the due updates (at most 5; a longer backlog is dropped), clear, draw, present. F11
    // toggles desktop fullscreen here; the handler sees it as Key::F11 as well.
    Result<void> Run(LoopHandler& handler);

    // The drawing area of the window in pixels (HiDPI aware).
    Canvas Screen() const;
    void ToggleFullscreen();

private:
    Display(SdlLibraries libs, DisplayOptions opt);
    Result<void> makeWindow();             // hidden until Run
    Result<void> makeRenderer();           // for the window made
    bool pumpEvents(LoopHandler& handler); // false once the window is to close
    Result<void> drawFrame(LoopHandler& handler);
    void mapClicks(const Canvas& drawn);
    void pace(const FixedStep& step, SteadyTime frameStart);

    SdlLibraries libs_;
    DisplayOptions opt_;
    WindowPtr window_;
    RendererPtr renderer_;
    bool hasVsync_ = false;
    Keyboard keys_;
};

} // namespace tunelov::app
