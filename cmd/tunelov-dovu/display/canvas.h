#pragma once

// The destination of drawing: a renderer whose current target is the image being drawn (the
// window, or an offscreen texture), and that image's size in logical pixels.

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
};

} // namespace tunelov::app
