// The screens around the game itself: the name and animal, the room list, the typed address, the
// waiting room before the first round and the leave question. Each one is laid out from the
// window's current size every frame and only reads the game record and the client's mirror.

#include "window/screens/menu.h"

#include "base/utf8.h"
#include "base/version.h"
#include "window/kit/czech.h"
#include "window/kit/kit.h"
#include "window/screens/screens.h"
#include "window/screens/teacher.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tunelov::app {

namespace {

constexpr double animalColumn = 96;
constexpr double rowHeight = 46;
constexpr double rowStep = 52;
constexpr double rosterTop = 350;

// Update keeps the animal in range; a frame drawn from a record built by hand must not read
// outside the table either.
std::size_t animalIndex(const View& v) {
    return static_cast<std::size_t>(std::clamp(v.animal, 0, 7));
}

void hint(Canvas& c, std::string_view text, double H) {
    center(c, text, colorMuted, false, H - 50, 22);
}

// Andika has no "▶", so the marker is a triangle where the glyph would sit.
void selectionMarker(Canvas& c, double x0, double y) {
    const std::array<float, 6> xy{
        static_cast<float>(x0 + 14), static_cast<float>(y + 12),  static_cast<float>(x0 + 34),
        static_cast<float>(y + 23),  static_cast<float>(x0 + 14), static_cast<float>(y + 34),
    };
    fillPoly(c, colorText, xy);
}

// One row of the room list; returns the top of the next row.
double roomRow(Canvas& c, int i, int sel, std::string_view text, double x0, double rowW, double y) {
    const bool chosen = i == sel;
    if (chosen) {
        rect(c, x0, y, rowW, rowHeight, colorGreen);
        selectionMarker(c, x0, y);
    }
    // Cut to the bar. trimTo measures neither the "…" it adds nor the bold face, which is a
    // little wider than the regular one.
    const double room = (rowW - 60 - width("…", false, 26)) * (chosen ? 0.93 : 1.0);
    say(c, width(text, chosen, 26) > rowW - 60 ? trimTo(text, room, 26) : std::string(text),
        colorText, chosen, Align::Left, x0 + 48, y + 8, 26);
    return y + rowStep;
}

// A small triangle that says rows are hidden above (up) or below.
void scrollCue(Canvas& c, double x, double y, bool up) {
    const float l = static_cast<float>(x - 9);
    const float r = static_cast<float>(x + 9);
    const float m = static_cast<float>(x);
    const float t = static_cast<float>(y);
    const float b = static_cast<float>(y + 10);
    const std::array<float, 6> xy =
        up ? std::array<float, 6>{m, t, r, b, l, b} : std::array<float, 6>{l, t, r, t, m, b};
    fillPoly(c, colorMuted, xy);
}

// A message and the line under it that says what to do next, which is left out where it would
// run into the bottom hint of a short window.
void message(Canvas& c, std::string_view text, Color color, std::string_view next, double y,
             double H) {
    center(c, text, color, true, y, 24);
    if (!next.empty() && y + 44 + 30 <= H - 50) {
        center(c, next, colorCream, false, y + 44, 22);
    }
}

std::string connectingText(const View& v) {
    return "Připojuji se na adresu " + *v.dialing + "…";
}

} // namespace

namespace {

// The top left of cell i of the roster grid.
std::pair<double, double> rosterCell(const RosterLayout& lay, std::size_t i) {
    return {lay.x0 + lay.colW * static_cast<double>(i % lay.cols),
            rosterTop + lay.step * static_cast<double>(i / lay.cols)};
}

// One player's animal and name in a cell scaled by k; the own name is bold and mint, those gone
// offline muted, and a name too long for the column is cut.
void rosterEntry(const client::Client& cl, Canvas& c, const RosterLayout& lay, std::size_t i)
    REQUIRES(cl.Mu) {
    const double k = lay.step / 56;
    const double size = std::max(14.0, 26 * k);
    const double nameRoom = lay.colW - 64 * k - 12;
    const proto::PlayerInfo& p = cl.Players[i];
    const auto [x, y] = rosterCell(lay, i);
    const bool own = p.ID == cl.ID;
    const Color color = own ? colorMint : p.Online ? colorText : colorMuted;
    sprite(c, p.Animal, x + 10 * k, y, 44 * k);
    const double room = (nameRoom - width("…", false, size)) * (own ? 0.93 : 1.0);
    say(c, width(p.Name, own, size) > nameRoom ? trimTo(p.Name, room, size) : p.Name, color, own,
        Align::Left, x + 64 * k, y + 8 * k, size);
}

} // namespace

// The players as the layout places them; a class larger than the window shows as many as fit
// and counts the rest in the last cell.
void drawRoster(const client::Client& cl, Canvas& c, const RosterLayout& lay) {
    const std::size_t n = cl.Players.size();
    const std::size_t names = n > lay.shown ? lay.shown - 1 : lay.shown;
    for (std::size_t i = 0; i < names; ++i) {
        rosterEntry(cl, c, lay, i);
    }
    if (names < n) {
        const double k = lay.step / 56;
        const auto [x, y] = rosterCell(lay, names);
        say(c, "+ " + playerCount(static_cast<std::int64_t>(n - names)), colorMuted, false,
            Align::Left, x + 10 * k, y + 8 * k, std::max(14.0, 26 * k));
    }
}

void drawName(const View& v, Canvas& c, double W, double H) {
    const double top = std::max(30.0, H / 2 - 300);
    drawLogo(c, top);
    const double y0 = top + 170;
    center(c, "Jak se jmenuješ?", colorText, true, y0, 28);
    field(c, ToUtf8(v.name), y0 + 50, 360);
    center(c, "Vyber si zvíře šipkami ← →", colorText, true, y0 + 150, 28);
    const double left = W / 2 - proto::Animals.size() * animalColumn / 2;
    for (std::size_t i = 0; i < proto::Animals.size(); ++i) {
        const double x = left + animalColumn * static_cast<double>(i);
        if (i == animalIndex(v)) {
            rect(c, x + 4, y0 + 196, 88, 88, colorGreen);
        }
        sprite(c, proto::Animals[i].Key, x + 14, y0 + 206, 68);
    }
    center(c, proto::Animals[animalIndex(v)].Name, colorMint, true, y0 + 300, 32);
    hint(c, "Enter = dál", H);
    say(c, "verze " + std::string(Version), colorMuted, false, Align::Right, W - 12, H - 26, 16);
}

namespace {

// The child's animal and name over the list.
void roomsTitle(const View& v, Canvas& c, double W) {
    drawLogo(c, 30);
    const std::string title = ToUtf8(v.name) + " – vyber místnost";
    const double tw = width(title, true, 28);
    sprite(c, proto::Animals[animalIndex(v)].Key, W / 2 - tw / 2 - 50, 186, 40);
    center(c, title, colorText, true, 190, 28);
}

// The rooms that fit, with cues where the list goes on above or below, then the two actions.
void roomRows(const View& v, Canvas& c, const RoomListLayout& lay, double W) {
    const int n = static_cast<int>(v.rooms.size());
    if (n == 0) {
        center(c, scanningText(), colorMuted, false, 260, 24);
    }
    double y = lay.roomsY;
    for (int i = lay.first; i < lay.first + lay.shown; ++i) {
        const ListedRoom& r = v.rooms[static_cast<std::size_t>(i)];
        y = roomRow(c, i, v.sel, roomRowText(r.info, r.own), lay.x0, lay.rowW, y);
    }
    if (lay.above) {
        scrollCue(c, W / 2, lay.roomsY - 18, true);
    }
    if (lay.below) {
        scrollCue(c, W / 2, y - 3, false);
    }
    y = lay.actionsY;
    y = roomRow(c, n, v.sel, "+ Založit novou místnost", lay.x0, lay.rowW, y);
    roomRow(c, n + 1, v.sel, "Napsat adresu ručně", lay.x0, lay.rowW, y);
}

bool hasRoomsMessage(const View& v) {
    return !v.err.empty() || v.guide || v.dialing || v.rejoin;
}

// Under the rows: a dial going on, else the error with what to do next, else the guide's words
// while no room answers. Enter rejoins when the highlight is on the lost room.
void roomsMessage(const View& v, Canvas& c, double y, double H) {
    const int n = static_cast<int>(v.rooms.size());
    const bool wayBack = v.back && v.sel >= 0 && v.sel < n &&
                         v.rooms[static_cast<std::size_t>(v.sel)].info.Addr == *v.back;
    if (v.rejoin) {
        message(c, "Připojuji se znovu…", colorMint, "Esc = zrušit", y, H);
    } else if (v.dialing) {
        message(c, connectingText(v), colorMint, "Esc = zrušit", y, H);
    } else if (!v.err.empty()) {
        message(c, v.err, colorCoral, nextStep(v.err, wayBack, !v.back || v.backClosed), y, H);
    } else if (v.guide && n == 0) {
        message(c, guideText, colorCream, guideStep, y, H);
    }
}

} // namespace

void drawRooms(const View& v, Canvas& c, double W, double H) {
    roomsTitle(v, c, W);
    const int n = static_cast<int>(v.rooms.size());
    const RoomListLayout lay = roomListLayout(W, H, n, v.roomsTop, hasRoomsMessage(v));
    roomRows(v, c, lay, W);
    roomsMessage(v, c, lay.messageY, H);
    hint(c,
         v.watch ? "↑ ↓ = vybrat · Enter = dívat se · Esc = zpět · M = zvuk"
                 : "↑ ↓ = vybrat · Enter = připojit · Esc = zpět · M = zvuk",
         H);
    drawWatchKey(v, c, H, v.sel, n);
}

void drawAddr(const View& v, Canvas& c, double /*W*/, double H) {
    const double top = std::max(30.0, H / 2 - 250);
    drawLogo(c, top);
    const double y0 = top + 170;
    center(c, "Napiš adresu počítače, kde běží místnost:", colorText, true, y0, 28);
    field(c, ToUtf8(v.addr), y0 + 50, 420);
    center(c, "Třeba 192.168.1.10 – průvodce ji napsal na tabuli.", colorMuted, false, y0 + 130,
           24);
    if (v.dialing) {
        message(c, connectingText(v), colorMint, "Esc = zrušit", y0 + 190, H);
    } else if (!v.err.empty()) {
        message(c, v.err, colorCoral, nextStep(v.err), y0 + 190, H);
    }
    hint(c, "Enter = připojit · Esc = zpět", H);
}

namespace {

void lobby(const client::Client& cl, const std::vector<std::string>& lan, Canvas& c, double W,
           double H) REQUIRES(cl.Mu) {
    drawLogo(c, 30);
    handCenter(c, cl.Room, colorMint, 190, 38);
    center(c, "server: " + cl.Addr(), colorMuted, false, 236, 22);
    center(c, "V místnosti jsou:", colorText, true, 300, 26);
    const RosterLayout lay = rosterLayout(W, H, cl.Players.size(), cl.Host);
    drawRoster(cl, c, lay);
    if (cl.Host) {
        center(c, "Jsi zakladatel místnosti. Až budou všichni tady, zmáčkni Enter.", colorMint,
               true, lay.hintY, 26);
        // Large enough to read across a classroom, under everything the room shows.
        center(c, founderAddressText(lan), colorGold, true, lay.hintY + 44, 32);
    } else {
        center(c, "Čekáme, až průvodce spustí hru…", colorText, false, lay.hintY, 26);
    }
    hint(c, "Esc = odejít · M = zvuk", H);
    drawLobbyTeacher(cl, c);
}

} // namespace

void drawLobby(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu) {
    if (!v.cl) {
        return;
    }
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    lobby(cl, v.lan, c, W, H);
}

void drawAsk(const View& v, Canvas& c, double W, double H) {
    if (!v.ask) {
        return;
    }
    rect(c, 0, H / 2 - 50, W, 100, colorCoral);
    center(c, "Opravdu odejít z místnosti?   A = ano · N = ne", colorBlack, true, H / 2 - 18, 30);
}

} // namespace tunelov::app
