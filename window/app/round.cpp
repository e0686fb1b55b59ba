// The founder stays in control of the room: ending a round that nobody else can end (the others
// left, or a child is stuck), and a yes/no question before the founder's window closes the room
// for everybody in it. Both questions look and answer like the leave question: A, Y or Enter (or
// a click on "A = ano") is yes, N or Escape (or "N = ne") is no.

#include "window/app/app.h"

#include "window/screens/play.h"
#include "window/screens/screens.h"

#include <mutex>

namespace tunelov::app {

namespace {

// 1 yes, -1 no, 0 not answered in this tick.
int answer(const Input& in, std::string_view question, double W, double H) {
    if (pressed(in, Key::LetterA) || pressed(in, Key::LetterY) || pressed(in, Key::Enter)) {
        return 1;
    }
    if (pressed(in, Key::LetterN) || pressed(in, Key::Escape)) {
        return -1;
    }
    for (const Click& c : in.Clicks()) {
        if (const int a = answerAt(question, W, H, c.x, c.y); a != 0) {
            return a;
        }
    }
    return 0;
}

// The size of the frame last drawn, which the clicks of this tick refer to.
std::pair<double, double> frameSize(const Game& g) {
    return {g.frameW, g.frameH};
}

void endRound(Game& g) {
    if (g.opts.end) {
        g.opts.end(*g.cl);
    } else {
        g.cl->End();
    }
}

void startRound(Game& g) {
    if (g.opts.start) {
        g.opts.start(*g.cl);
    } else {
        g.cl->Start();
    }
}

// Players in this program's own room other than this program's own player.
std::size_t othersInOwnRoom(Game& g) {
    if (!g.srv) {
        return 0;
    }
    std::size_t online = g.srv->Status().second.size();
    if (g.scr == Page::Play && g.cl) {
        const std::lock_guard lock(g.cl->Mu);
        // Only the founder's token makes a client the host, so Host means the own room.
        if (g.cl->Host && online > 0) {
            --online;
        }
    }
    return online;
}

// The room of this window names an heir that can take it over.
bool heirNamed(Game& g) {
    if (!g.cl || !g.srv) {
        return false;
    }
    const std::lock_guard lock(g.cl->Mu);
    return g.cl->HeirID != 0 && g.cl->HeirGen == g.cl->Gen + 1 && !g.cl->Bye;
}

} // namespace

std::string_view closeText(const Game& g) {
    return g.askHand ? handQuestion : closeQuestion;
}

void endForEveryone(Game& g) {
    if (g.srv) {
        g.srv->Farewell(FarewellWait);
    }
}

bool WindowClose(Game& g) {
    if (g.askClose || othersInOwnRoom(g) == 0) {
        return true; // a second click on the close button does not ask again
    }
    g.askClose = true;
    g.askHand = heirNamed(g);
    g.askEnd = false;
    g.ask = false;
    return false;
}

bool updateClose(Game& g, const Input& in) {
    if (!g.askClose) {
        return false;
    }
    const auto [W, H] = frameSize(g);
    const int a = answer(in, closeText(g), W, H);
    if (g.askHand && pressed(in, Key::LetterK)) {
        endForEveryone(g);
        g.quit = true;
        g.askClose = false;
        return true;
    }
    if (a > 0) {
        g.quit = true; // with an heir named, the room goes on at the heir's
    }
    if (a != 0) {
        g.askClose = false;
    }
    return true;
}

namespace {

// The end question's answer; the round may have ended by itself while it was shown.
bool answerEnd(Game& g, const Input& in, proto::Phase phase, bool isHost) {
    if (phase != proto::Phase::Game || !isHost) {
        g.askEnd = false;
        return false;
    }
    const auto [W, H] = frameSize(g);
    const int a = answer(in, endQuestion, W, H);
    if (a > 0) {
        endRound(g);
    }
    if (a != 0) {
        g.askEnd = false;
    }
    return true;
}

// K, or a click on the end key of the help line, asks the founder whether to end the round.
bool askToEnd(Game& g, const Input& in) {
    const double H = frameSize(g).second;
    bool asked = pressed(in, Key::LetterK);
    for (const Click& c : in.Clicks()) {
        const std::lock_guard lock(g.cl->Mu);
        asked = asked || onEndKey(c.x, c.y, H, helpLine(*g.cl));
    }
    if (asked) {
        g.askEnd = true;
    }
    return asked;
}

// A click on the end panel's "Enter = další kolo" does what Enter does.
bool clickNextRound(Game& g, const Input& in) {
    const auto [W, H] = frameSize(g);
    for (const Click& c : in.Clicks()) {
        bool hit = false;
        {
            const std::lock_guard lock(g.cl->Mu);
            hit = onNextRound(*g.cl, c.x, c.y, W, H);
        }
        if (hit) {
            startRound(g);
            return true;
        }
    }
    return false;
}

} // namespace

bool updateRound(Game& g, const Input& in, proto::Phase phase, bool isHost) {
    if (g.askEnd) {
        return answerEnd(g, in, phase, isHost);
    }
    if (g.ask || !isHost) {
        return false;
    }
    if (phase == proto::Phase::Game) {
        return askToEnd(g, in);
    }
    if (phase == proto::Phase::End) {
        return clickNextRound(g, in);
    }
    return false;
}

} // namespace tunelov::app
