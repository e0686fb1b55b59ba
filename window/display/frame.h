#pragma once

// How a screen is fitted to the window. Every screen is laid out for a reference window of
// 1280 × 800 and against the size it is given. A window of that size or larger draws the layout
// scaled up as far as the window holds a whole reference frame (1920 × 1080 draws at 1.35), so
// text keeps its size relative to the window. A screen whose layout does not fit the window at
// that scale is drawn scaled down until it does, but never so far that its smallest text drops
// below minTextPx pixels: below that the screen gets a logical size smaller than it asked for and
// reflows (more columns, shorter names). Scales are multiples of 1/40, so a 40-pixel map square
// always covers whole pixels. A window smaller than minWindowW × minWindowH (smaller than any
// classroom screen) is drawn unscaled, laid out against its own size. Pure arithmetic; any thread.

#include "window/display/canvas.h"

namespace tunelov::app {

inline constexpr double refW = 1280;
inline constexpr double refH = 800;
inline constexpr double minTextPx = 14;
inline constexpr double minWindowW = 800;
inline constexpr double minWindowH = 600;

// What a screen needs in logical pixels to show everything without overlap, and the size of the
// smallest text it draws.
struct FrameNeed {
    double w = 800;
    double h = 600;
    double smallestText = 18;
};

// The scale for a screen in a window of W × H pixels. 1 when W or H is not positive.
double FrameScale(double W, double H, const FrameNeed& need);

// The window's canvas as seen by a screen drawn at `scale`: the same renderer, the logical size.
// `window` may itself be scaled already: its size in pixels is what counts.
Canvas Scaled(const Canvas& window, double scale);

} // namespace tunelov::app
