// The layers over the map view: the top and bottom bars, the fading meeting banners and the
// panel that ends a round.

#include "cmd/tunelov-dovu/screens/screens_play.h"

#include "cmd/tunelov-dovu/kit/kit.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace tunelov::app {

namespace {

constexpr double bannerH = 96;
constexpr double bannerStep = 108;
constexpr double bannerTop = 76;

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

// One banner is drawn as one image so that it fades as a whole: overlapping parts (the text
// over the green) must not show through each other while it fades.
void drawBanner(const client::Client& cl, Canvas& c, const client::Flash& f, double alpha,
                double x0, double y) REQUIRES(cl.Mu) {
    const proto::PlayerInfo a = cl.Player(f.A);
    const proto::PlayerInfo b = cl.Player(f.B);
    const std::string text = a.Name + " a " + b.Name;
    const double bw = std::max(width(text, true, 26), 200.0) + 190;
    Offscreen banner(c, static_cast<int>(bw), static_cast<int>(bannerH));
    Canvas& bc = banner.canvas();
    rect(bc, 0, 0, bw, bannerH, colorGreen);
    sprite(bc, a.Animal, 14, 18, 60);
    sprite(bc, b.Animal, bw - 74, 18, 60);
    hand(bc, "Setkání!", colorCream, Align::Center, bw / 2, 8, 34);
    say(bc, text, colorText, true, Align::Center, bw / 2, 52, 26);
    banner.present(x0 - bw / 2, y, alpha);
}

void drawScoreRow(Canvas& c, const proto::PlayerInfo& p, double cx, double ry) {
    sprite(c, p.Animal, cx - 150, ry - 4, 34);
    say(c, p.Name, colorText, false, Align::Left, cx - 100, ry, 24);
    drawGem(c, cx + 100, ry + 14, 34);
    say(c, std::to_string(p.Score), colorCyan, true, Align::Right, cx + 150, ry, 24);
}

} // namespace

std::string clockText(std::int64_t seconds) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
    return buf;
}

SteadyTime playNow(const Game& g) {
    return g.opts.dial.clock ? g.opts.dial.clock() : std::chrono::steady_clock::now();
}

void drawHUD(Game& g, Canvas& c, const proto::Pos& me, double W, double H) {
    const client::Client& cl = *g.cl;
    client::HeldAs(g.cl, cl);
    rect(c, 0, 0, W, topBarH, colorPanel);
    rect(c, 0, H - bottomBarH, W, bottomBarH, colorBg);
    const proto::PlayerInfo own = cl.Player(cl.ID);
    const auto [inGroup, online] = cl.Group();

    hand(c, "Tunelov", colorMint, Align::Left, 16, 8, 34);
    disc(c, 226, 28, 22, colorText);
    sprite(c, own.Animal, 208, 10, 36);
    say(c, own.Name, colorText, true, Align::Left, 258, 14, 24);

    // Each element follows the measured one before it, so a long name pushes the rest right.
    const double gx = 258 + width(own.Name, true, 24) + 40;
    drawGem(c, gx + 12, 28, 40);
    const std::string counter = std::to_string(me.Score) + "     parta " + std::to_string(inGroup) +
                                "/" + std::to_string(online);
    say(c, counter, colorText, true, Align::Left, gx + 30, 14, 24);
    const double rx = gx + 30 + width(counter, true, 24) + 40;

    if (const client::RadarReading radar = cl.Radar(); !radar.label.empty()) {
        drawRadar(c, radar, rx);
    } else if (online > 1) {
        say(c, "všichni jsou v partě!", colorText, true, Align::Left, rx, 14, 24);
    }

    if (!cl.Log.empty()) {
        say(c, cl.Log.back(), colorMint, true, Align::Left, 16, H - 56, 22);
    }
    say(c, "šipky nebo WASD = kopej · Esc = odejít", colorMuted, false, Align::Left, 16, H - 28,
        18);
}

void drawFlashes(Game& g, Canvas& c, double mapW) {
    client::Client& cl = *g.cl;
    client::HeldAs(g.cl, cl);
    const SteadyTime now = playNow(g);
    double y = bannerTop;
    for (const client::Flash& f : cl.ActiveFlashes()) {
        const double age = std::chrono::duration<double>(now - f.Shown).count();
        // Full for 2.5 s, then fading linearly to nothing at 3 s.
        const double alpha = std::min(1.0, 2 * (3 - age));
        drawBanner(cl, c, f, alpha, mapW / 2, y);
        y += bannerStep;
    }
}

void drawEnd(Game& g, Canvas& c, double W, double H) {
    const client::Client& cl = *g.cl;
    client::HeldAs(g.cl, cl);
    const std::vector<proto::PlayerInfo> s = cl.Scores();
    const double ph = 220 + 40 * static_cast<double>(s.size());
    const double pw = std::min(W - 40, 560.0);
    const double top = H / 2 - ph / 2;
    const double cx = W / 2;

    rect(c, cx - pw / 2, top, pw, ph, colorGreen);
    handCenter(c, "Všichni se našli!", colorCream, top + 18, 48);
    center(c, "Celá síť je propojená za " + clockText(cl.Elapsed), colorText, false, top + 76, 24);
    center(c, "Krystaly:", colorText, true, top + 120, 24);
    double ry = top + 160;
    for (const proto::PlayerInfo& p : s) {
        drawScoreRow(c, p, cx, ry);
        ry += 40;
    }
    center(c, cl.Host ? "Enter = další kolo" : "Čekáme na další kolo…", colorMint, true,
           top + ph - 44, 24);
}

} // namespace tunelov::app
