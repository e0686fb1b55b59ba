// The teacher's layers over a room: the list of players with its actions, the pause banner and
// the count after it, the time left in the top bar and the host's limit line in the lobby.

#include "window/screens/teacher.h"

#include "base/utf8.h"
#include "window/kit/kit.h"
#include "window/screens/play.h"
#include "window/screens/screens.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tunelov::app {

namespace {

constexpr Color colorCalm{52, 92, 150, 255}; // the pause: a quiet blue, not an alarm
constexpr double listRowH = 44;
constexpr double listTop = 84;  // title and gap above the rows
constexpr double listFoot = 64; // the key line under the rows
constexpr std::string_view removeLabel = "odebrat";

// Both the drawing and the hit test use this width: drawListRow ends the name where this zone
// begins, and teacherRowAt reports a removal from the same x on. Change the label's size or
// padding here only, or clicks and words drift apart.
double removeWidth() {
    return width(removeLabel, false, 20) + 24;
}

// The row's words, cut to end at right: the chosen one bold and outlined, or the name being typed.
void rowText(Canvas& c, const TeacherRow& row, const std::string& text, bool chosen, double x,
             double right, double y) {
    const Color color = row.kind == TeacherRow::Player ? colorText : colorCream;
    if (chosen) {
        sayOutlined(c, fitWidth(text, Face::Bold, right - x, 24), color, true, Align::Left, x,
                    y + 6, 24);
    } else {
        say(c, fitWidth(text, Face::Regular, right - x, 24), color, false, Align::Left, x, y + 6,
            24);
    }
}

void drawListRow(Canvas& c, const TeacherRow& row, bool locked, bool chosen, const View& v,
                 const TeacherLayout& l, double y) {
    if (chosen) {
        rect(c, l.x0 + 12, y, l.w - 24, listRowH - 4, colorGreen);
    }
    const bool player = row.kind == TeacherRow::Player;
    double x = l.x0 + 24;
    if (player) {
        sprite(c, row.animal, x, y + 2, 36);
        x += 46;
    }
    // Only player rows give up space at the right for the removal label; the lock and the removed
    // names may run the full width.
    const double right = l.x0 + l.w - 24 - (player ? removeWidth() : 0);
    std::string text = teacherRowText(row, locked);
    // While renaming, the chosen row shows what is being typed instead of its stored name. The
    // blinking bar alternates with a space, so the text never loses its last place.
    if (chosen && v.teacher.renaming) {
        text = ToUtf8(v.teacher.newName) + (blink(500) ? "|" : " ");
    }
    rowText(c, row, text, chosen, x, right, y);
    if (player) {
        say(c, removeLabel, colorCoral, false, Align::Right, l.x0 + l.w - 24, y + 9, 20);
    }
}

// A number that fills most of the map: the seconds until play goes on.
void drawCountdown(Canvas& c, double W, double H, std::int64_t n) {
    disc(c, W / 2, H / 2, 110, colorCalm);
    const std::string digit = std::to_string(n);
    drawOutlined(c, Face::Hand, digit, colorCream, Align::Center, W / 2, H / 2 - 84, 150);
}

} // namespace

// The lock row is added even in an empty room, so the result holds at least one row; drawTeacher's
// clamp to n - 1 depends on that. Lock and removed rows carry id 0, so a removed player is known
// by name alone.
std::vector<TeacherRow> teacherRows(const client::Client& cl) {
    std::vector<TeacherRow> rows;
    rows.reserve(cl.Players.size() + cl.Banned.size() + 1);
    for (const proto::PlayerInfo& p : cl.Players) {
        rows.push_back(TeacherRow{TeacherRow::Player, p.ID, p.Name, p.Animal});
    }
    rows.push_back(TeacherRow{TeacherRow::Lock, 0, "", ""});
    for (const std::string& name : cl.Banned) {
        rows.push_back(TeacherRow{TeacherRow::Banned, 0, name, ""});
    }
    return rows;
}

std::string teacherRowText(const TeacherRow& row, bool locked) {
    switch (row.kind) {
    case TeacherRow::Player:
        return row.name;
    case TeacherRow::Lock:
        return std::string(locked ? unlockText : lockText);
    case TeacherRow::Banned:
        return "pustit zpátky: " + row.name;
    }
    return "";
}

std::string kickQuestion(std::string_view name) {
    return std::string(name) + " – odebrat z místnosti?";
}

// Rounds up to whole minutes: 60 gives 119 / 60 = 1, and 61 gives 120 / 60 = 2. Zero and below
// mean no limit.
std::string limitText(std::int64_t seconds) {
    if (seconds <= 0) {
        return "bez limitu";
    }
    return std::to_string((seconds + 59) / 60) + " min";
}

// For 800 × 600, 20 rows and sel 15: w is 640, x0 is 80, the room is 600 - 80 - 84 - 64 = 372, so
// 8 rows fit. first becomes 15 - 8 + 1 = 8 and rows 8 to 15 show, the chosen one at the bottom.
// The height is 84 + 352 + 64 = 500, which puts y0 at 50.
TeacherLayout teacherLayout(double W, double H, int n, int sel) {
    TeacherLayout l;
    l.w = std::min(W - 40, 640.0);
    l.x0 = W / 2 - l.w / 2;
    // At least one row's height is kept however low the window is, so the chosen row still has a
    // place.
    const double room = std::max(listRowH, H - 2 * 40 - listTop - listFoot);
    const int fit = std::max(1, static_cast<int>(room / listRowH));
    l.shown = std::min(n, fit);
    l.first = std::clamp(sel - l.shown + 1, 0, std::max(0, n - l.shown));
    l.first = std::min(l.first, std::max(0, sel));
    l.h = listTop + listRowH * l.shown + listFoot;
    // In a low window the panel runs off the bottom rather than the top, which keeps the title and
    // first rows in sight.
    l.y0 = std::max(40.0, H / 2 - l.h / 2);
    l.rowsY = l.y0 + listTop;
    return l;
}

// Points above the rows are turned away before the division, because the cast truncates towards
// zero and would turn 20 pixels above into row 0. The 4 pixels between two highlights count for
// the upper row. remove is written only when a row is found, and it depends on x alone, not on the
// row's kind.
int teacherRowAt(const TeacherLayout& l, int n, double x, double y, bool* remove) {
    if (x < l.x0 + 12 || x >= l.x0 + l.w - 12 || y < l.rowsY) {
        return -1;
    }
    const int i = static_cast<int>((y - l.rowsY) / listRowH);
    if (i >= l.shown || l.first + i >= n) {
        return -1;
    }
    if (remove) {
        *remove = x >= l.x0 + l.w - 24 - removeWidth();
    }
    return l.first + i;
}

namespace {

void listRows(const View& v, Canvas& c, const std::vector<TeacherRow>& rows, bool locked, int sel,
              const TeacherLayout& l) {
    // i counts places on the screen and r rows of the whole list. The layout must come from the
    // same row count, since first + shown <= n is what keeps r inside rows.
    for (int i = 0; i < l.shown; ++i) {
        const int r = l.first + i;
        drawListRow(c, rows[static_cast<std::size_t>(r)], locked, r == sel, v, l,
                    l.rowsY + listRowH * i);
    }
}

} // namespace

void drawTeacher(const View& v, Canvas& c, double W, double H) {
    if (!v.teacher.open) {
        return;
    }
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    const std::vector<TeacherRow> rows = teacherRows(cl);
    const int n = static_cast<int>(rows.size());
    // The stored choice can outlive its row when the list gets shorter, so it is clamped afresh
    // for each frame; the view itself stays unchanged.
    const int sel = std::clamp(v.teacher.sel, 0, n - 1);
    const TeacherLayout l = teacherLayout(W, H, n, sel);
    rect(c, l.x0, l.y0, l.w, l.h, colorPanel);
    drawText(c, Face::Hand, handText(teacherTitle), colorMint, Align::Center, W / 2, l.y0 + 16, 40);
    listRows(v, c, rows, cl.Locked, sel, l);
    const std::string_view keys = v.teacher.renaming ? renameKeys : teacherKeys;
    say(c, fitWidth(keys, Face::Regular, l.w - 32, 20), colorMuted, false, Align::Center, W / 2,
        l.y0 + l.h - 44, 20);
    // Drawn last so that the question lies over the list; an id of 0 means nobody is being asked
    // about.
    if (v.teacher.kickID != 0) {
        drawQuestion(c, kickQuestion(v.teacher.kickName), W, H);
    }
}

void drawPause(const View& v, Canvas& c, double W, double H) {
    const client::Client& cl = *v.cl;
    client::HeldAs(v.cl, cl);
    if (cl.Phase != proto::Phase::Game) {
        return;
    }
    if (cl.Paused) {
        // Text width grows with its size, so the size is scaled by the space available: words 720
        // wide at 56 in a window of 440 get 56 * 360 / 720 = 28.
        const double size = std::min(56.0, 56 * (W - 80) / width(pauseText, true, 56));
        rect(c, 0, H / 2 - 90, W, 180, colorCalm);
        centerOutlined(c, pauseText, colorText, true, H / 2 - size * 0.7, size);
        return;
    }
    if (!cl.ResumeAt) {
        return;
    }
    const double left = std::chrono::duration<double>(*cl.ResumeAt - playNow(v)).count();
    if (left > 0) {
        // Rounding up shows 3 for 2.1 seconds left and 1 for 0.4, and the number vanishes at zero.
        // The cap at 9 keeps it to one digit, which the disc is sized for.
        drawCountdown(c, W, H, static_cast<std::int64_t>(std::ceil(std::min(left, 9.0))));
    }
}

// The box is the text's width plus 12 pixels on either side. drawTimes on the projector repeats
// this sum to place its own text, so the two must change together.
void drawTimeLeft(const client::Client& cl, Canvas& c, double x) {
    const std::optional<std::int64_t> left = cl.TimeLeft();
    if (!left || cl.Phase != proto::Phase::Game) {
        return;
    }
    const std::int64_t s = client::ShownSeconds(*left);
    const std::string text = "zbývá " + clockText(s);
    const double w = width(text, true, 24) + 24;
    rect(c, x - w, 8, w, 40, s <= 30 ? colorCoral : colorCream);
    say(c, text, colorBlack, true, Align::Right, x - 12, 14, 24);
}

void drawWatchKey(const View& v, Canvas& c, double H, int sel, int n) {
    // Nothing to offer when every room is joined to watch anyway, or when the highlight is not on
    // one of the n rooms.
    if (v.watch || sel < 0 || sel >= n) {
        return;
    }
    // Below the hint's line box, so the hint itself is drawn exactly as before.
    say(c, watchRoomKey, colorMuted, false, Align::Left, 16, H - 17, 14);
}

// A guest sees the limit only if there is one, while the host sees it even as "bez limitu",
// because the line below names the key that changes it.
void drawLobbyTeacher(const client::Client& cl, Canvas& c) {
    if (!cl.Host) {
        if (cl.Limit > 0) { // the children learn the limit the teacher chose
            say(c, "Časový limit: " + limitText(cl.Limit), colorCream, true, Align::Left, 16, 16,
                22);
        }
        return;
    }
    say(c, "Časový limit: " + limitText(cl.Limit), colorCream, true, Align::Left, 16, 16, 22);
    say(c, "L = změnit limit · U = učitel", colorMuted, false, Align::Left, 16, 46, 18);
    if (cl.Locked) {
        say(c, "Místnost je zamčená.", colorCoral, true, Align::Left, 16, 72, 18);
    }
}

} // namespace tunelov::app
