#pragma once

// The notice over a running round whose room has stopped sending ticks (client::StallAfter): the
// child learns that the room is not answering and how to get back to the room list, instead of
// looking at a map that no longer moves. Drawn last by drawGame, with cl->Mu held by Draw, on
// the display thread. Nothing here fails.

#include "base/thread_annotations.h"
#include "window/display/canvas.h"
#include "window/screens/view.h"

namespace tunelov::app {

inline constexpr const char* stallTitle = "Místnost neodpovídá.";
inline constexpr const char* stallHint = "Esc = zpět na seznam místností";

// Draws nothing while the room keeps ticking.
void drawStall(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);

} // namespace tunelov::app
