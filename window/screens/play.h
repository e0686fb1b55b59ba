#pragma once

// The play screen of a round, layer by layer: the map with its players and the side panel of
// meetings (map.cpp), then the bars, the meeting banners and the end panel
// (hud.cpp). Everything here reads the client's mirror with cl->Mu already held by Draw
// and never takes it again. Display thread only. Long names are cut to their place, and only the
// banners and end-panel rows that fit are drawn; nothing here fails.

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "proto/records.h"
#include "window/display/canvas.h"
#include "window/display/frame.h"
#include "window/screens/view.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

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
void drawMeets(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);
// The top bar (name, crystals, group, radar) and the bottom bar (last message, key help). `me`
// is the own Pos entry, all zero when there is none.
void drawHUD(const View& v, Canvas& c, const proto::Pos& me, double W, double H) REQUIRES(v.cl->Mu);
// The banners of meetings younger than 3 s, stacked from the top, centred over the map area.
// Also drops older flashes from the client.
void drawFlashes(const View& v, Canvas& c, double mapW) REQUIRES(v.cl->Mu);
// The panel of a finished round: the time it took and everybody's crystals.
void drawEnd(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);

// Where the end panel goes in a W × H frame for n players. While the Part's single list fits
// between the bars it is kept as it is; a longer list goes into two to four columns with rows
// scaled by k (step 40k, text 24k, names cut to the column), and the rows that still do not fit
// are counted on the last row instead of drawn.
struct EndLayout {
    double top = 0, ph = 0, pw = 0, cx = 0;
    std::size_t cols = 1;
    std::size_t perCol = 0; // rows in a full column
    std::size_t shown = 0;  // entries drawn; the last row counts the rest when fewer than n
    double k = 1;           // row scale
    double colW = 300;      // width of a column's rows
};
EndLayout endLayout(std::size_t n, double W, double H);
// The top left of row i of the end panel.
std::pair<double, double> endRowAt(const EndLayout& l, std::size_t i);

// Whether (x, y) is on the end panel's "Enter = další kolo", which only the founder sees.
bool onNextRound(const client::Client& cl, double x, double y, double W, double H) REQUIRES(cl.Mu);

// What the map view needs to show its bars whole: measured from the own name, the widest
// counter and radar, and the bottom lines.
FrameNeed playNeed(const client::Client& cl) REQUIRES(cl.Mu);
// The key help of the bottom bar; the founder's shows the end-round key during a round.
std::string helpLine(const client::Client& cl) REQUIRES(cl.Mu);

// "m:ss" for a number of seconds.
std::string clockText(std::int64_t seconds);
// The moment a banner's age is measured to: the clock the room's client was dialled with,
// since that clock stamped the banner when its meeting arrived.
SteadyTime playNow(const View& v);

} // namespace tunelov::app
