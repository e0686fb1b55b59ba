// The observer's projector view: the whole map at once, scaled to the window, every player named,
// and a side panel of children large enough to read from the back of a classroom. The map is one
// image of a texel a square, so a frame costs the same for any map size; only players, lines
// and texts are drawn one by one.

#include "window/screens/teacher.h"

#include "window/kit/kit.h"
#include "window/screens/menu.h"
#include "window/screens/play.h"
#include "window/screens/screens.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

namespace tunelov::app {

namespace {

constexpr double panelMinW = 300;
constexpr double panelMaxW = 460;
constexpr double panelTop = 110; // under the panel's title
constexpr double rowMaxH = 48;
constexpr double rowMinH = 26;
constexpr double gap = 8;
constexpr std::string_view watchKeysGame = "P = pauza · U = učitel · K = konec kola";
constexpr std::string_view watchKeysEnd = "Enter = další kolo · U = učitel";

// Any cell value without a case of its own gets the darkest colour, so the map can be drawn
// whatever the cells hold.
std::uint32_t cellRGB(proto::Cell cell) {
    switch (cell) {
    case proto::CellEarth:
        return 0x785432;
    case proto::CellTunnel:
        return 0x2C1E10;
    case proto::CellRock:
        return 0x808088;
    case proto::CellCrystal:
        return 0x7FDCF0;
    default:
        return 0x0E1410;
    }
}

// Groups get the colours in the order of their ids, so that the few groups of a round take
// different colours whatever their ids are.
class GroupColors {
public:
    // Ranks need two passes, because a group's place is known only once all ids are in the sorted
    // map. Groups 40, 7, 12 and 7 again give 7 rank 0, 12 rank 1 and 40 rank 2. When a group
    // disappears, those after it move up, so a colour belongs to one frame and not to a group for
    // the whole round.
    explicit GroupColors(const std::map<std::int64_t, proto::Pos>& pos) {
        for (const auto& [id, p] : pos) {
            rank_.emplace(p.Group, 0);
        }
        std::size_t i = 0;
        for (auto& [group, r] : rank_) {
            r = i++;
        }
    }
    // With more groups than colours the palette starts again from its beginning; an id with no
    // rank takes the first colour.
    Color Of(std::int64_t group) const {
        const auto it = rank_.find(group);
        const std::size_t r = it == rank_.end() ? 0 : it->second;
        return groupColors[r % groupColors.size()];
    }

private:
    std::map<std::int64_t, std::size_t> rank_;
};

void drawMap(const client::Client& cl, Canvas& c, const WatchFrame& f) REQUIRES(cl.Mu) {
    const auto w = static_cast<std::size_t>(cl.W);
    const auto h = static_cast<std::size_t>(cl.H);
    // Draws nothing until the cells cover the whole map, since the loop below reads w * h of them.
    // A negative side turns huge in the cast and fails the size limit.
    if (w == 0 || h == 0 || cl.Cells.size() < w * h || w > pixelImageLimit || h > pixelImageLimit) {
        return;
    }
    std::vector<std::uint32_t> rgb(w * h);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = cellRGB(cl.Cells[i]);
    }
    pixelImage(c, rgb, static_cast<int>(w), static_cast<int>(h), f.x, f.y,
               f.square * static_cast<double>(w), f.square * static_cast<double>(h));
}

// Adding half a square moves from the corner to the middle: with f.x 8 and squares of 10, column 3
// has its centre at 8 + 3.5 * 10 = 43.
std::pair<double, double> centreOf(const WatchFrame& f, const proto::Pos& p) {
    return {f.x + (static_cast<double>(p.X) + 0.5) * f.square,
            f.y + (static_cast<double>(p.Y) + 0.5) * f.square};
}

// A line between two who met, in their group's colour.
void drawBond(Canvas& c, std::pair<double, double> a, std::pair<double, double> b, Color col) {
    line(c, a.first, a.second, b.first, b.second, 3, col);
}

void drawBonds(const client::Client& cl, Canvas& c, const WatchFrame& f, const GroupColors& gc)
    REQUIRES(cl.Mu) {
    // A meeting is kept even if one of the two has no position now; such a line has no second end
    // and is left out.
    for (const proto::Meet& m : cl.Meets) {
        const auto a = cl.Pos.find(m.A);
        const auto b = cl.Pos.find(m.B);
        if (a == cl.Pos.end() || b == cl.Pos.end()) {
            continue;
        }
        drawBond(c, centreOf(f, a->second), centreOf(f, b->second), gc.Of(a->second.Group));
    }
}

// Marks follow the map's scale but stay readable: squares of 4 would give 6.4 and get 10, squares
// of 10 give 16, squares of 15 would give 24 and get 20.
double markRadius(const WatchFrame& f) {
    return std::clamp(f.square * 1.6, 10.0, 20.0);
}

void drawAnimals(const client::Client& cl, Canvas& c, const WatchFrame& f, const GroupColors& gc)
    REQUIRES(cl.Mu) {
    const double r = markRadius(f);
    for (const auto& [id, p] : cl.Pos) {
        const auto [x, y] = centreOf(f, p);
        const proto::PlayerInfo info = cl.Player(id);
        // The slightly larger disc in the background colour leaves a rim that sets the mark off
        // from the map and from its neighbours.
        disc(c, x, y, r + 2.5, colorBg);
        disc(c, x, y, r, gc.Of(p.Group));
        // A player who is not online keeps the place and the group's colour, but the animal is
        // replaced by the "spi" picture.
        sprite(c, p.Online ? std::string_view(info.Animal) : "spi", x - r * 0.9, y - r * 0.9,
               r * 1.8);
    }
    // Names after every animal, so no animal covers a name.
    for (const auto& [id, p] : cl.Pos) {
        const auto [x, y] = centreOf(f, p);
        center2(c, cl.Player(id).Name, colorText, x, y - r - 21, 17);
    }
}

// The time left (with a limit) and the round's time, right-aligned at right; returns where the
// next element's right end goes.
double drawTimes(const client::Client& cl, Canvas& c, double right) REQUIRES(cl.Mu) {
    // The same condition as in drawTimeLeft, so space is taken only when the box is really drawn.
    // Its width is the text plus 24; the second 24 is the gap before the round's time.
    if (const auto left = cl.TimeLeft(); left && cl.Phase == proto::Phase::Game) {
        drawTimeLeft(cl, c, right);
        right -= width("zbývá " + clockText(client::ShownSeconds(*left)), true, 24) + 24 + 24;
    }
    const std::string time = "čas " + clockText(client::ShownSeconds(cl.RoundSeconds()));
    say(c, time, colorText, true, Align::Right, right, 12, 28);
    return right - width(time, true, 28) - 32;
}

// Laid out from the right: the times first, then the keys, and the room's name gets what remains
// from x on. Each step moves right to the left, so their order decides who gives way in a narrow
// window.
void drawTopBar(const client::Client& cl, Canvas& c, double W) REQUIRES(cl.Mu) {
    rect(c, 0, 0, W, topBarH, colorPanel);
    hand(c, "Tunelov", colorMint, Align::Left, 16, 8, 34);
    double right = drawTimes(cl, c, W - timeLeftRight);
    const double x = 200;
    // The teacher's keys, as long as the room's name keeps some room.
    const std::string_view keys = cl.Phase == proto::Phase::Game ? watchKeysGame : watchKeysEnd;
    // The keys appear only if more than 120 pixels remain for the name. With right at 600, keys
    // 250 wide leave 326, above 320, and are shown; keys 300 wide leave 276 and are dropped.
    if (cl.Host && right - width(keys, false, 18) - 24 > x + 120) {
        say(c, keys, colorMuted, false, Align::Right, right, 19, 18);
        right -= width(keys, false, 18) + 24;
    }
    say(c, fitWidth(cl.Room, Face::Bold, std::max(0.0, right - x), 26), colorCream, true,
        Align::Left, x, 13, 26);
}

struct PanelGrid {
    std::size_t cols = 1, perCol = 0, shown = 0;
    double rowH = rowMaxH, colW = 0;
};

// Tries one column, then two, then cuts the list. With 478 pixels of room, 12 children get one
// column of 39.8 each; 20 would get 23.9, so they go in two columns of 10 at 47.8; 40 would still
// get 23.9, so rows stay at 26, 18 to a column, 36 places in all.
PanelGrid panelGrid(std::size_t n, double panelW, double room) {
    PanelGrid p;
    p.perCol = n;
    p.rowH = n ? std::min(rowMaxH, room / static_cast<double>(n)) : rowMaxH;
    if (p.rowH < 30 && n > 1) {
        p.cols = 2;
        p.perCol = (n + 1) / 2;
        p.rowH = std::min(rowMaxH, room / static_cast<double>(p.perCol));
    }
    if (p.rowH < rowMinH) {
        p.rowH = rowMinH;
        p.perCol = static_cast<std::size_t>(room / rowMinH);
    }
    const std::size_t capacity = p.perCol * p.cols;
    // If not all fit, the last place is kept for the line that counts the rest: 40 children in 36
    // places show 35, and the line says 5.
    p.shown = n <= capacity ? n : capacity - std::min<std::size_t>(capacity, 1);
    // Leaves a gap before, between and after the columns: a panel of 300 with two columns gives
    // (300 - 8) / 2 - 8 = 138, and 8 + 138 + 8 + 138 + 8 is 300 again.
    p.colW = (panelW - gap) / static_cast<double>(p.cols) - gap;
    return p;
}

// The top left of entry i of the side panel's grid.
std::pair<double, double> panelCell(const WatchFrame& f, const PanelGrid& g, std::size_t i) {
    // Fills each column downwards before the next: with 10 to a column, entry 10 starts the
    // second. perCol must not be 0 here; for an empty roster it is, and drawChildren then asks for
    // no cell.
    return {f.panelX + gap + static_cast<double>(i / g.perCol) * (g.colW + gap),
            panelTop + static_cast<double>(i % g.perCol) * g.rowH};
}

void drawChild(Canvas& c, const proto::PlayerInfo& p, Color group, double x, double y,
               const PanelGrid& g) {
    // Text and picture shrink with the row: a row of 48 reaches the cap of 30, a row of 26 gets
    // about 17.
    const double size = std::min(30.0, g.rowH * 0.66);
    rect(c, x, y + 2, 7, g.rowH - 4, group);
    sprite(c, p.Animal, x + 12, y + (g.rowH - size * 1.2) / 2, size * 1.2);
    const std::string score = std::to_string(client::ShownCount(p.Score));
    const double scoreW = width(score, true, size);
    const double nameX = x + 18 + size * 1.2;
    // The score is measured first and never cut; a long name is shortened to end 10 pixels before
    // it.
    say(c, fitWidth(p.Name, Face::Regular, x + g.colW - scoreW - 10 - nameX, size), colorText,
        false, Align::Left, nameX, y + (g.rowH - size * 1.3) / 2, size);
    say(c, score, colorCyan, true, Align::Right, x + g.colW, y + (g.rowH - size * 1.3) / 2, size);
}

void drawChildren(const client::Client& cl, Canvas& c, const WatchFrame& f, double W, double H,
                  const GroupColors& gc) REQUIRES(cl.Mu) {
    const double pw = W - f.panelX;
    rect(c, f.panelX, topBarH, pw, H - topBarH, colorBg);
    const std::vector<proto::PlayerInfo> kids = aloneOrder(cl);
    hand(c, "Děti: " + std::to_string(kids.size()), colorMint, Align::Left, f.panelX + 16, 66, 32);
    const PanelGrid g = panelGrid(kids.size(), pw, H - panelTop - 12);
    for (std::size_t i = 0; i < g.shown; ++i) {
        const auto [x, y] = panelCell(f, g, i);
        const auto pos = cl.Pos.find(kids[i].ID);
        // A child in the roster but without a position has no group to show, so the stripe is
        // muted.
        const Color group = pos == cl.Pos.end() ? colorMuted : gc.Of(pos->second.Group);
        drawChild(c, kids[i], group, x, y, g);
    }
    if (g.shown < kids.size()) {
        // panelGrid left this place free, so the line never covers a child.
        const auto [x, y] = panelCell(f, g, g.shown);
        say(c, "…a ještě " + std::to_string(kids.size() - g.shown), colorMuted, false, Align::Left,
            x, y, std::min(30.0, g.rowH * 0.66));
    }
}

// The address the class types: this computer's own when the room runs here.
std::string roomAddress(const View& v, const client::Client& cl) {
    // All of this computer's addresses are joined with " nebo ", as the class may reach it by any
    // one of them. Without any, the address the client itself gives is used.
    if (v.inOwnRoom && !v.lan.empty()) {
        std::string out;
        for (const std::string& a : v.lan) {
            out += (out.empty() ? "" : " nebo ") + a;
        }
        return out;
    }
    std::string addr = cl.Addr();
    // Removes exactly the five characters of ":4747" to leave less to type; any other port stays
    // in view.
    if (addr.ends_with(":4747")) {
        addr.resize(addr.size() - 5);
    }
    return addr;
}

} // namespace

// The panel takes 30 % of the width within its bounds: 1200 gives 360, while 800 would give 240
// and gets 300, so panelX is 500. The tighter of the two directions sets the square, and the space
// left over in the other is halved to centre the map. A map side of 0 counts as 1, which avoids
// dividing by zero.
WatchFrame watchFrame(double W, double H, std::int64_t w, std::int64_t h) {
    WatchFrame f;
    f.panelX = W - std::clamp(W * 0.3, panelMinW, panelMaxW);
    const double areaW = std::max(1.0, f.panelX - 2 * gap);
    const double areaH = std::max(1.0, H - topBarH - 2 * gap);
    const double mw = static_cast<double>(std::max<std::int64_t>(1, w));
    const double mh = static_cast<double>(std::max<std::int64_t>(1, h));
    f.square = std::min(areaW / mw, areaH / mh);
    f.x = gap + (areaW - f.square * mw) / 2;
    f.y = topBarH + gap + (areaH - f.square * mh) / 2;
    return f;
}

std::vector<proto::PlayerInfo> aloneOrder(const client::Client& cl) {
    std::vector<proto::PlayerInfo> kids = cl.Scores();
    std::unordered_map<std::int64_t, std::int64_t> firstMet;
    // Keeps each player's earliest meeting. Taking the minimum means the meetings need not be in
    // order of time.
    for (const proto::Meet& m : cl.Meets) {
        for (const std::int64_t id : {m.A, m.B}) {
            const auto [it, fresh] = firstMet.emplace(id, m.At);
            it->second = std::min(it->second, m.At);
        }
    }
    const auto alone = [&](const proto::PlayerInfo& p) {
        const auto it = firstMet.find(p.ID);
        // Those who met nobody get the largest number, so the falling sort puts them first: never,
        // 90 and 20 come out in that order. The stable sort keeps the order of cl.Scores() among
        // equals.
        return it == firstMet.end() ? std::numeric_limits<std::int64_t>::max() : it->second;
    };
    std::stable_sort(kids.begin(), kids.end(),
                     [&](const auto& a, const auto& b) { return alone(a) > alone(b); });
    return kids;
}

FrameNeed watchNeed() {
    return FrameNeed{800, 600, 17};
}

// The order of painting matters: lines lie under the animals, and the panel and top bar come later
// to cover marks and names that stick out of the map's area. One GroupColors serves all three
// drawers, so a line, a disc and a stripe of one group match within the frame.
void drawWatch(const View& v, Canvas& c, double W, double H) {
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    const WatchFrame f = watchFrame(W, H, cl.W, cl.H);
    rect(c, 0, topBarH, f.panelX, H - topBarH, colorBg);
    const GroupColors gc(cl.Pos);
    drawMap(cl, c, f);
    drawBonds(cl, c, f, gc);
    drawAnimals(cl, c, f, gc);
    drawChildren(cl, c, f, W, H, gc);
    drawTopBar(cl, c, W);
    if (cl.Phase == proto::Phase::End) {
        drawEnd(v, c, W, H);
    }
}

void drawWatchLobby(const View& v, Canvas& c, double W, double H) {
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    handCenter(c, cl.Room, colorMint, 24, 44);
    center(c, "Připojte se na adrese:", colorText, true, 96, 28);
    const std::string addr = roomAddress(v, cl);
    // Shrinks a long address to the window: 1520 wide at 96 in a window of 800 gives 96 * 760 /
    // 1520 = 48. The lower bound of 1 avoids dividing by zero when the address is empty.
    const double size = std::min(96.0, 96 * (W - 40) / std::max(1.0, width(addr, true, 96)));
    center(c, addr, colorGold, true, 140, size);
    center(c, "V místnosti jsou:", colorText, true, 300, 26);
    // The roster and the hint below it share one layout, so the hint moves with the number of
    // players.
    const RosterLayout lay = rosterLayout(W, H, cl.Players.size(), cl.Host);
    drawRoster(cl, c, lay);
    if (cl.Host) {
        center(c,
               "Enter = spustit kolo · L = časový limit (" + limitText(cl.Limit) + ") · U = učitel",
               colorMint, true, lay.hintY, 26);
    } else {
        center(c, "Čekáme, až průvodce spustí hru…", colorText, false, lay.hintY, 26);
    }
    center(c, "Esc = odejít · M = zvuk", colorMuted, false, H - 50, 22);
}

} // namespace tunelov::app
