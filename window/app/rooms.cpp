// The room list's keys, clicks and wheel: a highlight that stays on what the child chose, a list
// that scrolls to keep it in view, the way back to a lost room, and the advice of an empty list.

#include "window/app/app.h"

#include "window/screens/menu.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tunelov::app {

namespace {

// Whether the room list shows a message line (and so has two rows fewer for rooms).
bool hasMessage(const Game& g) {
    return !g.err.empty() || g.guide || g.dialing;
}

// The highlight was moved by the child: it now belongs to what it is on.
void choose(Game& g, const std::vector<proto::RoomInfo>& rooms, int row) {
    g.sel = row;
    tieSelection(g, rooms);
    g.selChosen = true;
    g.roomsTop = scrollToShow(
        roomListLayout(g.viewW, g.viewH, static_cast<int>(rooms.size()), g.roomsTop, hasMessage(g)),
        g.sel);
}

bool backOffered(const Game& g, const std::vector<proto::RoomInfo>& rooms) {
    if (!g.back || g.selChosen) {
        return false;
    }
    return g.back->typed || std::any_of(rooms.begin(), rooms.end(), [&](const proto::RoomInfo& r) {
               return r.Addr == g.back->addr;
           });
}

// Enter on the room list, or a click that means it: the chosen row's action.
void enterRoomRow(Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    if (backOffered(g, rooms)) {
        join(g, g.back->addr, g.back->token, g.back->typed, g.back->watch);
    } else if (g.sel < n) {
        const std::string& addr = rooms[static_cast<std::size_t>(g.sel)].Addr;
        join(g, addr, ownToken(g, addr));
    } else if (g.sel == n) {
        host(g);
    } else {
        g.scr = "addr";
        g.err.clear();
    }
}

void roomClicks(Game& g, const Input& in, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    const RoomListLayout lay = roomListLayout(g.viewW, g.viewH, n, g.roomsTop, hasMessage(g));
    if (in.Wheel() != 0) {
        g.roomsTop = std::clamp(lay.first - in.Wheel(), 0, std::max(0, n - lay.shown));
    }
    for (const Click& c : in.Clicks()) {
        const int row = rowAt(lay, n, c.x, c.y);
        if (row < 0 || g.dialing) {
            continue;
        }
        // A room needs a second click (the first one only shows which it is); the two action
        // rows act at once, as their texts say what they do.
        const bool act = row >= n || (row == g.sel && g.selChosen) || c.count >= 2;
        choose(g, rooms, row);
        if (act) {
            enterRoomRow(g, rooms);
            return;
        }
    }
}

void emptyListTimer(Game& g, std::size_t n) {
    if (n > 0) {
        g.emptyFrom.reset();
        g.guide = false;
        return;
    }
    const SteadyTime t = steadyNow(g);
    if (!g.emptyFrom) {
        g.emptyFrom = t;
    }
    g.guide = t - *g.emptyFrom >= std::chrono::seconds(3);
}

} // namespace

void updateRooms(Game& g, const Input& in) {
    const std::vector<proto::RoomInfo> rooms =
        g.finder ? g.finder->Rooms() : std::vector<proto::RoomInfo>{};
    const int n = static_cast<int>(rooms.size());
    emptyListTimer(g, rooms.size());
    const int before = g.sel;
    g.sel = selectedRow(g, rooms);
    tieSelection(g, rooms);
    if (g.sel != before) {
        g.roomsTop =
            scrollToShow(roomListLayout(g.viewW, g.viewH, n, g.roomsTop, hasMessage(g)), g.sel);
    }
    if (pressed(in, Key::Up)) {
        choose(g, rooms, (g.sel + n + 1) % (n + 2));
    }
    if (pressed(in, Key::Down)) {
        choose(g, rooms, (g.sel + 1) % (n + 2));
    }
    if (g.dialing) {
        return; // Esc (cancel) and the outcome are handled by Update
    }
    if (pressed(in, Key::Escape)) {
        g.scr = "name";
        return;
    }
    if (pressed(in, Key::Enter)) {
        enterRoomRow(g, rooms);
        return;
    }
    if (watchChosenRoom(g, in, rooms)) {
        return;
    }
    roomClicks(g, in, rooms);
}

int selectedRow(const Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    const int sel = std::max(0, g.sel);
    if (!g.selAddr.empty()) {
        for (int i = 0; i < n; ++i) {
            if (rooms[static_cast<std::size_t>(i)].Addr == g.selAddr) {
                return i;
            }
        }
        // The chosen room went quiet: the room that took its row, or the last one; with no room
        // left, typing the address (the way to a room the list cannot hear).
        return n > 0 ? std::min(sel, n - 1) : n + 1;
    }
    if (g.selListed >= 0 && sel >= g.selListed) {
        const int action = std::min(sel - g.selListed, 1);
        // The highlight a child finds on an empty list goes to the first room heard.
        if (action == 0 && !g.selChosen && n > 0) {
            return 0;
        }
        return n + action;
    }
    return std::min(sel, n + 1);
}

void tieSelection(Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    g.selListed = n;
    g.selAddr = g.sel < n ? rooms[static_cast<std::size_t>(g.sel)].Addr : std::string();
}

} // namespace tunelov::app
