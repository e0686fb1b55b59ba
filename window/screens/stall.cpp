// The "room not answering" notice of a round whose ticks stopped.

#include "window/screens/stall.h"

#include "window/kit/kit.h"

#include <algorithm>

namespace tunelov::app {

void drawStall(const View& v, Canvas& c, double W, double H) {
    if (!v.cl->Stalled()) {
        return;
    }
    const double w = std::min(W - 40, 620.0);
    const double h = 116;
    const double top = H / 2 - h / 2;
    rect(c, W / 2 - w / 2, top, w, h, colorPanel);
    rect(c, W / 2 - w / 2, top, w, 6, colorCoral);
    center(c, stallTitle, colorCoral, true, top + 22, 32);
    center(c, stallHint, colorText, false, top + 72, 24);
}

} // namespace tunelov::app
