// The map view of a round: the squares around the own player as far as the player has seen
// them, the players this player can see or hear, and the side panel of meetings. The bars,
// banners and end panel go on top (screens_hud.cpp).

#include "window/screens/play.h"

#include "window/kit/kit.h"
#include "window/screens/screens.h"
#include "window/screens/stall.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace tunelov::app {

namespace {

// Squares that fit across a length of the map area, plus one for a partly visible last square.
// A window narrower than the side panel gives a negative count and so no squares at all.
std::int64_t squaresAcross(double length) {
    const double bounded = std::isfinite(length) ? std::clamp(length, -1e7, 1e7) : 0.0;
    return static_cast<std::int64_t>(bounded) / static_cast<std::int64_t>(squarePx) + 1;
}

// Positions come from the network: an absurd one must wrap, not overflow.
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Group ids are never negative on a sound server; a broken one must not index out of the table.
Color groupColor(std::int64_t group) {
    const auto n = static_cast<std::int64_t>(groupColors.size());
    return groupColors[static_cast<std::size_t>((group % n + n) % n)];
}

void drawCell(Canvas& c, proto::Cell cell, double sx, double sy) {
    switch (cell) {
    case proto::CellEarth:
        sprite(c, "hlina", sx, sy, squarePx);
        break;
    case proto::CellTunnel:
        rect(c, sx, sy, squarePx, squarePx, colorTunnel);
        break;
    case proto::CellRock:
        sprite(c, "kamen", sx, sy, squarePx);
        break;
    case proto::CellCrystal:
        spriteOver(c, "hlina", "krystal", sx, sy, squarePx, 3, 34);
        break;
    default: // a kind this client does not know shows the background
        rect(c, sx, sy, squarePx, squarePx, colorBg);
        break;
    }
}

void drawSquare(const client::Client& cl, Canvas& c, std::int64_t x, std::int64_t y, double sx,
                double sy) REQUIRES(cl.Mu) {
    if (!cl.IsSeen(x, y)) {
        rect(c, sx, sy, squarePx, squarePx, colorUnseen);
        return;
    }
    drawCell(c, cl.At(x, y), sx, sy);
}

// A rectangle of the frame that is drawn over, opaque, after the squares.
struct Cover {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // A pixel of margin, so a square that would show one column past the cover's rounding is
    // still drawn.
    bool hides(double sx, double sy) const {
        return sx >= x0 + 1 && sy >= y0 + 1 && sx + squarePx <= x1 - 1 && sy + squarePx <= y1 - 1;
    }
};

// Squares outside the map keep the frame's background; squares the cover hides are not drawn.
void drawSquares(const client::Client& cl, Canvas& c, const MapFrame& f, const Cover& cover)
    REQUIRES(cl.Mu) {
    for (std::int64_t i = 0; i < f.rows; ++i) {
        const std::int64_t y = f.camY + i;
        if (y < 0 || y >= cl.H) {
            continue;
        }
        for (std::int64_t j = 0; j < f.cols; ++j) {
            const std::int64_t x = f.camX + j;
            const double sx = squarePx * static_cast<double>(j);
            const double sy = topBarH + squarePx * static_cast<double>(i);
            if (x < 0 || x >= cl.W || cover.hides(sx, sy)) {
                continue;
            }
            drawSquare(cl, c, x, y, sx, sy);
        }
    }
}

// The roster by id for one frame, so that finding a player costs the same however long the
// roster is. A room sends its roster in increasing id order: then a binary search finds the
// first entry of an id, as Player() does, without building anything. Any other order gets a
// hash index, built on the first lookup.
class RosterIndex {
public:
    explicit RosterIndex(const std::vector<proto::PlayerInfo>& players)
        : players_(players),
          sorted_(std::is_sorted(players.begin(), players.end(),
                                 [](const auto& a, const auto& b) { return a.ID < b.ID; })) {}

    proto::PlayerInfo Player(std::int64_t id) {
        if (const proto::PlayerInfo* p = find(id)) {
            return *p;
        }
        proto::PlayerInfo none; // the placeholder Player() gives for an id not in the roster
        none.ID = id;
        none.Name = "?";
        none.Animal = proto::Animals[0].Key;
        return none;
    }

private:
    const proto::PlayerInfo* find(std::int64_t id) {
        if (sorted_) {
            const auto it = std::lower_bound(
                players_.begin(), players_.end(), id,
                [](const proto::PlayerInfo& p, std::int64_t want) { return p.ID < want; });
            return it != players_.end() && it->ID == id ? &*it : nullptr;
        }
        if (!built_) {
            byId_.reserve(players_.size());
            for (const proto::PlayerInfo& p : players_) {
                byId_.try_emplace(p.ID, &p);
            }
            built_ = true;
        }
        const auto it = byId_.find(id);
        return it != byId_.end() ? it->second : nullptr;
    }

    const std::vector<proto::PlayerInfo>& players_;
    const bool sorted_;
    std::unordered_map<std::int64_t, const proto::PlayerInfo*> byId_;
    bool built_ = false;
};

void drawPlayer(const client::Client& cl, Canvas& c, const proto::Pos& p, client::Visibility v,
                double sx, double sy, RosterIndex& roster) REQUIRES(cl.Mu) {
    if (v == client::Sensed) {
        // Someone is heard, not seen: a marker that shows for 300 ms and hides for 300 ms.
        if (blink(300)) {
            center2(c, "?", colorGold, sx + 20, sy + 2, 26);
        }
        return;
    }
    const proto::PlayerInfo info = roster.Player(p.ID);
    disc(c, sx + 20, sy + 20, 26.4, colorBg);
    disc(c, sx + 20, sy + 20, 23.2, groupColor(p.Group));
    // Online comes from the tick, which is newer than the roster; the animal from the roster.
    sprite(c, p.Online ? std::string_view(info.Animal) : "spi", sx - 4, sy - 4, 48);
    if (p.ID != cl.ID) {
        center2(c, info.Name, colorText, sx + 20, sy - 26, 18);
    }
}

// A player one square beyond the left or top edge still reaches into the view with its disc.
// Who is seen or heard goes by the mirror's squares; the others are drawn where interp walks them.
void drawPlayers(const client::Client& cl, Canvas& c, const MapFrame& f, double H,
                 const client::Interp& interp) REQUIRES(cl.Mu) {
    RosterIndex roster(cl.Players);
    for (const auto& [id, p] : cl.Pos) {
        const client::Visibility v = cl.Sees(p);
        if (v == client::Hidden) {
            continue;
        }
        const client::Spot at = interp.At(p);
        const double sx = squarePx * (at.x - static_cast<double>(f.camX));
        const double sy = topBarH + squarePx * (at.y - static_cast<double>(f.camY));
        if (sx < -squarePx || sy < topBarH - squarePx || sx > f.mapW || sy > H - bottomBarH) {
            continue;
        }
        drawPlayer(cl, c, p, v, sx, sy, roster);
    }
}

void drawMeet(const client::Client& cl, Canvas& c, const proto::Meet& m, double W, double y)
    REQUIRES(cl.Mu) {
    const double px = W - sidePanelW;
    const proto::PlayerInfo a = cl.Player(m.A);
    const proto::PlayerInfo b = cl.Player(m.B);
    sprite(c, a.Animal, px + 14, y, 30);
    sprite(c, b.Animal, px + 44, y, 30);
    const std::string time = clockText(m.At);
    // The names end before the time does: cut with the ellipsis counted when they would not.
    const double room = W - 14 - width(time, false, 17) - 8 - (px + 84);
    const std::string names = a.Name + " a " + b.Name;
    const std::string line = width(names, false, 19) <= room
                                 ? trimTo(names, 180, 19)
                                 : fitWidth(names, Face::Regular, std::min(room, 180.0), 19);
    say(c, line, colorText, false, Align::Left, px + 84, y + 3, 19);
    say(c, time, colorMuted, false, Align::Right, W - 14, y + 3, 17);
}

} // namespace

std::int64_t clampView(std::int64_t start, std::int64_t view, std::int64_t size) {
    if (size > view) {
        start = std::min(start, size - view);
        return std::max<std::int64_t>(start, 0);
    }
    return (size - view) / 2;
}

MapFrame mapFrame(const client::Client& cl, double W, double H) {
    MapFrame f;
    f.mapW = W - sidePanelW;
    f.mapH = H - topBarH - bottomBarH;
    f.cols = squaresAcross(f.mapW);
    f.rows = squaresAcross(f.mapH);
    if (const auto [me, ok] = cl.Me(); ok) {
        f.camX = wrapSub(me.X, f.cols / 2);
        f.camY = wrapSub(me.Y, f.rows / 2);
    }
    f.camX = clampView(f.camX, f.cols, cl.W);
    f.camY = clampView(f.camY, f.rows, cl.H);
    return f;
}

namespace {

// The squares of the map area. The bars and the side panel cover the rest of the frame, and
// squares the map area where the map reaches: filling all of it first would write every pixel
// twice. Nor are squares drawn under the end panel.
void drawMapArea(const client::Client& cl, Canvas& c, const MapFrame& f, double W, double H)
    REQUIRES(cl.Mu) {
    if (f.camX < 0 || f.camY < 0 || f.camX > cl.W - f.cols || f.camY > cl.H - f.rows) {
        rect(c, 0, topBarH, f.mapW, f.mapH, colorBg);
    }
    Cover cover;
    if (cl.Phase == proto::Phase::End) {
        const EndLayout l = endLayout(cl.Scores().size(), W, H);
        cover = Cover{l.cx - l.pw / 2, l.top, l.cx + l.pw / 2, l.top + l.ph};
    }
    drawSquares(cl, c, f, cover);
}

} // namespace

void drawGame(const View& v, Canvas& c, double W, double H) {
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    const MapFrame f = mapFrame(cl, W, H);
    drawMapArea(cl, c, f, W, H);
    v.interp->Update(playNow(v), cl);
    drawPlayers(cl, c, f, H, *v.interp);
    drawMeets(v, c, W, H);
    drawHUD(v, c, cl.Me().first, W, H);
    drawFlashes(v, c, f.mapW);
    if (cl.Phase == proto::Phase::End) {
        drawEnd(v, c, W, H);
    }
    drawStall(v, c, W, H);
}

void drawMeets(const View& v, Canvas& c, double W, double H) {
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    const double px = W - sidePanelW;
    rect(c, px, topBarH, sidePanelW, H - topBarH - bottomBarH, colorBg);
    hand(c, "Setkání: " + std::to_string(client::ShownCount(cl.MeetCount)), colorMint, Align::Left,
         px + 18, 70, 30);
    if (cl.Meets.empty()) {
        say(c, "Zatím nikdo.", colorMuted, false, Align::Left, px + 18, 118, 19);
        return;
    }
    double y = 118;
    for (auto m = cl.Meets.rbegin(); m != cl.Meets.rend() && y < H - 110; ++m) {
        drawMeet(cl, c, *m, W, y);
        y += 40;
    }
}

} // namespace tunelov::app
