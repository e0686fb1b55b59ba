// The layers over the map view: the top and bottom bars, the fading meeting banners and the
// panel that ends a round.

#include "window/screens/play.h"

#include "window/kit/kit.h"
#include "window/screens/teacher.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

namespace tunelov::app {

namespace {

constexpr double bannerH = 96;
constexpr double bannerStep = 108;
constexpr double bannerTop = 76;
constexpr double margin = 16;

constexpr std::string_view helpText = "šipky nebo WASD = kopej · Esc = odejít · M = zvuk";
constexpr std::string_view founderKey = " · K = ukončit kolo";

// The end panel keeps clear of both bars.
constexpr double endGap = 8;
constexpr double endRowStep = 40;
constexpr double endMinK = 0.75;     // rows are never drawn smaller than this
constexpr double endMinColumn = 210; // narrowest column, in row-scaled pixels
constexpr double endColumnGap = 24;
constexpr std::size_t endMaxColumns = 4;

// The radar's word in a box of its level's colour, with room for the arrow when there is one.
void drawRadar(Canvas& c, const client::RadarReading& radar, double rx) {
    say(c, "kamarád:", colorText, false, Align::Left, rx, 14, 24);
    const double bx = rx + width("kamarád:", false, 24) + 12;
    double bw = width(radar.label, true, 24) + 24;
    if (!radar.arrow.empty()) {
        bw += 40;
    }
    const auto level = static_cast<std::size_t>(std::clamp(radar.level, 0, 5));
    rect(c, bx, 8, bw, 40, radarColors[level]);
    say(c, radar.label, colorBlack, true, Align::Left, bx + 12, 14, 24);
    if (!radar.arrow.empty()) {
        drawArrow(c, radar.arrow, colorBlack, bx + bw - 28, 28, 28);
    }
}

// The widest the radar part of the top bar gets, whatever the reading: the bar is fitted to it
// once, so the frame does not change its scale as the player walks.
double radarRoom() {
    const double reading = width("kamarád:", false, 24) + 12 + width("HORKO!!!", true, 24) + 64;
    return std::max(reading, width("všichni jsou v partě!", true, 24));
}

std::string counterText(std::int64_t score, std::int64_t inGroup, std::int64_t online) {
    return std::to_string(score) + "     parta " + std::to_string(inGroup) + "/" +
           std::to_string(online);
}

// Everything of the top bar right of the name, as wide as it can get for this room.
double afterName(const client::Client& cl) REQUIRES(cl.Mu) {
    const auto [inGroup, online] = cl.Group();
    const std::int64_t big = std::max<std::int64_t>(99, online);
    const std::string widest = counterText(999, big, big);
    (void)inGroup;
    return 40 + 30 + width(widest, true, 24) + 40 + radarRoom();
}

// A banner's picture: the two animals either side, the title and the two names.
void paintBanner(Canvas& bc, const proto::PlayerInfo& a, const proto::PlayerInfo& b,
                 const std::string& text, double bw) {
    // Past the image's edges, so no pixel is left uncovered when it is copied as opaque.
    rect(bc, -1, -1, bc.W + 2, bc.H + 2, colorGreen);
    sprite(bc, a.Animal, 14, 18, 60);
    sprite(bc, b.Animal, bw - 74, 18, 60);
    drawOutlined(bc, Face::Hand, handText("Setkání!"), colorCream, Align::Center, bw / 2, 8, 34);
    sayOutlined(bc, text, colorText, true, Align::Center, bw / 2, 52, 26);
}

// One banner is drawn as one image so that it fades as a whole: overlapping parts (the text
// over the green) must not show through each other while it fades.
void drawBanner(const client::Client& cl, Canvas& c, const client::Flash& f, double alpha,
                double mapW, double y) REQUIRES(cl.Mu) {
    const proto::PlayerInfo a = cl.Player(f.A);
    const proto::PlayerInfo b = cl.Player(f.B);
    // A banner never grows past the map area: long names are cut.
    const std::string text =
        fitWidth(a.Name + " a " + b.Name, Face::Bold, std::max(0.0, mapW - 2 * margin - 190), 26);
    const double bw = std::max(width(text, true, 26), 200.0) + 190;
    // A banner stays up for three seconds: it is drawn once and then only copied.
    Offscreen banner(c, static_cast<int>(bw), static_cast<int>(bannerH),
                     "banner\n" + a.Animal + '\n' + b.Animal + '\n' + text);
    if (banner.fresh()) {
        paintBanner(banner.canvas(), a, b, text, bw);
    }
    banner.present(mapW / 2 - bw / 2, y, alpha, true);
}

void drawScoreRow(Canvas& c, const proto::PlayerInfo& p, double x, double ry, const EndLayout& l) {
    const double k = l.k;
    const double right = x + l.colW;
    const double gem = right - 50 * k;
    const double nameX = x + 50 * k;
    sprite(c, p.Animal, x, ry - 4 * k, 34 * k);
    const double room = gem - 0.24 * 34 * k - 6 - nameX;
    sayOutlined(c, fitWidth(p.Name, Face::Regular, room, 24 * k), colorText, false, Align::Left,
                nameX, ry, 24 * k);
    drawGem(c, gem, ry + 14 * k, 34 * k);
    sayOutlined(c, std::to_string(p.Score), colorCyan, true, Align::Right, right, ry, 24 * k);
}

} // namespace

std::string clockText(std::int64_t seconds) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
    return buf;
}

SteadyTime playNow(const View& v) {
    return v.clock ? v.clock() : std::chrono::steady_clock::now();
}

std::string helpLine(const client::Client& cl) {
    std::string line(helpText);
    if (cl.Host && cl.Phase == proto::Phase::Game) {
        line += teacherPlayKeys;
        line += founderKey;
    }
    return line;
}

namespace {

// The end panel's list of the whole class must fit between the bars.
void endNeed(const client::Client& cl, FrameNeed& need) REQUIRES(cl.Mu) {
    const auto n = static_cast<double>(std::min<std::size_t>(cl.Players.size(), 40));
    const double fourColumns = std::ceil(n / endMaxColumns) * endRowStep * endMinK;
    need.h = std::max(need.h, 2 * (bottomBarH + endGap) + 220 + fourColumns);
    if (220 + endRowStep * n > refH - 2 * (bottomBarH + endGap)) {
        need.w = std::max(need.w, 820.0);
    }
}

} // namespace

FrameNeed playNeed(const client::Client& cl) {
    const proto::PlayerInfo own = cl.Player(cl.ID);
    FrameNeed need;
    need.smallestText = 17;
    const double bar = 258 + width(own.Name, true, 24) + afterName(cl) + margin;
    const double help = 2 * margin + width(std::string(helpText) + std::string(teacherPlayKeys) +
                                               std::string(founderKey),
                                           false, 18);
    // The map area must hold a banner of two short names beside the side panel.
    need.w = std::max({bar, help, sidePanelW + 390 + 2 * margin});
    need.h = 600;
    if (cl.Limit > 0) { // the time left at the bar's right end
        need.w = std::max(need.w, bar + width("zbývá 99:59", true, 24) + 24 + timeLeftRight);
    }
    if (cl.Phase == proto::Phase::End) {
        endNeed(cl, need);
    }
    return need;
}

namespace {

// The own animal and name; a window too narrow for the whole bar cuts the name rather than push
// the radar out. Returns the name as drawn.
std::string drawOwn(const client::Client& cl, Canvas& c, double W) REQUIRES(cl.Mu) {
    const proto::PlayerInfo own = cl.Player(cl.ID);
    disc(c, 226, 28, 22, colorText);
    sprite(c, own.Animal, 208, 10, 36);
    const std::string name =
        fitWidth(own.Name, Face::Bold, std::max(0.0, W - 258 - afterName(cl) - margin), 24);
    say(c, name, colorText, true, Align::Left, 258, 14, 24);
    return name;
}

// The crystals and the group from gx on, then the radar, or the word that all are one group.
void drawCounters(const client::Client& cl, Canvas& c, const proto::Pos& me, double gx)
    REQUIRES(cl.Mu) {
    const auto [inGroup, online] = cl.Group();
    drawGem(c, gx + 12, 28, 40);
    const std::string counter = counterText(me.Score, inGroup, online);
    say(c, counter, colorText, true, Align::Left, gx + 30, 14, 24);
    const double rx = gx + 30 + width(counter, true, 24) + 40;
    if (const client::RadarReading radar = cl.Radar(); !radar.label.empty()) {
        drawRadar(c, radar, rx);
    } else if (online > 1) {
        say(c, "všichni jsou v partě!", colorText, true, Align::Left, rx, 14, 24);
    }
}

// The last message of the room and the key help.
void drawBottomLines(const client::Client& cl, Canvas& c, double W, double H) REQUIRES(cl.Mu) {
    if (!cl.Log.empty()) {
        say(c, fitWidth(cl.Log.back(), Face::Bold, W - 2 * margin, 22), colorMint, true,
            Align::Left, 16, H - 56, 22);
    }
    say(c, helpLine(cl), colorMuted, false, Align::Left, 16, H - 28, 18);
}

} // namespace

void drawHUD(const View& v, Canvas& c, const proto::Pos& me, double W, double H) {
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    rect(c, 0, 0, W, topBarH, colorPanel);
    rect(c, 0, H - bottomBarH, W, bottomBarH, colorBg);
    hand(c, "Tunelov", colorMint, Align::Left, 16, 8, 34);
    const std::string name = drawOwn(cl, c, W);
    // Each element follows the measured one before it, so a long name pushes the rest right.
    drawCounters(cl, c, me, 258 + width(name, true, 24) + 40);
    drawBottomLines(cl, c, W, H);
    drawTimeLeft(cl, c, W - timeLeftRight);
}

void drawFlashes(const View& v, Canvas& c, double mapW) {
    client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    const SteadyTime now = playNow(v);
    double y = bannerTop;
    // Only the banners that fit above the bottom bar: a flood of meetings costs no more.
    const double bottom = c.H - bottomBarH;
    for (const client::Flash& f : cl.ActiveFlashes()) {
        if (y + bannerH > bottom) {
            break;
        }
        const double age = std::chrono::duration<double>(now - f.Shown).count();
        // Full for 2.5 s, then fading linearly to nothing at 3 s.
        const double alpha = std::min(1.0, 2 * (3 - age));
        drawBanner(cl, c, f, alpha, mapW, y);
        y += bannerStep;
    }
}

namespace {

// A list too long for one column: the fewest columns (two to four) whose rows keep at least the
// smallest scale and width; then as many rows as fit, the last one counting those not shown.
void endColumns(EndLayout& l, std::size_t n, double W, double room) {
    for (l.cols = 2; l.cols <= endMaxColumns; ++l.cols) {
        const double perCol = std::ceil(static_cast<double>(n) / static_cast<double>(l.cols));
        l.k = std::min(1.0, room / (perCol * endRowStep));
        l.colW = std::min(300 * l.k, (W - 80) / static_cast<double>(l.cols) - endColumnGap);
        if (l.k >= endMinK && l.colW >= endMinColumn * l.k) {
            break;
        }
    }
    l.cols = std::min(l.cols, endMaxColumns);
    l.k = std::max(l.k, endMinK);
    l.colW = std::min(300 * l.k, (W - 80) / static_cast<double>(l.cols) - endColumnGap);
    const auto fit = static_cast<std::size_t>(std::max(0.0, room / (endRowStep * l.k)));
    l.perCol = std::min(fit, (n + l.cols - 1) / l.cols);
    const std::size_t capacity = l.perCol * l.cols;
    l.shown = n <= capacity ? n : capacity - std::min<std::size_t>(capacity, 1);
    l.pw = std::min(W - 40, static_cast<double>(l.cols) * (l.colW + endColumnGap) + 40);
}

} // namespace

EndLayout endLayout(std::size_t n, double W, double H) {
    EndLayout l;
    l.cx = W / 2;
    const double room = H - 2 * (bottomBarH + endGap) - 220; // for the rows
    if (220 + endRowStep * static_cast<double>(n) <= room + 220 || n == 0) {
        l.perCol = l.shown = n;
        l.pw = std::min(W - 40, 560.0);
    } else {
        endColumns(l, n, W, room);
    }
    l.ph = 220 + endRowStep * l.k * static_cast<double>(l.perCol);
    l.top = H / 2 - l.ph / 2;
    return l;
}

std::pair<double, double> endRowAt(const EndLayout& l, std::size_t i) {
    const std::size_t perCol = std::max<std::size_t>(1, l.perCol);
    const std::size_t col = l.cols == 1 ? 0 : i / perCol;
    const std::size_t row = l.cols == 1 ? i : i % perCol;
    const double all = static_cast<double>(l.cols) * (l.colW + endColumnGap) - endColumnGap;
    const double x = l.cx - all / 2 + static_cast<double>(col) * (l.colW + endColumnGap);
    return {x, l.top + 160 + endRowStep * l.k * static_cast<double>(row)};
}

bool onNextRound(const client::Client& cl, double x, double y, double W, double H) {
    if (!cl.Host || cl.Phase != proto::Phase::End) {
        return false;
    }
    const EndLayout l = endLayout(cl.Players.size(), W, H);
    const double half = width("Enter = další kolo", true, 24) / 2 + margin;
    const double footer = l.top + l.ph - 44;
    return std::abs(x - l.cx) <= half && y >= footer - 8 && y < footer + 40;
}

namespace {

// The panel's title and how long the round took: everybody found, or the time ran out.
void endHeading(const client::Client& cl, Canvas& c, double top) REQUIRES(cl.Mu) {
    const bool timeUp = cl.EndWhy == proto::WhyTime;
    handCenterOutlined(c, timeUp ? timeUpTitle : "Všichni se našli!", colorCream, top + 18, 48);
    centerOutlined(
        c, (timeUp ? "Kolo skončilo po " : "Celá síť je propojená za ") + clockText(cl.Elapsed),
        colorText, false, top + 76, 24);
    centerOutlined(c, "Krystaly:", colorText, true, top + 120, 24);
}

void endRows(Canvas& c, const std::vector<proto::PlayerInfo>& s, const EndLayout& l) {
    for (std::size_t i = 0; i < l.shown; ++i) {
        const auto [x, ry] = endRowAt(l, i);
        drawScoreRow(c, s[i], x, ry, l);
    }
    if (l.shown < s.size()) {
        const auto [x, ry] = endRowAt(l, l.shown);
        sayOutlined(c, "…a ještě " + std::to_string(s.size() - l.shown), colorText, false,
                    Align::Left, x + 50 * l.k, ry, 24 * l.k);
    }
}

} // namespace

void drawEnd(const View& v, Canvas& c, double W, double H) {
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    const std::vector<proto::PlayerInfo> s = cl.Scores();
    const EndLayout l = endLayout(s.size(), W, H);
    rect(c, l.cx - l.pw / 2, l.top, l.pw, l.ph, colorGreen);
    endHeading(cl, c, l.top);
    endRows(c, s, l);
    centerOutlined(c, cl.Host ? "Enter = další kolo" : "Čekáme na další kolo…", colorMint, true,
                   l.top + l.ph - 44, 24);
}

} // namespace tunelov::app
