// Where the menu screens put things for a window of a given size, shared by the drawers and by
// the clicks Update matches against them, and the short texts that go with the messages.

#include "window/screens/menu.h"

#include "window/kit/czech.h"
#include "window/kit/kit.h"

#include <algorithm>
#include <cmath>

namespace tunelov::app {

namespace {

constexpr double rowStep = 52;
constexpr double rowHeight = 46;
constexpr double rowMaxWidth = 760;
// The room list keeps this much above the bottom hint free.
constexpr double bottomGap = 56;
// A message line and its next step, with the gap above them.
constexpr double messageSpace = 30 + 44 + 30;

constexpr double rosterColumn = 260;
constexpr double rosterStep = 56;
constexpr double rosterMinColumn = 160;
constexpr double rosterMinStep = 30;
constexpr double rosterGridTop = 350;

constexpr std::string_view askText = "Opravdu odejít z místnosti?   A = ano · N = ne";

} // namespace

std::string roomRowText(const proto::RoomInfo& room, bool own) {
    const std::string_view sep = "   ·   ";
    const std::string host = room.Addr.substr(0, room.Addr.find(':'));
    std::string out = room.Name;
    if (own) {
        out += " (tvoje místnost)";
    }
    out.append(sep).append(host).append(sep);
    out.append(playerCount(room.Players)).append(sep);
    out.append(room.Phase == proto::Phase::Lobby ? "čeká na start" : "hraje se");
    return out;
}

std::string scanningText() {
    // blink(p) is true while (ms / p) is even, so the two lowest bits of the whole seconds come
    // from blink(1000) and blink(2000): the dots follow the same injectable clock as the caret.
    const int dots = (blink(1000) ? 0 : 1) + (blink(2000) ? 0 : 2);
    return "Hledám místnosti v síti" + std::string(static_cast<std::size_t>(dots), '.');
}

std::string nextStep(std::string_view message, bool wayBack, bool closed) {
    if (message.starts_with("Na adresu ")) {
        return "Zkontroluj s průvodcem, jestli máš číslo dobře.";
    }
    if (message == "Spojení se serverem se přerušilo.") {
        // Only a refused dial (or no way back at all) tells that the room has closed; a silent
        // one may be the Wi-Fi.
        if (closed) {
            return "Místnost se zavřela. Vyber jinou místnost, nebo založ novou.";
        }
        return wayBack ? "Zmáčkni Enter a vrátíš se zpátky do místnosti." : "";
    }
    if (message.starts_with("Místnost nejde založit")) {
        return "Vyber místnost ze seznamu, nebo se zeptej průvodce.";
    }
    return "";
}

std::string founderAddressText(const std::vector<std::string>& addrs) {
    if (addrs.empty()) {
        return "Kamarádi se nepřipojí: počítač není připojený k síti.";
    }
    std::string out = "Kamarádi se připojí na adrese ";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        out += (i ? " nebo " : "") + addrs[i];
    }
    return out;
}

RoomListLayout roomListLayout(double W, double H, int n, int top, bool message) {
    RoomListLayout lay;
    lay.n = std::max(0, n);
    lay.rowW = std::min(W - 40, rowMaxWidth);
    lay.x0 = W / 2 - lay.rowW / 2;
    lay.roomsY = lay.n == 0 ? 320 : 260;
    const double room =
        H - bottomGap - (message ? messageSpace : 0) - lay.roomsY - 20 - 2 * rowStep;
    const int fit = static_cast<int>(std::floor(std::max(0.0, room) / rowStep));
    lay.shown = fit >= lay.n ? lay.n : std::clamp(fit, 1, lay.n);
    lay.first = std::clamp(top, 0, lay.n - lay.shown);
    lay.above = lay.first > 0;
    lay.below = lay.first + lay.shown < lay.n;
    lay.actionsY = lay.roomsY + rowStep * lay.shown + 20;
    lay.messageY = lay.actionsY + 2 * rowStep + 30;
    return lay;
}

int scrollToShow(const RoomListLayout& lay, int sel) {
    if (sel < 0 || sel >= lay.n) {
        return lay.first;
    }
    if (sel < lay.first) {
        return sel;
    }
    if (sel >= lay.first + lay.shown) {
        return sel - lay.shown + 1;
    }
    return lay.first;
}

int rowAt(const RoomListLayout& lay, int n, double x, double y) {
    if (x < lay.x0 || x >= lay.x0 + lay.rowW) {
        return -1;
    }
    const auto inRow = [y](double top) { return y >= top && y < top + rowHeight; };
    for (int i = 0; i < lay.shown; ++i) {
        if (inRow(lay.roomsY + rowStep * i)) {
            return lay.first + i;
        }
    }
    if (inRow(lay.actionsY)) {
        return n;
    }
    return inRow(lay.actionsY + rowStep) ? n + 1 : -1;
}

int animalAt(double W, double H, double x, double y) {
    const double y0 = std::max(30.0, H / 2 - 300) + 170;
    const double left = W / 2 - 384;
    if (y < y0 + 190 || y >= y0 + 290 || x < left || x >= left + 8 * 96) {
        return -1;
    }
    return static_cast<int>((x - left) / 96);
}

int askAnswerAt(double W, double H, double x, double y) {
    if (y < H / 2 - 50 || y >= H / 2 + 50) {
        return 0;
    }
    const double tw = width(askText, true, 30);
    if (tw <= 0) {
        return x < W / 2 ? 1 : -1; // no fonts to measure with: the two halves
    }
    const double start = W / 2 - tw / 2;
    const double yesFrom = start + width("Opravdu odejít z místnosti?   ", true, 30);
    const double dot = start + width("Opravdu odejít z místnosti?   A = ano ", true, 30);
    const double slack = 30; // a child's click need not hit the letters
    if (x >= yesFrom - slack && x < dot) {
        return 1;
    }
    return x >= dot && x < start + tw + slack ? -1 : 0;
}

namespace {

std::size_t rowsFor(std::size_t n, std::size_t cols) {
    return (n + cols - 1) / cols;
}

// The fewest columns beyond baseCols whose rows still get the smallest step in room; the most
// that fit the window when none does.
std::size_t crowdedColumns(double W, std::size_t n, std::size_t baseCols, double room) {
    const auto maxCols =
        std::max(baseCols, static_cast<std::size_t>(std::max(1.0, (W - 40) / rosterMinColumn)));
    for (std::size_t c = baseCols + 1; c <= maxCols; ++c) {
        if (room / static_cast<double>(rowsFor(n, c)) >= rosterMinStep) {
            return c;
        }
    }
    return maxCols;
}

// A class too large for the fixed grid: more, narrower columns and a smaller step, and as many
// entries as the rows that fit hold.
void crowdRoster(RosterLayout& lay, double W, std::size_t n, std::size_t baseCols, double room) {
    lay.cols = crowdedColumns(W, n, baseCols, room);
    lay.colW = lay.cols == baseCols ? rosterColumn : (W - 40) / static_cast<double>(lay.cols);
    const std::size_t fitRows =
        std::max<std::size_t>(1, static_cast<std::size_t>(room / rosterMinStep));
    const std::size_t rows = std::min(rowsFor(n, lay.cols), fitRows);
    lay.step = std::min(rosterStep, room / static_cast<double>(std::max<std::size_t>(1, rows)));
    lay.shown = std::min(n, rows * lay.cols);
}

} // namespace

RosterLayout rosterLayout(double W, double H, std::size_t n, bool founder) {
    RosterLayout lay;
    const auto baseCols = static_cast<std::size_t>(std::clamp((W - 40) / rosterColumn, 1.0, 4.0));
    // Under the grid: the waiting or founder's line (and the founder's address line), then the
    // bottom hint at H − 50.
    const double tail = founder ? 96 : 40;
    const double room = std::max(rosterMinStep, H - bottomGap - tail - rosterGridTop - 40);
    lay.cols = baseCols;
    lay.shown = n;
    if (static_cast<double>(rowsFor(n, baseCols)) * rosterStep > room) {
        crowdRoster(lay, W, n, baseCols, room);
    }
    const std::size_t rows = rowsFor(n, lay.cols);
    lay.rows = rows > 0 ? std::min(rows, (lay.shown + lay.cols - 1) / lay.cols) : 0;
    lay.x0 = W / 2 - static_cast<double>(lay.cols) * lay.colW / 2;
    lay.hintY = rosterGridTop + 40 + lay.step * static_cast<double>(lay.rows);
    return lay;
}

} // namespace tunelov::app
