#include "window/app/app.h"

#include "window/kit/kit.h"
#include "window/screens/screens.h"
#include "window/screens/teacher.h"

#include <mutex>

namespace tunelov::app {

namespace {

// The room as the client mirrors it, drawn under Mu so the frame shows one consistent state.
void drawRoom(Game& g, Canvas& c, double W, double H) {
    const std::lock_guard lock(g.cl->Mu);
    const bool lobby = g.cl->Phase == proto::Phase::Lobby || g.cl->W == 0;
    if (lobby) {
        rect(c, 0, 0, W, H, colorBg);
    }
    if (g.cl->Watching) {
        if (lobby) {
            drawWatchLobby(g, c, W, H);
        } else {
            drawWatch(g, c, W, H);
        }
    } else if (lobby) {
        drawLobby(g, c, W, H);
    } else {
        drawGame(g, c, W, H);
    }
    drawPause(g, c, W, H);
    drawTeacher(g, c, W, H);
}

} // namespace

void Draw(Game& g, Canvas& c) {
    c = FitFrame(c, screenNeed(g, c.W)); // the display loop maps clicks through c's scale
    const double W = c.W;
    const double H = c.H;
    // Clicks of the next ticks are matched against the layout of this size.
    g.viewW = W;
    g.viewH = H;
    g.frameW = W;
    g.frameH = H;
    // A round's map view paints its own background, only where the map does not reach.
    if (g.scr != Page::Play || !g.cl) {
        rect(c, 0, 0, W, H, colorBg);
    }
    if (g.scr == Page::Name) {
        drawName(g, c, W, H);
    } else if (g.scr == Page::Rooms) {
        drawRooms(g, c, W, H);
    } else if (g.scr == Page::Addr) {
        drawAddr(g, c, W, H);
    } else if (g.scr == Page::Play && g.cl) {
        drawRoom(g, c, W, H);
        drawAsk(g, c, W, H);
    }
    drawQuestions(g, c, W, H);
    drawSoundMark(g, c, W, H);
}

} // namespace tunelov::app
