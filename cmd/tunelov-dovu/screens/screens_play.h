#pragma once

// The play screen of a round, layer by layer: the map with its players and the side panel of
// meetings (screens_map.cpp), then the bars, the meeting banners and the end panel
// (screens_hud.cpp). Everything here reads the client's mirror with cl->Mu already held by Draw
// and never takes it again. Display thread only.

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "cmd/tunelov-dovu/app/app.h"
#include "cmd/tunelov-dovu/display/canvas.h"
#include "proto/records.h"

#include <cstdint>
#include <string>

namespace tunelov::app {

inline constexpr double squarePx = 40;    // every map square is drawn 40 × 40
inline constexpr double topBarH = 56;     // the top bar, full width
inline constexpr double bottomBarH = 60;  // the bottom bar, full width
inline constexpr double sidePanelW = 300; // the meetings, right of the map area

// One frame's map layout: the map area's size, the squares drawn across and down (one more
// each than fit whole, for a partly visible last square; negative in a tiny window) and the
// map square drawn at the area's top left (negative when the map is centred).
struct MapFrame {
    double mapW = 0;
    double mapH = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::int64_t camX = 0;
    std::int64_t camY = 0;
};

// Keeps a camera coordinate inside a map of `size` squares when `view` squares are shown;
// centres the map (a result of 0 or less) when it fits.
std::int64_t clampView(std::int64_t start, std::int64_t view, std::int64_t size);
// The layout of the map view around the own player in a W × H window.
MapFrame mapFrame(const client::Client& cl, double W, double H) REQUIRES(cl.Mu);

// The side panel: the number of meetings and the newest ones with their times.
void drawMeets(Game& g, Canvas& c, double W, double H) REQUIRES(g.cl->Mu);
// The top bar (name, crystals, group, radar) and the bottom bar (last message, key help). `me`
// is the own Pos entry, all zero when there is none.
void drawHUD(Game& g, Canvas& c, const proto::Pos& me, double W, double H) REQUIRES(g.cl->Mu);
// The banners of meetings younger than 3 s, stacked from the top, centred over the map area.
// Also drops older flashes from the client.
void drawFlashes(Game& g, Canvas& c, double mapW) REQUIRES(g.cl->Mu);
// The panel of a finished round: the time it took and everybody's crystals.
void drawEnd(Game& g, Canvas& c, double W, double H) REQUIRES(g.cl->Mu);

// "m:ss" for a number of seconds.
std::string clockText(std::int64_t seconds);
// The moment a banner's age is measured to: the clock the room's client was dialled with,
// since that clock stamped the banner when its meeting arrived.
SteadyTime playNow(const Game& g);

} // namespace tunelov::app
