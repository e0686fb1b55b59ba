// The screens around the game itself: the name and animal, the room list, the typed address, the
// waiting room before the first round and the leave question. Each one is laid out from the
// window's current size every frame and only reads the game record and the client's mirror.

#include "cmd/tunelov-dovu/screens/screens_menu.h"

#include "base/utf8.h"
#include "cmd/tunelov-dovu/kit/kit.h"
#include "cmd/tunelov-dovu/screens/screens.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tunelov::app {

namespace {

constexpr double animalColumn = 96;
constexpr double rowHeight = 46;
constexpr double rowStep = 52;
constexpr double rowMaxWidth = 760;
constexpr double rosterColumn = 260;
constexpr double rosterRow = 56;
constexpr double rosterTop = 350;

// Update keeps the animal in range; a frame drawn from a record built by hand must not read
// outside the table either.
std::size_t animalIndex(const Game& g) {
    return static_cast<std::size_t>(std::clamp(g.animal, 0, 7));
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
    say(c, text, colorText, chosen, Align::Left, x0 + 48, y + 8, 26);
    return y + rowStep;
}

// Columns of the lobby roster that fit the width, 1 to 4.
std::size_t rosterColumns(double W) {
    const double fit = std::clamp((W - 40) / rosterColumn, 1.0, 4.0);
    return static_cast<std::size_t>(fit);
}

// The players in `cols` columns from the top of the grid; returns the number of rows used.
std::size_t drawRoster(const client::Client& cl, Canvas& c, double W, std::size_t cols)
    REQUIRES(cl.Mu) {
    const double x0 = W / 2 - static_cast<double>(cols) * rosterColumn / 2;
    for (std::size_t i = 0; i < cl.Players.size(); ++i) {
        const proto::PlayerInfo& p = cl.Players[i];
        const double x = x0 + rosterColumn * static_cast<double>(i % cols);
        const double y = rosterTop + rosterRow * static_cast<double>(i / cols);
        const bool own = p.ID == cl.ID;
        const Color color = own ? colorMint : p.Online ? colorText : colorMuted;
        sprite(c, p.Animal, x + 10, y, 44);
        say(c, p.Name, color, own, Align::Left, x + 64, y + 8, 26);
    }
    return (cl.Players.size() + cols - 1) / cols;
}

} // namespace

std::string roomRowText(const proto::RoomInfo& room) {
    const std::string_view sep = "   ·   ";
    const std::string host = room.Addr.substr(0, room.Addr.find(':'));
    std::string out = room.Name;
    out.append(sep).append(host).append(sep);
    out.append(std::to_string(room.Players)).append(" hráčů").append(sep);
    out.append(room.Phase == "lobby" ? "čeká na start" : "hraje se");
    return out;
}

std::string scanningText() {
    // blink(p) is true while (ms / p) is even, so the two lowest bits of the whole seconds come
    // from blink(1000) and blink(2000): the dots follow the same injectable clock as the caret.
    const int dots = (blink(1000) ? 0 : 1) + (blink(2000) ? 0 : 2);
    return "Hledám místnosti v síti" + std::string(static_cast<std::size_t>(dots), '.');
}

void drawName(const Game& g, Canvas& c, double W, double H) {
    const double top = std::max(30.0, H / 2 - 300);
    drawLogo(c, top);
    const double y0 = top + 170;
    center(c, "Jak se jmenuješ?", colorText, true, y0, 28);
    field(c, ToUtf8(g.name), y0 + 50, 360);
    center(c, "Vyber si zvíře šipkami ← →", colorText, true, y0 + 150, 28);
    const double left = W / 2 - proto::Animals.size() * animalColumn / 2;
    for (std::size_t i = 0; i < proto::Animals.size(); ++i) {
        const double x = left + animalColumn * static_cast<double>(i);
        if (i == animalIndex(g)) {
            rect(c, x + 4, y0 + 196, 88, 88, colorGreen);
        }
        sprite(c, proto::Animals[i].Key, x + 14, y0 + 206, 68);
    }
    center(c, proto::Animals[animalIndex(g)].Name, colorMint, true, y0 + 300, 32);
    hint(c, "Enter = dál", H);
}

void drawRooms(Game& g, Canvas& c, double W, double H) {
    drawLogo(c, 30);
    const std::string title = ToUtf8(g.name) + " – vyber místnost";
    const double tw = width(title, true, 28);
    sprite(c, proto::Animals[animalIndex(g)].Key, W / 2 - tw / 2 - 50, 186, 40);
    center(c, title, colorText, true, 190, 28);

    double y = 260;
    const std::vector<proto::RoomInfo> rooms =
        g.finder ? g.finder->Rooms() : std::vector<proto::RoomInfo>{};
    const int n = static_cast<int>(rooms.size());
    if (n == 0) {
        center(c, scanningText(), colorMuted, false, y, 24);
        y += 60;
    }
    const double rowW = std::min(W - 40, rowMaxWidth);
    const double x0 = W / 2 - rowW / 2;
    for (int i = 0; i < n; ++i) {
        y = roomRow(c, i, g.sel, roomRowText(rooms[static_cast<std::size_t>(i)]), x0, rowW, y);
    }
    y += 20;
    y = roomRow(c, n, g.sel, "+ Založit novou místnost", x0, rowW, y);
    y = roomRow(c, n + 1, g.sel, "Napsat adresu ručně", x0, rowW, y);
    if (!g.err.empty()) {
        center(c, g.err, colorCoral, true, y + 30, 24);
    }
    hint(c, "↑ ↓ = vybrat · Enter = připojit · Esc = zpět", H);
}

void drawAddr(const Game& g, Canvas& c, double /*W*/, double H) {
    const double top = std::max(30.0, H / 2 - 250);
    drawLogo(c, top);
    const double y0 = top + 170;
    center(c, "Napiš adresu počítače, kde běží místnost:", colorText, true, y0, 28);
    field(c, ToUtf8(g.addr), y0 + 50, 420);
    center(c, "Třeba 192.168.1.10 – průvodce ji napsal na tabuli.", colorMuted, false, y0 + 130,
           24);
    if (!g.err.empty()) {
        center(c, g.err, colorCoral, true, y0 + 190, 24);
    }
    hint(c, "Enter = připojit · Esc = zpět", H);
}

void drawLobby(Game& g, Canvas& c, double W, double H) REQUIRES(g.cl->Mu) {
    if (!g.cl) {
        return;
    }
    const client::Client& cl = *g.cl;
    client::HeldAs(g.cl, cl);
    drawLogo(c, 30);
    handCenter(c, cl.Room, colorMint, 190, 38);
    center(c, "server: " + cl.Addr(), colorMuted, false, 236, 22);
    center(c, "V místnosti jsou:", colorText, true, 300, 26);
    const std::size_t rows = drawRoster(cl, c, W, rosterColumns(W));
    const double yh = rosterTop + 40 + rosterRow * static_cast<double>(rows);
    if (cl.Host) {
        center(c, "Jsi zakladatel místnosti. Až budou všichni tady, zmáčkni Enter.", colorMint,
               true, yh, 26);
    } else {
        center(c, "Čekáme, až průvodce spustí hru…", colorText, false, yh, 26);
    }
    hint(c, "Esc = odejít", H);
}

void drawAsk(const Game& g, Canvas& c, double W, double H) {
    if (!g.ask) {
        return;
    }
    rect(c, 0, H / 2 - 50, W, 100, colorCoral);
    center(c, "Opravdu odejít z místnosti?   A = ano · N = ne", colorBlack, true, H / 2 - 18, 30);
}

} // namespace tunelov::app
