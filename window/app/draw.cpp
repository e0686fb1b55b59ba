#include "window/app/app.h"

#include "window/kit/kit.h"
#include "window/screens/screens.h"
#include "window/screens/teacher.h"

#include <mutex>

namespace tunelov::app {

namespace {

// The room list as drawn: one list a frame, since the finder copies its table for every call.
void listRooms(Game& g, View& v) {
    const std::vector<proto::RoomInfo> rooms = listedRooms(g);
    v.sel = selectedRow(g, rooms);
    v.rooms.reserve(rooms.size());
    for (const proto::RoomInfo& r : rooms) {
        v.rooms.push_back(ListedRoom{r, isOwnRoom(g, r.Addr)});
    }
}

// The room as the client mirrors it, drawn under Mu so the frame shows one consistent state.
void drawRoom(const View& v, Canvas& c, double W, double H) {
    const std::lock_guard lock(v.cl->Mu);
    const bool lobby = v.cl->Phase == proto::Phase::Lobby || v.cl->W == 0;
    if (lobby) {
        rect(c, 0, 0, W, H, colorBg);
    }
    if (v.cl->Watching) {
        if (lobby) {
            drawWatchLobby(v, c, W, H);
        } else {
            drawWatch(v, c, W, H);
        }
    } else if (lobby) {
        drawLobby(v, c, W, H);
    } else {
        drawGame(v, c, W, H);
    }
    drawPause(v, c, W, H);
    drawTeacher(v, c, W, H);
}

// The current page's drawer over the background.
void drawPage(const View& v, Canvas& c, double W, double H) {
    // A round's map view paints its own background, only where the map does not reach.
    if (v.scr != Page::Play || !v.cl) {
        rect(c, 0, 0, W, H, colorBg);
    }
    if (v.scr == Page::Name) {
        drawName(v, c, W, H);
    } else if (v.scr == Page::Rooms) {
        drawRooms(v, c, W, H);
    } else if (v.scr == Page::Addr) {
        drawAddr(v, c, W, H);
    } else if (v.scr == Page::Play && v.cl) {
        drawRoom(v, c, W, H);
        drawAsk(v, c, W, H);
    }
}

} // namespace

namespace {

// What was typed, the message line and the questions over the screen.
void menuView(const Game& g, View& v) {
    v.scr = g.scr;
    v.name = g.name;
    v.animal = g.animal;
    v.addr = g.addr;
    v.err = g.err;
    v.ask = g.ask;
    v.question = g.askClose ? closeText(g) : g.askEnd ? endQuestion : "";
}

// The room list and the dials it starts.
void roomsView(Game& g, View& v) {
    if (g.scr == Page::Rooms) {
        listRooms(g, v);
    }
    v.roomsTop = g.roomsTop;
    v.guide = g.guide;
    if (g.dialing) {
        v.dialing = g.dialing->addr;
    }
    v.rejoin = g.rejoin;
    if (g.back) {
        v.back = g.back->addr;
    }
    v.backClosed = g.backClosed;
    v.watch = g.watch;
}

void roomView(Game& g, View& v) {
    v.cl = g.cl.get();
    v.interp = &g.interp;
    v.teacher = g.teacher;
    v.lan = g.lan;
    v.inOwnRoom = g.joined && isOwnRoom(g, g.joined->addr);
    v.clock = g.opts.dial.clock;
}

} // namespace

View viewOf(Game& g) {
    View v;
    menuView(g, v);
    roomsView(g, v);
    roomView(g, v);
    return v;
}

void Draw(Game& g, Canvas& c) {
    const View v = viewOf(g);
    c = FitFrame(c, screenNeed(v, c.W)); // the display loop maps clicks through c's scale
    const double W = c.W;
    const double H = c.H;
    // Clicks of the next ticks are matched against the layout of this size.
    g.viewW = W;
    g.viewH = H;
    g.frameW = W;
    g.frameH = H;
    drawPage(v, c, W, H);
    drawQuestions(v, c, W, H);
    drawSoundMark(g, c, W, H);
}

} // namespace tunelov::app
