// The teacher's side of the window drawn by the real software renderer: the observer's projector
// view, the pause banner and the count after it, the time left, the end of a round whose time ran
// out, the teacher's list, and the keys a frozen round drops.

#include "tests/dovu_play_fixture.h"

#include "window/screens/play.h"
#include "window/screens/teacher.h"

#include <gtest/gtest.h>

namespace tunelov::app {
namespace {

using namespace std::chrono_literals;
using namespace playtest;

// Draws whole frames of a Round into an off-screen Screen, then checks single pixels and the
// recorded texts against the client's state. Edit reaches into the client directly, Apply feeds it
// server messages, and the clock is moved by hand, so a frame depends on the state a test sets up.
// The key tests call Update with a ManualInput, one call per tick, and look at counters or page
// state. Expected positions come from the same layout helpers and constants that the window code
// offers, such as watchFrame and timeLeftRight.
constexpr Color earth{0x78, 0x54, 0x32, 255};
constexpr Color crystal{0x7F, 0xDC, 0xF0, 255};
constexpr Color calm{52, 92, 150, 255};

// Every text drawn in one frame.
std::vector<DrawnText> frameTexts(Round& r, Screen& s) {
    // The recorder is given a pointer to this local vector, so it has to be set back to nullptr
    // before the return; otherwise a later frame would write into a vector that is gone.
    std::vector<DrawnText> texts;
    recordTexts(&texts);
    r.Frame(s);
    recordTexts(nullptr);
    return texts;
}

// Returns the first match in drawing order, by prefix only: "3" also matches a longer text that
// begins with 3. The pointer leads into the caller's vector and goes stale once that vector is
// assigned a new frame's texts.
const DrawnText* find(const std::vector<DrawnText>& texts, std::string_view prefix) {
    for (const DrawnText& t : texts) {
        if (t.text.starts_with(prefix)) {
            return &t;
        }
    }
    return nullptr;
}

// Leaves every field but the kind at its default, so a test sets just the fields that matter to
// it.
proto::Msg bare(proto::Kind type) {
    proto::Msg m;
    m.T = type;
    return m;
}

// Five children on a 240 × 120 map of earth with a crystal, watched by an observer: 1 and 2 met
// at 0:10, 3 and 4 at 0:50, 5 is still alone.
struct Projector {
    Projector() : r(0) {
        r.Edit([](client::Client& cl) { cl.Watching = true; });
        std::vector<proto::PlayerInfo> kids;
        // The id doubles as the index into Animals, so the children take entries 1 to 5 and entry
        // 0 stays unused.
        for (std::int64_t id = 1; id <= 5; ++id) {
            kids.push_back(Info(id, "Dítě " + std::to_string(id),
                                std::string(proto::Animals[static_cast<std::size_t>(id)].Key)));
        }
        r.Start(240, 120, kids,
                {Place(1, 20, 20, 1), Place(2, 23, 21, 1), Place(3, 200, 30, 3),
                 Place(4, 204, 30, 3), Place(5, 120, 100, 5, true, 4)},
                proto::CellEarth);
        // Squares are stored row by row, x + y * width: 60 + 60 * 240 = 14460 is the square (60,
        // 60), which the first test looks up again.
        r.Edit([](client::Client& cl) { cl.Cells[60 + 60 * 240] = proto::CellCrystal; });
        r.Met(1, 2, 10);
        r.Met(3, 4, 50);
        r.clock.Advance(10s); // the banners are gone
    }
    Round r;
};

TEST(Projector, ShowsTheWholeMapWithoutFogAndEveryChildNamed) {
    for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{1024, 768}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Screen s(w, h);
        Projector p;
        const auto texts = frameTexts(p.r, s);
        const WatchFrame f = watchFrame(w, h, 240, 120);
        // Adding 0.5 aims at the middle of a square, away from its borders; the cast then drops
        // the fraction to give a whole pixel.
        const auto at = [&](double x, double y) {
            return s.At(static_cast<int>(f.x + (x + 0.5) * f.square),
                        static_cast<int>(f.y + (y + 0.5) * f.square));
        };
        // Nobody has seen anything, yet every corner of the map shows its earth.
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{239, 0}, std::pair{0, 119},
                                   std::pair{239, 119}, std::pair{100, 60}}) {
            EXPECT_EQ(at(x, y), earth) << x << "," << y;
        }
        EXPECT_EQ(at(60, 60), crystal);
        // Each child's disc in a group colour, and its name over it (also in the panel).
        const std::pair<int, int> places[] = {{20, 20}, {23, 21}, {200, 30}, {204, 30}, {120, 100}};
        for (int id = 1; id <= 5; ++id) {
            SCOPED_TRACE(id);
            const auto [x, y] = places[id - 1];
            const int cx = static_cast<int>(f.x + (x + 0.5) * f.square);
            const int cy = static_cast<int>(f.y + (y + 0.5) * f.square);
            // Counts the pixels around the child's centre that equal a group colour exactly.
            // Blended edge pixels do not count, so more than 20 exact hits means a solid patch of
            // colour.
            EXPECT_GT(s.Count(cx - 12, cy - 12, cx + 12, cy + 12,
                              [](Color c) {
                                  return std::find(groupColors.begin(), groupColors.end(), c) !=
                                         groupColors.end();
                              }),
                      20);
            int named = 0;
            for (const DrawnText& t : texts) {
                // The map's name over its black shadow, and the panel's row.
                named += t.text == "Dítě " + std::to_string(id) && t.color == colorText ? 1 : 0;
            }
            // One label on the map and one row in the panel make 2. The colour condition keeps the
            // black shadow, which has the same text, out of the sum.
            EXPECT_EQ(named, 2);
        }
        // The groups take different colours.
        EXPECT_NE(at(20, 20), at(200, 30));
    }
}

// Child 5 has met nobody and leads; 3 and 4 waited until 0:50, 1 and 2 only until 0:10. Within a
// pair the times are equal and the lower id comes first.
TEST(Projector, SidePanelListsTheLongestAloneFirst) {
    Screen s(1280, 800);
    Projector p;
    std::vector<std::string> order;
    // Edit serves for reading here. The names are copied out, so nothing refers to the client's
    // data after the call.
    p.r.Edit([&](client::Client& cl) {
        for (const proto::PlayerInfo& k : aloneOrder(cl)) {
            order.push_back(k.Name);
        }
    });
    EXPECT_EQ(order, (std::vector<std::string>{"Dítě 5", "Dítě 3", "Dítě 4", "Dítě 1", "Dítě 2"}));
    // The panel draws them top down in that order, with the crystals the tick gave.
    const auto texts = frameTexts(p.r, s);
    const double panelX = watchFrame(1280, 800, 240, 120).panelX;
    std::vector<std::string> drawn;
    for (const DrawnText& t : texts) {
        // Map labels begin with "Dítě" too; only their x, left of panelX, tells them from the
        // panel's rows.
        if (t.x >= panelX && t.text.starts_with("Dítě")) {
            drawn.push_back(t.text);
        }
    }
    EXPECT_EQ(drawn, order);
    for (const DrawnText& t : texts) {
        if (t.x >= panelX && t.text.starts_with("Dítě")) {
            EXPECT_GE(t.size * s.c.scale, 26) << "readable from the back of the class";
        }
    }
}

TEST(Projector, FortyChildrenFitTheSidePanelInTwoColumns) {
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{1024, 768}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Screen s(w, h);
        Round r(0);
        r.Edit([](client::Client& cl) { cl.Watching = true; });
        std::vector<proto::PlayerInfo> kids;
        std::vector<proto::Pos> pos;
        for (std::int64_t id = 1; id <= 40; ++id) {
            kids.push_back(Info(id, "Dítě " + std::to_string(id)));
            // The children stand on a slanting line; the last one, id 40, is at (200, 80), still
            // inside the 240 × 120 map.
            pos.push_back(Place(id, id * 5, id * 2, id));
        }
        r.Start(240, 120, kids, pos, proto::CellEarth);
        const auto texts = frameTexts(r, s);
        // The layout is worked out from the canvas's own W and H, the units in which the texts' x,
        // y and h are compared below.
        const double panelX = watchFrame(s.c.W, s.c.H, 240, 120).panelX;
        int inPanel = 0;
        for (const DrawnText& t : texts) {
            if (t.x >= panelX && t.text.starts_with("Dítě")) {
                ++inPanel;
                EXPECT_LE(t.y + t.h, s.c.H) << t.text;
                EXPECT_GE(t.size * s.c.scale, 20) << t.text;
            }
        }
        // Exactly 40 catches both a row left out for lack of room and one drawn twice.
        EXPECT_EQ(inPanel, 40);
    }
}

TEST(Pause, BannerWhilePausedThenThreeTwoOneThenTheSameFrameAsBefore) {
    Screen s(1280, 800);
    Round r(1);
    r.Start(60, 40, {Info(1, "Eva"), Info(2, "Jan")}, {Place(1, 10, 10, 1), Place(2, 30, 30, 2)});
    r.Frame(s);
    // The reference for the last check: every pixel of the frame before the pause.
    const std::vector<Color> before = s.Region(0, 0, 1280, 800);

    proto::Msg pause = bare(proto::Kind::Pause);
    pause.Elapsed = 12;
    r.Apply(pause);
    auto texts = frameTexts(r, s);
    ASSERT_NE(find(texts, pauseText), nullptr);
    // One pixel close to the left edge and one close to the right: the banner's band runs across
    // the whole window.
    EXPECT_EQ(s.At(5, 400), calm);
    EXPECT_EQ(s.At(1275, 320), calm);

    proto::Msg resume = bare(proto::Kind::Resume);
    // The same 12 s as in the pause message, so the round's own time has not moved while it stood
    // still.
    resume.Elapsed = 12;
    r.Apply(resume);
    // Times are seconds since the count began. The digit is what remains of three seconds, rounded
    // up: 3 - 0.2 = 2.8 shows 3, 1.5 shows 2, and 3 - 2.9 = 0.1 shows 1.
    for (const auto& [after, digit] :
         {std::pair{0.2, "3"}, std::pair{1.5, "2"}, std::pair{2.9, "1"}}) {
        SCOPED_TRACE(digit);
        ManualClock& clock = r.clock;
        std::optional<SteadyTime> at;
        r.Edit([&](client::Client& cl) { at = cl.ResumeAt; });
        ASSERT_TRUE(at.has_value());
        // ResumeAt minus ResumeDelay is the moment the count began. Setting the clock from it, not
        // advancing it, keeps each step independent of the one before.
        clock.Set(*at - proto::ResumeDelay +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::duration<double>(after)));
        texts = frameTexts(r, s);
        EXPECT_EQ(find(texts, pauseText), nullptr);
        EXPECT_NE(find(texts, digit), nullptr);
        EXPECT_EQ(s.At(640, 400 - 100), calm);
    }
    // The clock stood 2.9 s into the count, so this puts it at 3.9 s, past the last digit.
    r.clock.Advance(1s);
    r.Frame(s);
    EXPECT_TRUE(s.Region(0, 0, 1280, 800) == before) << "after the count nothing is left";
}

TEST(Pause, KeysPressedOrHeldWhileFrozenAreDroppedNotQueued) {
    Round r(1);
    r.Start(60, 40, {Info(1, "Eva")}, {Place(1, 10, 10, 1)});
    int moves = 0;
    // Counts the steps the window asks for, so the test needs no server to see whether a key had
    // an effect.
    r.g.opts.move = [&](client::Client&, std::string_view) { ++moves; };
    ManualInput in;
    const auto ticks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Update(r.g, in);
            in.Advance();
        }
    };
    // The flag is switched directly, without a Pause or Resume message, so the test does not go
    // through the count.
    r.Edit([](client::Client& cl) { cl.Paused = true; });
    in.Press(Key::Right);
    in.Press(Key::MoveW);
    ticks(40); // pressed and held through the pause
    in.Release(Key::MoveW);
    ticks(1);
    in.Press(Key::MoveW); // pressed again, still paused
    ticks(1);
    r.Edit([](client::Client& cl) { cl.Paused = false; });
    ticks(40); // held on after the resume: still dead
    EXPECT_EQ(moves, 0);
    in.Release(Key::Right);
    in.Release(Key::MoveW);
    // One tick with no key down lets Update see the releases; without it the next press could look
    // like the old one still held.
    ticks(1);
    in.Press(Key::Right);
    ticks(1);
    EXPECT_EQ(moves, 1) << "a fresh press steps at once";
}

TEST(TimeLimit, TopBarShowsTheTimeLeftAndTheEndSaysTimeRanOut) {
    Screen s(1280, 800);
    Round r(1, true);
    // Built by hand because the round needs a Limit, which the other tests' Start helper is not
    // given.
    proto::Msg start = bare(proto::Kind::Start);
    start.W = 60;
    start.H = 40;
    start.Cells.assign(60 * 40, proto::CellTunnel);
    start.Players = {Info(1, "Eva"), Info(2, "Jan")};
    start.Pos = {Place(1, 10, 10, 1), Place(2, 30, 30, 2)};
    start.Limit = 300;
    r.Apply(start);
    r.clock.Advance(70s);
    auto texts = frameTexts(r, s);
    std::optional<std::int64_t> left;
    // The clock has not moved since the frame was drawn, so this value is the one the top bar was
    // made from.
    r.Edit([&](client::Client& cl) { left = cl.TimeLeft(); });
    ASSERT_TRUE(left.has_value());
    const DrawnText* bar = find(texts, "zbývá ");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->text, "zbývá " + clockText(*left));
    EXPECT_LT(bar->y, topBarH);
    // The text ends 12 short of the box's right edge, which lies at 1280 - timeLeftRight, give or
    // take 2 for glyph widths.
    EXPECT_NEAR(bar->x + bar->w, 1280 - timeLeftRight - 12, 2);
    // Two pixels on either side of that edge: cream inside the box, the panel's colour just beyond
    // it.
    EXPECT_EQ(s.At(1280 - timeLeftRight - 2, 12), colorCream);
    EXPECT_EQ(s.At(1280 - timeLeftRight + 2, 12), colorPanel);

    struct Case {
        std::string why;
        std::string title;
    };
    // Both endings go to the same round, so the second reaches one that is already over; the title
    // must follow the latest Why, not the first.
    for (const Case& c :
         {Case{"time", handText(timeUpTitle)}, Case{"", handText("Všichni se našli!")}}) {
        SCOPED_TRACE(c.why);
        proto::Msg end = bare(proto::Kind::End);
        end.Elapsed = 300;
        end.Why = c.why;
        end.Players = start.Players;
        r.Apply(end);
        texts = frameTexts(r, s);
        EXPECT_NE(find(texts, c.title), nullptr);
        EXPECT_EQ(find(texts, "zbývá "), nullptr) << "no time left once the round is over";
    }
}

TEST(TeacherList, ListsPlayersTheLockAndRemovedNamesAndRenamesByTyping) {
    Screen s(1280, 800);
    Round r(1, true);
    r.Start(60, 40, {Info(1, "Eva"), Info(2, "Jan"), Info(3, "Ola")},
            {Place(1, 10, 10, 1), Place(2, 30, 30, 2), Place(3, 40, 30, 3)});
    r.Edit([](client::Client& cl) { cl.Banned = {"Petr"}; });
    ManualInput in;
    // One full key stroke per Update: the key is down when Update looks and up again before the
    // clock moves, so two taps of the same key count as two presses.
    const auto tap = [&](Key k) {
        in.Press(k);
        Update(r.g, in);
        in.Release(k);
        in.Advance();
    };
    tap(Key::LetterU);
    ASSERT_TRUE(r.g.teacher.open);
    auto texts = frameTexts(r, s);
    for (const std::string_view t :
         {"Eva", "Jan", "Ola", "zamknout místnost", "pustit zpátky: Petr"}) {
        EXPECT_NE(find(texts, t), nullptr) << t;
    }
    r.Edit([](client::Client& cl) { cl.Locked = true; });
    texts = frameTexts(r, s);
    EXPECT_NE(find(texts, unlockText), nullptr);

    // Jan's row: Enter starts typing over his name, Esc gives up, O asks before removing.
    tap(Key::Down);
    // The list opened on the first row, so a single Down has reached Jan, id 2. Typing starts from
    // his present name, not from an empty field.
    tap(Key::Enter);
    ASSERT_TRUE(r.g.teacher.renaming);
    EXPECT_EQ(r.g.teacher.renameID, 2);
    EXPECT_EQ(r.g.teacher.newName, U"Jan");
    in.Type(U"ek");
    // Esc leaves one level at a time: here it ends the typing and the list stays open, and only
    // the later Esc closes the list.
    tap(Key::Escape);
    EXPECT_FALSE(r.g.teacher.renaming);
    EXPECT_TRUE(r.g.teacher.open);
    tap(Key::LetterO);
    EXPECT_EQ(r.g.teacher.kickID, 2);
    texts = frameTexts(r, s);
    EXPECT_NE(find(texts, kickQuestion("Jan")), nullptr);
    tap(Key::LetterN);
    // A kickID of 0 means no question is open; N answers it without removing anyone.
    EXPECT_EQ(r.g.teacher.kickID, 0);
    tap(Key::Escape);
    EXPECT_FALSE(r.g.teacher.open);
    EXPECT_FALSE(r.g.ask) << "Esc closed the list, it did not ask to leave";

    // A child's window has no list.
    Round child(2);
    child.Start(60, 40, {Info(1, "Eva"), Info(2, "Jan")}, {Place(1, 10, 10, 1), Place(2, 3, 3, 2)});
    // The same input drives the second window. Each tap released its key, so this U is a fresh
    // press.
    in.Press(Key::LetterU);
    Update(child.g, in);
    EXPECT_FALSE(child.g.teacher.open);
}

// The next limit is the first choice greater than the present one, in seconds: 250 goes to 300,
// and from the last, 900, it wraps to 0, no limit. The label divides by 60, so 600 reads as 10
// min.
TEST(TeacherList, LimitKeyCyclesThroughTheChoices) {
    EXPECT_EQ(nextLimit(0), 180);
    EXPECT_EQ(nextLimit(180), 300);
    EXPECT_EQ(nextLimit(300), 600);
    EXPECT_EQ(nextLimit(600), 900);
    EXPECT_EQ(nextLimit(900), 0);
    EXPECT_EQ(nextLimit(250), 300) << "a limit set elsewhere goes to the next choice";
    EXPECT_EQ(limitText(0), "bez limitu");
    EXPECT_EQ(limitText(600), "10 min");
}

} // namespace
} // namespace tunelov::app

namespace tunelov::app {
namespace {

TEST(Removed, TheChildGoesBackToTheRoomListWithTheTeachersWordsAndNoWayBack) {
    playtest::Round r(2);
    r.Start(60, 40, {playtest::Info(1, "Eva"), playtest::Info(2, "Jan")},
            {playtest::Place(1, 10, 10, 1), playtest::Place(2, 3, 3, 2)});
    // Filled in as if the window had joined a room by address, so that the empty way back at the
    // end says something.
    r.g.joined = WayBack{"10.0.0.12", "", false, false};
    // Going back to the room list may start a finder; without its prober it sends no questions to
    // the network.
    r.g.opts.finder.prober = false;
    r.Edit([](client::Client& cl) { cl.Removed = true; });
    ManualInput in;
    Update(r.g, in);
    EXPECT_EQ(r.g.scr, Page::Rooms);
    EXPECT_EQ(r.g.err, removedText);
    EXPECT_FALSE(r.g.back.has_value());
}

} // namespace
} // namespace tunelov::app
