// SDL's libraries, images, render targets, the window and the display loop.

#include "window/display/display.h"

#include <SDL_image.h>

#include <thread>

namespace tunelov::app {

Error SdlError(std::string_view what) {
    return Error{std::string(what) + ": " + SDL_GetError()};
}

namespace {
int librariesLive = 0; // SdlLibraries instances; only the display thread makes them
} // namespace

Result<SdlLibraries> SdlLibraries::Start() {
    if (librariesLive == 0) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            return SdlError("SDL_Init");
        }
        if (TTF_Init() != 0) {
            Error e = SdlError("TTF_Init");
            SDL_Quit();
            return e;
        }
        if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0) {
            Error e = SdlError("IMG_Init");
            TTF_Quit();
            SDL_Quit();
            return e;
        }
    }
    ++librariesLive;
    return SdlLibraries();
}

SdlLibraries::~SdlLibraries() {
    if (live_ && --librariesLive == 0) {
        IMG_Quit();
        TTF_Quit();
        SDL_Quit();
    }
}

Texture::Texture(TexturePtr t) : tex_(std::move(t)) {
    if (tex_ && SDL_QueryTexture(tex_.get(), nullptr, nullptr, &w_, &h_) != 0) {
        w_ = h_ = 0;
    }
}

Result<Texture> Texture::FromSurface(SDL_Renderer* r, SDL_Surface* s) {
    TexturePtr t(SDL_CreateTextureFromSurface(r, s));
    if (!t) {
        return SdlError("SDL_CreateTextureFromSurface");
    }
    SDL_SetTextureBlendMode(t.get(), SDL_BLENDMODE_BLEND);
    return Texture(std::move(t));
}

namespace {

bool opaque(SDL_Surface* s) {
    for (int y = 0; y < s->h; ++y) {
        const auto* row = reinterpret_cast<const Uint32*>(
            static_cast<const Uint8*>(s->pixels) + static_cast<std::ptrdiff_t>(y) * s->pitch);
        for (int x = 0; x < s->w; ++x) {
            if ((row[x] & s->format->Amask) != s->format->Amask) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

namespace {

// The PNG's pixels as ARGB8888, whatever format it was stored in.
Result<SurfacePtr> decodePng(std::span<const std::byte> bytes) {
    SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
    if (!rw) {
        return SdlError("SDL_RWFromConstMem");
    }
    SurfacePtr decoded(IMG_LoadPNG_RW(rw));
    SDL_RWclose(rw);
    if (!decoded) {
        return Error{IMG_GetError()};
    }
    SurfacePtr s(SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_ARGB8888, 0));
    if (!s) {
        return SdlError("SDL_ConvertSurfaceFormat");
    }
    return s;
}

} // namespace

Result<Texture> Texture::FromPng(SDL_Renderer* r, std::span<const std::byte> bytes) {
    if (bytes.empty()) {
        return Error{"no data"};
    }
    auto s = decodePng(bytes);
    if (!s) {
        return s.error();
    }
    auto t = FromSurface(r, s->get());
    if (t) {
        SDL_SetTextureScaleMode(t->get(), SDL_ScaleModeLinear);
        // An opaque picture looks the same unblended, and the software renderer copies it
        // several times faster.
        if (opaque(s->get())) {
            SDL_SetTextureBlendMode(t->get(), SDL_BLENDMODE_NONE);
        }
    }
    return t;
}

Result<Texture> Texture::Target(SDL_Renderer* r, int w, int h) {
    TexturePtr t(SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, w, h));
    if (!t) {
        return SdlError("SDL_CreateTexture");
    }
    SDL_SetTextureBlendMode(t.get(), SDL_BLENDMODE_BLEND);
    return Texture(std::move(t));
}

RenderTarget::RenderTarget(SDL_Renderer* r, SDL_Texture* target)
    : r_(r), prev_(SDL_GetRenderTarget(r)), ok_(SDL_SetRenderTarget(r, target) == 0) {}

RenderTarget::~RenderTarget() {
    if (ok_) {
        SDL_SetRenderTarget(r_, prev_);
    }
}

Display::Display(SdlLibraries libs, DisplayOptions opt)
    : libs_(std::move(libs)), opt_(std::move(opt)) {
    if (!opt_.clock) {
        opt_.clock = RealSteadyClock();
    }
    if (!opt_.sleep) {
        opt_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    }
}

Display::~Display() {
    if (SDL_IsTextInputActive()) {
        SDL_StopTextInput();
    }
}

Result<void> Display::makeWindow() {
    const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    window_.reset(SDL_CreateWindow(opt_.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                   SDL_WINDOWPOS_CENTERED, opt_.width, opt_.height, flags));
    if (!window_) {
        return SdlError("SDL_CreateWindow");
    }
    return Ok();
}

// An accelerated renderer that can draw into images, else whatever SDL has (the software one).
Result<void> Display::makeRenderer() {
    const Uint32 vsync = opt_.vsync ? SDL_RENDERER_PRESENTVSYNC : 0;
    renderer_.reset(SDL_CreateRenderer(
        window_.get(), -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE | vsync));
    if (!renderer_) {
        renderer_.reset(SDL_CreateRenderer(window_.get(), -1, vsync));
    }
    if (!renderer_) {
        return SdlError("SDL_CreateRenderer");
    }
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer_.get(), &info) == 0) {
        // The software renderer reports vsync even when it was not asked for.
        hasVsync_ = opt_.vsync && (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
    }
    SDL_SetRenderDrawBlendMode(renderer_.get(), SDL_BLENDMODE_BLEND);
    return Ok();
}

Result<std::unique_ptr<Display>> Display::Open(DisplayOptions opt) {
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    auto libs = SdlLibraries::Start();
    if (!libs) {
        return libs.error();
    }
    std::unique_ptr<Display> d(new Display(std::move(libs.value()), std::move(opt)));
    if (auto made = d->makeWindow(); !made) {
        return made.error();
    }
    if (auto made = d->makeRenderer(); !made) {
        return made.error();
    }
    return d;
}

Canvas Display::Screen() const {
    int w = 0;
    int h = 0;
    if (SDL_GetRendererOutputSize(renderer_.get(), &w, &h) != 0) {
        return Canvas{renderer_.get(), 0, 0};
    }
    return Canvas{renderer_.get(), static_cast<double>(w), static_cast<double>(h)};
}

void Display::ToggleFullscreen() {
    const bool full = (SDL_GetWindowFlags(window_.get()) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
    SDL_SetWindowFullscreen(window_.get(), full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

bool Display::pumpEvents(LoopHandler& handler) {
    SDL_Event e;
    bool open = true;
    while (SDL_PollEvent(&e)) {
        // The close button asks the handler; a quit request (a signal) ends the loop at once.
        // Closing the last window sends no quit of its own (hint set in Open).
        if (e.type == SDL_QUIT) {
            open = false;
        } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE && open &&
                   handler.CloseNow()) {
            open = false;
        }
        if (e.type == SDL_KEYDOWN && e.key.repeat == 0 && e.key.keysym.sym == SDLK_F11) {
            ToggleFullscreen();
        }
        keys_.Handle(e);
    }
    return open && !handler.Finished();
}

// Clicks come in window points; the frame was drawn in output pixels divided by its scale.
void Display::mapClicks(const Canvas& drawn) {
    int pointsW = 0;
    int pointsH = 0;
    SDL_GetWindowSize(window_.get(), &pointsW, &pointsH);
    const Canvas out = Screen();
    const double perPoint = pointsW > 0 && out.W > 0 ? out.W / pointsW : 1;
    keys_.SetPointScale(perPoint / (drawn.scale > 0 ? drawn.scale : 1));
}

// Presenting waits for the screen only with vsync, and not even then while the window is hidden
// or on drivers that claim vsync without waiting. A frame that took under 2 ms did not wait, so
// the loop sleeps until the next update is due and never spins.
void Display::pace(const FixedStep& step, SteadyTime frameStart) {
    const Uint32 idle = SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN;
    const SteadyTime now = opt_.clock();
    if (hasVsync_ && now - frameStart >= std::chrono::milliseconds(2) &&
        (SDL_GetWindowFlags(window_.get()) & idle) == 0) {
        return;
    }
    const auto wait = step.UntilNext(now);
    if (wait.count() > 0) {
        opt_.sleep(wait);
    }
}

// Clears the window and draws one frame into it; the error when SDL fails.
Result<void> Display::drawFrame(LoopHandler& handler) {
    Canvas screen = Screen();
    if (screen.W <= 0 || screen.H <= 0) {
        return SdlError("SDL_GetRendererOutputSize");
    }
    SDL_SetRenderTarget(renderer_.get(), nullptr);
    SDL_SetRenderDrawColor(renderer_.get(), 0, 0, 0, 255);
    if (SDL_RenderClear(renderer_.get()) != 0) {
        return SdlError("SDL_RenderClear");
    }
    handler.Draw(screen);
    mapClicks(screen);
    SDL_RenderPresent(renderer_.get());
    return Ok();
}

Result<void> Display::Run(LoopHandler& handler) {
    SDL_ShowWindow(window_.get());
    SDL_StartTextInput();
    FixedStep step(opt_.clock());
    for (SteadyTime frameStart = opt_.clock(); pumpEvents(handler); frameStart = opt_.clock()) {
        const int due = step.Due(opt_.clock());
        for (int i = 0; i < due; ++i) {
            handler.Update(keys_.Tick());
        }
        if (auto drawn = drawFrame(handler); !drawn) {
            return drawn;
        }
        pace(step, frameStart);
    }
    return Ok();
}

} // namespace tunelov::app
