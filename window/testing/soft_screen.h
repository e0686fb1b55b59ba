#pragma once

#include <SDL.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "window/display/canvas.h"
#include "window/display/display.h"
#include "window/kit/kit.h"

namespace tunelov::app {

// A w × h image drawn by SDL's software renderer with the drawing kit loaded on it, for tests and
// benchmarks that draw screens without a window. One at a time, since the kit is program-wide;
// used on the thread that made it. Going away also puts the kit's wall clock back to the real one.
class SoftScreen {
public:
    // Starts SDL (on the dummy video driver unless SDL_VIDEODRIVER says otherwise), makes the
    // image and its renderer and loads the built-in fonts and pictures onto it.
    static Result<std::unique_ptr<SoftScreen>> Start(int w, int h);
    ~SoftScreen();
    SoftScreen(const SoftScreen&) = delete;
    SoftScreen& operator=(const SoftScreen&) = delete;

    Canvas& canvas() { return canvas_; }
    SDL_Renderer* renderer() const { return renderer_.get(); }
    SDL_Surface* surface() const { return surface_.get(); }
    int w() const { return surface_->w; }
    int h() const { return surface_->h; }

    // The whole image in one colour.
    void Fill(Color col);
    // The pixel at (x, y), after everything drawn so far has reached the image.
    Color At(int x, int y) const;
    // The pixels of a w × h region with its top left at (x, y), row by row.
    std::vector<Color> Region(int x, int y, int w, int h) const;

private:
    explicit SoftScreen(SdlLibraries libs) : libs_(std::move(libs)) {}

    // Declared in the order they are made, so they go in reverse: the kit before its renderer.
    SdlLibraries libs_;
    SurfacePtr surface_;
    RendererPtr renderer_;
    std::optional<KitHandle> kit_;
    Canvas canvas_;
};

} // namespace tunelov::app
