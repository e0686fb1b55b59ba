/*
 * Chooses a scale from pixel sizes, then restates a canvas in logical units at that scale.
 */
#include "window/display/frame.h"

#include <algorithm>
#include <cmath>

namespace tunelov::app {

namespace {

constexpr double steps = 40; // scales are whole multiples of 1/steps

// The 1e-9 saves a step when rounding leaves the product just under a whole number.
double down(double s) {
    return std::floor(s * steps + 1e-9) / steps;
}

double up(double s) {
    return std::ceil(s * steps - 1e-9) / steps;
}

} // namespace

double FrameScale(double W, double H, const FrameNeed& need) {
    if (!(W > 0) || !(H > 0) || !std::isfinite(W) || !std::isfinite(H)) {
        return 1;
    }
    if (W < minWindowW || H < minWindowH) {
        return 1;
    }
    const double large = std::max(1.0, down(std::min(W / refW, H / refH)));
    const double needW = std::max(1.0, need.w);
    const double needH = std::max(1.0, need.h);
    if (W / large >= needW && H / large >= needH) {
        return large;
    }
    const double fit = down(std::min(W / needW, H / needH));
    // Text smaller than minTextPx is worse than a layout that has to reflow.
    const double readable = std::min(1.0, up(minTextPx / std::max(1.0, need.smallestText)));
    // Smallest text 18 gives 14/18, rounded up to 32/40 = 0.8; a fit of 0.7 then yields 0.8 and
    // the layout reflows.
    return std::clamp(std::max(fit, readable), 1 / steps, large);
}

Canvas Scaled(const Canvas& window, double scale) {
    // Zero, negative or non-finite scales become 1, so the divisions below never see them.
    const double s = scale > 0 && std::isfinite(scale) ? scale : 1;
    return Canvas{window.r, window.W * window.scale / s, window.H * window.scale / s, s};
}

} // namespace tunelov::app
