// What each screen needs of the window before it scales (display/frame.h), and the founder's
// questions drawn over any screen.

#include "window/kit/kit.h"
#include "window/screens/play.h"
#include "window/screens/screens.h"
#include "window/screens/teacher.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tunelov::app {

namespace {

constexpr double questionSize = 30;
constexpr double gap = 16;
constexpr std::string_view between = "   ";
constexpr std::string_view orSep = " · ";

// The question's line and the size it is drawn at: 30 pixels, smaller when the window is too
// narrow for the whole line.
std::pair<std::string, double> questionLine(std::string_view question, double W) {
    std::string line(question);
    line.append(between).append(answerYes).append(orSep).append(answerNo);
    const double w = width(line, true, questionSize);
    const double size =
        w > W - 2 * gap ? std::max(18.0, questionSize * (W - 2 * gap) / w) : questionSize;
    return {line, size};
}

// A room or the menus: the message line of the room list or address screen may be wider than
// the window's middle.
FrameNeed menuNeed(const View& v) {
    // The name screen's strip of animals is 768 wide.
    FrameNeed need{v.scr == Page::Name ? 800.0 : 600.0, 600, 22};
    if ((v.scr == Page::Rooms || v.scr == Page::Addr) && !v.err.empty()) {
        need.w = std::max(need.w, width(v.err, true, 24) + 2 * gap);
    }
    return need;
}

} // namespace

// The lobby's roster reflows itself (more columns, a smaller step, a count of those not shown), so
// any class fits the Part's 800 × 600 frame and the lobby only ever scales up.
FrameNeed lobbyNeed() {
    return FrameNeed{800, 600, 22};
}

FrameNeed screenNeed(const View& v, [[maybe_unused]] double W) {
    if (v.scr != Page::Play || !v.cl) {
        return menuNeed(v);
    }
    const std::lock_guard lock(v.cl->Mu);
    if (v.cl->Watching) {
        return watchNeed();
    }
    if (v.cl->Phase == proto::Phase::Lobby || v.cl->W == 0) {
        return lobbyNeed();
    }
    return playNeed(*v.cl);
}

void drawQuestions(const View& v, Canvas& c, double W, double H) {
    const std::string_view q = v.question;
    if (q.empty()) {
        return;
    }
    drawQuestion(c, q, W, H);
}

void drawQuestion(Canvas& c, std::string_view q, double W, double H) {
    rect(c, 0, H / 2 - 50, W, 100, colorCoral);
    const auto [line, size] = questionLine(q, W);
    center(c, line, colorBlack, true, H / 2 - 18, size);
}

int answerAt(std::string_view question, double W, double H, double x, double y) {
    if (y < H / 2 - 50 || y >= H / 2 + 50) {
        return 0;
    }
    const auto [line, size] = questionLine(question, W);
    const double left = W / 2 - width(line, true, size) / 2;
    const std::string before = std::string(question) + std::string(between);
    const double yes0 = left + width(before, true, size);
    const double yes1 = yes0 + width(answerYes, true, size);
    const double no0 =
        left + width(before + std::string(answerYes) + std::string(orSep), true, size);
    const double no1 = no0 + width(answerNo, true, size);
    // Half the separator's width on each side belongs to the nearer answer.
    const double pad = width(orSep, true, size) / 2;
    if (x >= yes0 - pad && x < yes1 + pad) {
        return 1;
    }
    if (x >= no0 - pad && x < no1 + pad) {
        return -1;
    }
    return 0;
}

bool onEndKey(double x, double y, double H, std::string_view help) {
    const std::size_t at = help.find(" · K = ");
    if (at == std::string_view::npos || y < H - bottomBarH || y >= H) {
        return false;
    }
    const double x0 = 16 + width(help.substr(0, at), false, 18);
    return x >= x0 && x < 16 + width(help, false, 18) + gap;
}

} // namespace tunelov::app
