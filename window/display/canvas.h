#pragma once

// The destination of drawing: a renderer whose current target is the image being drawn (the
// window, or an offscreen texture), and that image's size in the screens' own units.
//
// A screen lays itself out in logical pixels. `scale` is how many pixels of the image one
// logical pixel covers: 1 draws exactly as laid out, 0.8 draws a 1280 × 800 layout into a
// 1024 × 640 image and 1.5 one into 1920 × 1200. W and H are the image's size in logical
// pixels, so W × scale is its width in pixels. The kit scales positions and renders fonts at
// the scaled size (never stretching a rendered line).
// A plain value, used on the display thread that owns the renderer; nothing here fails.

#include <cstdint>

struct SDL_Renderer;

namespace tunelov::app {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color&) const = default;
};

struct Canvas {
    SDL_Renderer* r = nullptr;
    double W = 0;
    double H = 0;
    double scale = 1;
};

} // namespace tunelov::app
