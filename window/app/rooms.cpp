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

bool onWayBack(const Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const auto row = static_cast<std::size_t>(g.sel);
    return g.back && g.sel >= 0 && row < rooms.size() && rooms[row].Addr == g.back->addr;
}

// Choosing anything but the way back gives it up.
void forgetWayBack(Game& g) {
    g.back.reset();
    g.rejoin = false;
    g.lostAt.reset();
}

// Enter on the room list, or a click that means it: the chosen row's action.
void enterRoomRow(Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    if (onWayBack(g, rooms)) {
        join(g, g.back->addr, g.back->token, g.back->typed, {}, g.back->watch);
        return;
    }
    forgetWayBack(g);
    if (g.sel < n) {
        const std::string& addr = rooms[static_cast<std::size_t>(g.sel)].Addr;
        join(g, addr, ownToken(g, addr));
    } else if (g.sel == n) {
        host(g);
    } else {
        g.scr = Page::Addr;
        g.err.clear();
    }
}

// A child digging when the connection broke goes on pressing arrows for a moment: those
// presses do not move the highlight off the way back.
bool stillDigging(const Game& g) {
    return g.lostAt && steadyNow(g) - *g.lostAt < DigGrace;
}

// The row a click is on, when it acts on it: a room needs a second click (the first one only shows
// which it is); the two action rows act at once, as their texts say what they do.
bool clickActs(const Game& g, int row, int n, const Click& c) {
    return row >= n || (row == g.sel && g.selChosen) || c.count >= 2;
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
        const bool act = clickActs(g, row, n, c);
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

std::vector<proto::RoomInfo> listedRooms(const Game& g) {
    std::vector<proto::RoomInfo> rooms =
        g.finder ? g.finder->Rooms() : std::vector<proto::RoomInfo>{};
    const bool heard = g.back && std::any_of(rooms.begin(), rooms.end(),
                                             [&](const auto& r) { return r.Addr == g.back->addr; });
    if (g.back && !heard) {
        proto::RoomInfo r;
        r.Name = g.backRoom;
        r.Players = g.backPlayers;
        r.Phase = proto::Phase::Game;
        r.Addr = g.back->addr;
        rooms.insert(rooms.begin(), std::move(r));
    }
    return rooms;
}

void lost(Game& g, std::optional<WayBack> way, std::string room, std::int64_t players) {
    g.back = std::move(way);
    g.backRoom = std::move(room);
    g.backPlayers = players;
    g.backClosed = false;
    g.lostAt = steadyNow(g);
    g.rejoin = g.back.has_value();
    g.rejoinNext = g.lostAt;
    if (g.back) {
        // The way back: the highlight waits on the lost room's row, and Enter (or the window by
        // itself) dials it with the same token, so the room gives the child their place back.
        g.selAddr = g.back->addr;
        g.selListed = 0;
        g.selChosen = false;
    }
}

namespace {

// The finder hearing the lost room again is the surest sign that the link is back.
bool heardAgain(const Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const std::vector<proto::RoomInfo> heardNow =
        g.finder ? g.finder->Rooms() : std::vector<proto::RoomInfo>{};
    return std::any_of(heardNow.begin(), heardNow.end(),
                       [&](const auto& r) { return r.Addr == g.back->addr; }) &&
           rooms.size() == heardNow.size();
}

// The next dial to the lost room, or to its heir in turn. The founder's token only ever goes to
// its own room (a founder following its heir).
void dialBack(Game& g, SteadyTime now) {
    g.rejoinNext = now + RejoinEvery;
    const std::string addr = rejoinAddress(g);
    join(g, addr, isOwnRoom(g, addr) ? g.token : g.back->token, g.back->typed,
         addr == g.back->addr ? RejoinDial : StillThereDial, g.back->watch);
}

} // namespace

bool updateRejoin(Game& g, const Input& in, const std::vector<proto::RoomInfo>& rooms) {
    if (!g.rejoin || !g.back || !g.lostAt) {
        g.rejoin = false;
        return false;
    }
    if (pressed(in, Key::Escape)) {
        g.rejoin = false;
        cancelJoin(g);
        return true;
    }
    const SteadyTime now = steadyNow(g);
    if (now - *g.lostAt >= RejoinFor) {
        g.rejoin = false;
        return false;
    }
    const bool heard = heardAgain(g, rooms);
    if (!g.dialing && (heard || !g.rejoinNext || now >= *g.rejoinNext)) {
        dialBack(g, now);
    }
    return false;
}

namespace {

// The highlight follows what it was on as rooms come and go; the list scrolls to keep it in view.
void keepSelection(Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const int before = g.sel;
    g.sel = selectedRow(g, rooms);
    tieSelection(g, rooms);
    if (g.sel != before) {
        g.roomsTop = scrollToShow(roomListLayout(g.viewW, g.viewH, static_cast<int>(rooms.size()),
                                                 g.roomsTop, hasMessage(g)),
                                  g.sel);
    }
}

// The arrows move the highlight round the rooms and the two action rows.
void moveSelection(Game& g, const Input& in, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    if (pressed(in, Key::Up) && !stillDigging(g)) {
        choose(g, rooms, (g.sel + n + 1) % (n + 2));
    }
    if (pressed(in, Key::Down) && !stillDigging(g)) {
        choose(g, rooms, (g.sel + 1) % (n + 2));
    }
}

// Esc, Enter, the observer's key and the clicks; none while a dial is in progress, whose Esc
// (cancel) and outcome Update handles.
void roomKeys(Game& g, const Input& in, const std::vector<proto::RoomInfo>& rooms) {
    if (g.dialing) {
        return;
    }
    if (pressed(in, Key::Escape)) {
        g.scr = Page::Name;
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

} // namespace

void updateRooms(Game& g, const Input& in) {
    const std::vector<proto::RoomInfo> rooms = listedRooms(g);
    if (updateRejoin(g, in, rooms)) {
        return;
    }
    emptyListTimer(g, rooms.size());
    keepSelection(g, rooms);
    moveSelection(g, in, rooms);
    roomKeys(g, in, rooms);
}

namespace {

// The row of the chosen room; when it went quiet, the room that took its row, or the last one;
// with no room left, typing the address (the way to a room the list cannot hear).
int rowOfChosenRoom(const Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    for (int i = 0; i < n; ++i) {
        if (rooms[static_cast<std::size_t>(i)].Addr == g.selAddr) {
            return i;
        }
    }
    return n > 0 ? std::min(std::max(0, g.sel), n - 1) : n + 1;
}

} // namespace

int selectedRow(const Game& g, const std::vector<proto::RoomInfo>& rooms) {
    const int n = static_cast<int>(rooms.size());
    const int sel = std::max(0, g.sel);
    if (!g.selAddr.empty()) {
        return rowOfChosenRoom(g, rooms);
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
