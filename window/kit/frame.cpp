// Fitting screens to the window: the frame's scale as the kit measures text, and text cut to a
// width in any face.

#include "base/utf8.h"
#include "window/kit/impl.h"

namespace tunelov::app {

using namespace kit_detail;

namespace kit_detail {

double MeasureScale() {
    const KitState* s = State();
    return s && s->scale > 0 ? s->scale : 1;
}

} // namespace kit_detail

Canvas UseScale(const Canvas& window, double scale) {
    Canvas c = Scaled(window, scale);
    if (KitState* s = State()) {
        s->scale = c.scale;
    }
    return c;
}

Canvas FitFrame(const Canvas& window, const FrameNeed& need) {
    return UseScale(window, FrameScale(window.W * window.scale, window.H * window.scale, need));
}

namespace {

// The most code points of chars whose width in the face fits room (0 when none does).
std::size_t longestFitting(const std::u32string& chars, Face face, double room, double size) {
    std::size_t lo = 0; // the longest prefix known to fit
    std::size_t hi = chars.size();
    while (lo + 1 < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (faceWidth(face, ToUtf8(std::u32string_view(chars).substr(0, mid)), size) <= room) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

} // namespace

// A binary search over the cut, so a long text costs a few measurements, not one per character.
std::string fitWidth(std::string_view text, Face face, double maxWidth, double size) {
    if (faceWidth(face, text, size) <= maxWidth) {
        return std::string(text);
    }
    const std::u32string chars = ToU32(text);
    const double room = maxWidth - faceWidth(face, "…", size);
    const std::size_t lo = longestFitting(chars, face, room, size);
    if (lo == 0 && room < 0) {
        return "";
    }
    return ToUtf8(std::u32string_view(chars).substr(0, lo)) + "…";
}

} // namespace tunelov::app
