// The menu screens drawn by the real software renderer into a window-sized surface, checked by
// the colours of their boxes, bands and pictures at the places the layout puts them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/finder.h"
#include "tests/dovu_menu_rooms.h"
#include "tests/dovu_play_fixture.h"
#include "window/kit/czech.h"
#include "window/screens/menu.h"

namespace tunelov::app {
namespace {

using namespace std::chrono_literals;
using playtest::Info;
using playtest::Screen;

// Passed to Screen::Count in the tests below to ask whether anything at all was drawn in an area,
// whatever its colour.
bool notBg(Color c) {
    return c != colorBg;
}

// Whether the w × h box at (x, y) is filled with `col` right up to its edges, and the pixels
// just outside its left and top edges are not.
void ExpectBox(const Screen& s, int x, int y, int w, int h, Color col) {
    // Only the four corners are sampled inside the box, so pictures or text within it do not
    // disturb the check. The pixel just past the right edge is not looked at either; a test that
    // cares about it checks it separately.
    SCOPED_TRACE(::testing::Message() << "box " << x << "," << y << " " << w << "x" << h);
    for (const auto& [px, py] : std::vector<std::pair<int, int>>{
             {x, y}, {x + w - 1, y}, {x, y + h - 1}, {x + w - 1, y + h - 1}}) {
        EXPECT_EQ(s.At(px, py), col) << px << "," << py;
    }
    // A box at column 0 or row 0 has no pixel outside that edge, so these two checks are skipped
    // there. The one below the box has no such guard: a box passed here must end above the
    // window's last row.
    if (x > 0) {
        EXPECT_NE(s.At(x - 1, y + 1), col);
    }
    if (y > 0) {
        EXPECT_NE(s.At(x + 1, y - 1), col);
    }
    EXPECT_NE(s.At(x + 1, y + h), col);
}

// Pixels of exactly `col` in the rows [y0, y1) across the whole width.
int InBand(const Screen& s, int y0, int y1, Color col) {
    // The canvas keeps its size as floating point, while CountColor works in whole pixels, hence
    // the cast.
    return s.CountColor(0, y0, static_cast<int>(s.c.W), y1, col);
}

// One line the frame should hold: the rows [y0, y1) look exactly as if only `draw` had been
// drawn on the background there.
struct Line {
    // y1 is exclusive. The comparison spans the full window width, so anything else drawn in these
    // rows makes the check fail, not just a wrong text.
    int y0, y1;
    std::function<void(Canvas&)> draw;
};

// Checks each line against a reference drawn on a cleared screen; the frame is gone afterwards.
void ExpectLines(Screen& s, const std::vector<Line>& lines) {
    // All bands are copied before any reference is drawn, because the first reference wipes the
    // frame. For the same reason a test must make its other pixel checks before calling
    // ExpectLines.
    const int w = static_cast<int>(s.c.W);
    std::vector<std::vector<Color>> got;
    for (const Line& l : lines) {
        got.push_back(s.Region(0, l.y0, w, l.y1 - l.y0));
    }
    // The screen is cleared again for each line, so one reference never shows in the band of the
    // next.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        rect(s.c, 0, 0, s.c.W, s.c.H, colorBg);
        lines[i].draw(s.c);
        EXPECT_TRUE(got[i] == s.Region(0, lines[i].y0, w, lines[i].y1 - lines[i].y0))
            << "line at rows " << lines[i].y0 << " to " << lines[i].y1;
    }
}

// A centred line of text and the rows around it.
Line Centred(std::string text, Color col, bool bold, int y, int size) {
    // The band starts 6 px above the text and ends one and a half text sizes below its y: size 24
    // at y 474 covers rows 468 to 509, and size 22 at y 518 starts at 512, so these two neighbours
    // do not overlap. The lambda captures by value because it runs after this function has
    // returned.
    return Line{y - 6, y + size * 3 / 2, [=](Canvas& c) { center(c, text, col, bold, y, size); }};
}

// A frame of the screen `scr` as the display loop draws it.
struct Menu {
    // Starts on the name screen; tests of other screens set g.scr, and whatever state they need,
    // before calling Frame.
    Menu() { g.scr = Page::Name; }
    void Frame(Screen& s) { Draw(g, s.c); }
    Game g;
};

// ---------------------------------------------------------------------------------- name screen

TEST(NameScreen, FieldAnimalStripAndHintFollowTheWindowHeight) {
    // `top` is the offset everything above the bottom hint is measured from. The expected values
    // fit max(30, (h − 600) / 2): 800 gives 100, while 600 and 640 would give 0 and 20 and are
    // raised to 30.
    struct Case {
        int w, h, animal, top;
    };
    for (const Case tc : {Case{1280, 800, 0, 100}, Case{1280, 800, 5, 100}, Case{1280, 600, 7, 30},
                          Case{1000, 640, 2, 30}}) {
        SCOPED_TRACE(::testing::Message() << tc.w << "x" << tc.h << " animal " << tc.animal);
        Screen s(tc.w, tc.h);
        Menu m;
        m.g.name = U"Eva";
        m.g.animal = tc.animal;
        m.Frame(s);
        // At height 800 this is 270, which puts the field at rows 320 to 371 and the highlighted
        // animal square at 470 to 557.
        const int y0 = tc.top + 170;
        ExpectBox(s, tc.w / 2 - 180, y0 + 50, 360, 52, colorGreen);
        // Eight slots of 96 px make a strip 768 px wide, so half of it, 384, lies left of the
        // middle: it starts at 256 in a window 1280 wide and at 116 in one 1000 wide.
        const int left = tc.w / 2 - 384;
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            const int x = left + 96 * i;
            if (i == tc.animal) {
                // The highlight is inset by 4 px in its 96 px slot, which leaves 88 px of green
                // and a gap to both neighbours.
                ExpectBox(s, x + 4, y0 + 196, 88, 88, colorGreen);
                // The picture starts 10 px inside the square, so its top rows are still green.
                EXPECT_EQ(s.CountColor(x + 14, y0 + 197, x + 82, y0 + 206, colorGreen), 68 * 9);
            } else {
                // An animal that is not chosen has nothing above its picture and no trace of the
                // highlight colour in the place where its square would be.
                EXPECT_EQ(s.Count(x, y0 + 196, x + 96, y0 + 206, notBg), 0);
                EXPECT_EQ(s.CountColor(x + 4, y0 + 196, x + 92, y0 + 284, colorGreen), 0);
            }
            // The picture area is 68 × 68, or 4624 pixels. The limit of 400 proves that a picture
            // is there without depending on which animal it is.
            EXPECT_GT(s.Count(x + 14, y0 + 206, x + 82, y0 + 274,
                              [](Color c) { return c != colorBg && c != colorGreen; }),
                      400);
        }
        // The searched rows stop at h − 56, exactly where the band of the hint at h − 50 begins,
        // because the hint itself is muted.
        EXPECT_EQ(InBand(s, y0 + 345, tc.h - 56, colorMuted), 0);
        ExpectLines(
            s, {Centred(std::string(proto::Animals[tc.animal].Name), colorMint, true, y0 + 300, 32),
                Centred("Enter = dál", colorMuted, false, tc.h - 50, 22)});
    }
}

// ---------------------------------------------------------------------------------- room list

// A finder that hears only the replies a test sends it, on a clock that never lets them age.
struct Rooms : ::testing::Test {
    // Declared in the fixture so that it outlives the finders, which are locals of the test bodies
    // and take their time from this clock's Fn().
    ManualClock clock;

    std::unique_ptr<client::Finder> Finder(const std::vector<proto::RoomInfo>& rooms) {
        auto f = menutest::FinderHearing(rooms, clock);
        // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded here
        // and the test goes on with a null finder.
        EXPECT_TRUE(f) << "the finder did not hear the rooms";
        return f;
    }
};

// `sel` counts the room rows first and then the two action rows. Rows are 52 px apart; with two
// rooms they start at 260, and the actions follow 20 px after the last room at 260 + 2 · 52 + 20 =
// 384 and 436. Without rooms the actions sit at 340 and 392. In both layouts the message line is
// 82 px below the second action: 436 + 82 = 518 and 392 + 82 = 474.
TEST_F(Rooms, RowsHighlightAndMessageLineMoveWithTheNumberOfRooms) {
    struct Case {
        int w, rooms, sel, barY, messageY;
    };
    const std::vector<Case> cases = {
        {1280, 0, 0, 340, 474}, {1280, 0, 1, 392, 474}, {1280, 2, 0, 260, 518},
        {1280, 2, 1, 312, 518}, {1280, 2, 2, 384, 518}, {1280, 2, 3, 436, 518},
        {800, 2, 3, 436, 518},  {700, 0, 1, 392, 474},  {300, 2, 1, 312, 518},
    };
    const std::vector<proto::RoomInfo> two = {{"Sklep", 4747, 3, proto::Phase::Lobby, ""},
                                              {"Půda", 4000, 1, proto::Phase::Game, ""}};
    // Filling a finder goes over real sockets, so each of the two is made once and shared by all
    // the cases that need it.
    auto none = Finder({});
    auto some = Finder(two);
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "W " << tc.w << ", " << tc.rooms << " rooms, row " << tc.sel);
        Screen s(tc.w, 800);
        Menu m;
        m.g.scr = Page::Rooms;
        m.g.name = U"Eva";
        m.g.sel = tc.sel;
        m.g.err = "Na adresu 1.2.3.4 se nejde připojit.";
        // The game owns its finder, and `m` dies at the end of each pass. The finder is therefore
        // moved back out at the bottom of the loop; without that, the next case with the same
        // number of rooms would get a null one.
        m.g.finder = tc.rooms ? std::move(some) : std::move(none);
        m.Frame(s);
        // Rows keep a margin of 20 px on each side until they reach 760 px: a window 300 wide
        // gives 260, 700 gives 660, and 800 is the first width here with the full 760.
        const int rowW = std::min(tc.w - 40, 760);
        const int x0 = tc.w / 2 - rowW / 2;
        ExpectBox(s, x0, tc.barY, rowW, 46, colorGreen);
        // ExpectBox does not look past the right edge, so the bar's width is pinned down here.
        EXPECT_EQ(s.At(x0 + rowW, tc.barY + 1), colorBg);
        // Together with the next line this searches rows 250 to 559 except the bar itself, so a
        // highlight left on a second row would be found.
        EXPECT_EQ(s.CountColor(0, 250, tc.w, tc.barY, colorGreen), 0) << "one bar only";
        EXPECT_EQ(s.CountColor(0, tc.barY + 46, tc.w, 560, colorGreen), 0) << "one bar only";
        // Row 23 is the middle of the 46 px bar. The marker lies 20 px in, and at 40 px the bar is
        // plain again, so the marker stays narrow.
        EXPECT_EQ(s.At(x0 + 20, tc.barY + 23), colorText) << "the selection marker";
        EXPECT_EQ(s.At(x0 + 40, tc.barY + 23), colorGreen);
        // Scanning dots only while nothing answers.
        EXPECT_EQ(s.CountColor(0, 260, tc.w, 290, colorMuted) > 0, tc.rooms == 0);
        // The error is the coral part of this frame, so coral above messageY would mean that the
        // message had been drawn too high, over the rows.
        EXPECT_EQ(InBand(s, 250, tc.messageY, colorCoral), 0);
        std::vector<Line> lines = {
            Centred(m.g.err, colorCoral, true, tc.messageY, 24),
            Centred("↑ ↓ = vybrat · Enter = připojit · Esc = zpět · M = zvuk", colorMuted, false,
                    750, 22)};
        // The two dots depend on the second shown by the kit's wall clock; see the test of
        // scanningText for the cycle.
        if (tc.rooms == 0) {
            lines.push_back(Centred("Hledám místnosti v síti..", colorMuted, false, 260, 24));
        }
        ExpectLines(s, lines);
        (tc.rooms ? some : none) = std::move(m.g.finder);
    }
}

// No finder is set at all, which must look like a finder that has heard nothing: row 1 is the
// second action, at 392. With no error text, coral must not appear anywhere in the window.
TEST_F(Rooms, NoFinderListsNoRoomsAndNoMessageLineWhenNoError) {
    Screen s(1280, 800);
    Menu m;
    m.g.scr = Page::Rooms;
    m.g.sel = 1;
    m.Frame(s);
    ExpectBox(s, 260, 392, 760, 46, colorGreen);
    EXPECT_EQ(InBand(s, 0, 800, colorCoral), 0);
}

TEST(RoomRow, ShowsNameHostPlayersAndPhase) {
    const std::string sep = "   ·   ";
    struct Case {
        proto::RoomInfo room;
        std::string want;
    };
    // The port is cut from the address, and an address without one is kept whole. A round that has
    // ended still reads as being played, and a negative player count is shown as zero.
    const std::vector<Case> cases = {
        {{"Sklep", 4747, 3, proto::Phase::Lobby, "192.168.1.20:4747"},
         "Sklep" + sep + "192.168.1.20" + sep + "3 hráči" + sep + "čeká na start"},
        {{"Sklep", 4747, 3, proto::Phase::Game, "192.168.1.20:4747"},
         "Sklep" + sep + "192.168.1.20" + sep + "3 hráči" + sep + "hraje se"},
        {{"Půda", 4747, 1, proto::Phase::End, "10.0.0.7"},
         "Půda" + sep + "10.0.0.7" + sep + "1 hráč" + sep + "hraje se"},
        {{"Sklep", 4747, -1, proto::Phase::Lobby, "10.0.0.7:4747"},
         "Sklep" + sep + "10.0.0.7" + sep + "0 hráčů" + sep + "čeká na start"},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(roomRowText(tc.room), tc.want);
    }
}

TEST(RoomRow, ScanningLineGainsADotEachSecond) {
    const std::vector<std::string> want = {"", ".", "..", "...", ""};
    for (int s = 0; s < 5; ++s) {
        // 1700000000 is divisible by 4, so the five seconds give 0, 1, 2, 3 and again 0 dots. The
        // extra 999 ms check that a started second does not count as a whole one.
        setKitWallClock([s] { return WallTime{} + std::chrono::seconds(1700000000 + s) + 999ms; });
        EXPECT_EQ(scanningText(), "Hledám místnosti v síti" + want[static_cast<std::size_t>(s)])
            << s;
    }
    // The clock is global to the kit, so this test's lambda must not stay in place for the tests
    // that run after it.
    setKitWallClock({});
}

// ---------------------------------------------------------------------------------- address

TEST(AddrScreen, FieldAndMessageFollowTheWindowHeight) {
    // The expected offsets fit max(30, (h − 500) / 2): 800 gives 150, 600 gives 50, and 500 would
    // give 0 and is raised to 30.
    struct Case {
        int h, top;
    };
    for (const Case tc : {Case{800, 150}, Case{600, 50}, Case{500, 30}}) {
        SCOPED_TRACE(tc.h);
        Screen s(1280, tc.h);
        Menu m;
        m.g.scr = Page::Addr;
        m.g.addr = U"192.168.1.10";
        m.g.err = "Na adresu 192.168.1.10 se nejde připojit. Je správně? Běží tam server?";
        m.Frame(s);
        const int y0 = tc.top + 170;
        ExpectBox(s, 640 - 210, y0 + 50, 420, 52, colorGreen);
        // y0 + 184 is 6 px above the message's y, where its band in ExpectLines begins, so the two
        // checks meet without a gap.
        EXPECT_EQ(InBand(s, 0, y0 + 184, colorCoral), 0);
        ExpectLines(s,
                    {Centred("Třeba 192.168.1.10 – průvodce ji napsal na tabuli.", colorMuted,
                             false, y0 + 130, 24),
                     Centred(m.g.err, colorCoral, true, y0 + 190, 24),
                     Centred("Enter = připojit · Esc = zpět", colorMuted, false, tc.h - 50, 22)});
    }
}

// ---------------------------------------------------------------------------------- lobby

// A room's waiting room seen by player `own`, with `n` players of whom number 2 is offline.
struct Lobby {
    // Players get the ids 1 to n, and `own` is one of these ids. With n = 0 the own player is
    // missing from the roster as well.
    Lobby(std::int64_t own, bool host, int n) : room(own, host) {
        room.Edit([n](client::Client& cl) {
            cl.Room = "Místnost – Eva";
            for (int i = 1; i <= n; ++i) {
                cl.Players.push_back(
                    Info(i, "Hráč " + std::to_string(i),
                         std::string(proto::Animals[static_cast<std::size_t>(i % 8)].Key), i != 2));
            }
        });
    }
    playtest::Round room;
};

// The column count follows from columns 260 px wide: 1280 holds 4, 1000 holds 3 and 700 holds 2. A
// window 250 wide holds no whole column but still gets one, which starts at 125 − 130 = −5, with
// its picture at 5.
TEST(LobbyScreen, RosterColumnsFollowTheWidth) {
    struct Case {
        int w, cols;
    };
    for (const Case tc : {Case{1280, 4}, Case{1000, 3}, Case{700, 2}, Case{250, 1}}) {
        SCOPED_TRACE(tc.w);
        Screen s(tc.w, 800);
        Lobby l(1, false, 5);
        l.room.Frame(s);
        const int x0 = tc.w / 2 - tc.cols * 130;
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            // The roster fills row by row. With 4 columns, the fifth player goes back to the first
            // column, one row of 56 px lower, at y 406.
            const int x = x0 + 260 * (i % tc.cols);
            const int y = 350 + 56 * (i / tc.cols);
            EXPECT_GT(s.Count(x + 10, y, x + 54, y + 44, notBg), 200) << "picture";
            EXPECT_EQ(s.Count(x + 10, y - 6, x + 54, y, notBg), 0) << "nothing above it";
            EXPECT_EQ(s.Count(x, y, x + 10, y + 44, notBg), 0) << "nothing left of it";
        }
        // The line under the grid: rows ⌈5 / cols⌉.
        const int yh = 390 + 56 * ((5 + tc.cols - 1) / tc.cols);
        // yh − 40 is where the grid ends, 350 + 56 · rows, and yh − 6 is where the hint's band
        // begins. With 4 columns there are 2 rows, so yh is 502 and rows 462 to 495 must hold no
        // text.
        EXPECT_EQ(s.CountColor(0, yh - 40, tc.w, yh - 6, colorText), 0);
        ExpectLines(s, {Centred("Čekáme, až průvodce spustí hru…", colorText, false, yh, 26)});
    }
}

// The second case makes the own player the offline one, to settle which colour wins when both
// rules apply.
TEST(LobbyScreen, OwnEntryMintOfflineMutedHintForTheHostOnly) {
    struct Case {
        std::int64_t own;
        bool host;
    };
    for (const Case tc : {Case{1, true}, Case{2, false}, Case{3, false}}) {
        SCOPED_TRACE(::testing::Message() << "own " << tc.own << (tc.host ? " host" : ""));
        Screen s(1280, 800);
        Lobby l(tc.own, tc.host, 5);
        l.room.Frame(s);
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const std::int64_t id = i + 1;
            // The names start 64 px into the column, 10 px after the picture's right edge. The box
            // checked is 190 px wide and ends at 254, inside the 260 px column, so a neighbour's
            // name cannot be counted.
            const int x = 120 + 260 * (i % 4) + 64;
            const int y = 358 + 56 * (i / 4);
            // The order of the conditions is the rule being tested: being the own player comes
            // before being offline, so player 2 seen by himself is mint, not muted.
            const Color want = id == tc.own ? colorMint : id == 2 ? colorMuted : colorText;
            EXPECT_GT(s.CountColor(x, y, x + 190, y + 34, want), 10);
            for (const Color other : {colorMint, colorMuted, colorText}) {
                if (other != want) {
                    EXPECT_EQ(s.CountColor(x, y, x + 190, y + 34, other), 0);
                }
            }
        }
        // With 5 players in 4 columns the hint sits at 502.
        EXPECT_EQ(s.Count(0, 470, 1280, 496, notBg), 0);
        // The title needs a Line of its own because it is drawn by handCenter. Its band, 184 to
        // 235, shares rows 230 to 235 with the band of the server line; each is compared with a
        // reference holding one text, so neither text may reach into those rows. The server line
        // ends after its label because the test sets no address.
        ExpectLines(
            s,
            {tc.host ? Centred("Jsi zakladatel místnosti. Až budou všichni tady, zmáčkni Enter.",
                               colorMint, true, 502, 26)
                     : Centred("Čekáme, až průvodce spustí hru…", colorText, false, 502, 26),
             Line{184, 236, [](Canvas& c) { handCenter(c, "Místnost – Eva", colorMint, 190, 38); }},
             Centred("server: ", colorMuted, false, 236, 22),
             Centred("V místnosti jsou:", colorText, true, 300, 26),
             Centred("Esc = odejít · M = zvuk", colorMuted, false, 750, 22)});
    }
}

// Zero players make zero rows, so the hint moves up to 390 + 56 · 0. It is looked for in mint, the
// colour of the host's line.
TEST(LobbyScreen, EmptyRosterPutsTheHintAt390) {
    Screen s(1280, 800);
    Lobby l(1, true, 0);
    l.room.Frame(s);
    EXPECT_EQ(s.Count(0, 340, 1280, 390, notBg), 0);
    EXPECT_GT(s.CountColor(0, 390, 1280, 420, colorMint), 30);
}

// ---------------------------------------------------------------------------------- leave

TEST(AskBand, CoversTheMiddleHundredRowsOnlyWhenAsked) {
    // The band is centred on the window: rows 350 to 449 at height 800, and 200 to 249 plus the
    // next fifty at height 500.
    for (const int h : {800, 500}) {
        SCOPED_TRACE(h);
        Screen s(1280, h);
        Lobby l(1, true, 2);
        l.room.g.ask = true;
        l.room.Frame(s);
        ExpectBox(s, 0, h / 2 - 50, 1280, 100, colorCoral);
        EXPECT_EQ(s.At(1279, h / 2 - 50), colorCoral);
        EXPECT_NE(s.At(1279, h / 2 + 50), colorCoral);
        // ExpectLines clears to the background colour, so the reference has to paint the coral
        // band itself before the text.
        ExpectLines(s, {Line{h / 2 - 50, h / 2 + 50, [h](Canvas& c) {
                                 rect(c, 0, h / 2 - 50, 1280, 100, colorCoral);
                                 center(c, "Opravdu odejít z místnosti?   A = ano · N = ne",
                                        colorBlack, true, h / 2 - 18, 30);
                             }}});
    }
    // The same room without the question: no coral anywhere, so the band depends on `ask` alone.
    Screen s(1280, 800);
    Lobby l(1, true, 2);
    l.room.Frame(s);
    EXPECT_EQ(InBand(s, 0, 800, colorCoral), 0);
}

TEST(Czech, PlayerCountsTakeTheirForm) {
    struct Case {
        std::int64_t n;
        std::string want;
    };
    // One form serves 1, another 2 to 4, and the third all the rest, including 0 and 22: the last
    // digit does not decide. Negative counts become 0 and huge ones stop at 9999, so the text
    // stays short whatever number a reply carries.
    for (const Case& c : std::vector<Case>{{0, "0 hráčů"},
                                           {1, "1 hráč"},
                                           {2, "2 hráči"},
                                           {4, "4 hráči"},
                                           {5, "5 hráčů"},
                                           {11, "11 hráčů"},
                                           {22, "22 hráčů"},
                                           {-1, "0 hráčů"},
                                           {INT64_MIN, "0 hráčů"},
                                           {INT64_MAX, "9999 hráčů"}}) {
        EXPECT_EQ(playerCount(c.n), c.want) << c.n;
    }
}

TEST(FounderLine, NamesEveryClassroomAddress) {
    EXPECT_EQ(founderAddressText({}), "Kamarádi se nepřipojí: počítač není připojený k síti.");
    EXPECT_EQ(founderAddressText({"10.0.0.12"}), "Kamarádi se připojí na adrese 10.0.0.12");
    EXPECT_EQ(founderAddressText({"10.0.0.12", "192.168.5.3"}),
              "Kamarádi se připojí na adrese 10.0.0.12 nebo 192.168.5.3");
}

TEST(LobbyScreen, TheFounderSeesWhereTheOthersConnect) {
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host);
        Screen s(1280, 800);
        Lobby l(1, host, 5);
        l.room.g.lan = {"10.0.0.12", "192.168.5.3"};
        l.room.Frame(s);
        // Under the founder's line at 502; the Part's lines stay where they are.
        std::vector<Line> lines = {Centred("Esc = odejít · M = zvuk", colorMuted, false, 750, 22)};
        if (host) {
            lines.push_back(Centred(founderAddressText(l.room.g.lan), colorGold, true, 546, 32));
            lines.push_back(
                Centred("Jsi zakladatel místnosti. Až budou všichni tady, zmáčkni Enter.",
                        colorMint, true, 502, 26));
        } else {
            EXPECT_EQ(InBand(s, 530, 740, colorGold), 0);
        }
        ExpectLines(s, lines);
    }
}

TEST(LobbyScreen, FortyLongNamesFitWithoutTouching) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1280, 800}, {1024, 768}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Screen s(w, h);
        playtest::Round room(1, true);
        room.Edit([](client::Client& cl) {
            cl.Room = "Místnost – Eva";
            for (int i = 1; i <= 40; ++i) {
                // Numbers from 10001 to 10040 give every name the same number of characters, so
                // each cell of the grid is tested with a long name.
                cl.Players.push_back(Info(i, "Bartoloměj " + std::to_string(10000 + i),
                                          std::string(proto::Animals[i % 8].Key)));
            }
        });
        room.g.lan = {"10.0.0.12"};
        room.Frame(s);
        const RosterLayout lay = rosterLayout(w, h, 40, true);
        // Everybody must have a cell of their own. A smaller number would mean that some players
        // were replaced by a count, as in the huge roster below.
        EXPECT_EQ(lay.shown, 40u);
        // Between two columns, from the end of one name to the next picture, only background.
        for (std::size_t col = 1; col < lay.cols; ++col) {
            const int x = static_cast<int>(lay.x0 + lay.colW * static_cast<double>(col));
            // The strip covers the last 10 px of the column on the left and the first 2 px of this
            // one. The loop starts at column 1 because the first column has no neighbour on its
            // left.
            EXPECT_EQ(s.Count(x - 10, 350, x + 2, static_cast<int>(lay.hintY) - 20, notBg), 0)
                << "column " << col;
        }
        const int hy = static_cast<int>(lay.hintY);
        ExpectLines(s, {Centred("Jsi zakladatel místnosti. Až budou všichni tady, zmáčkni Enter.",
                                colorMint, true, hy, 26),
                        Centred(founderAddressText({"10.0.0.12"}), colorGold, true, hy + 44, 32),
                        Centred("Esc = odejít · M = zvuk", colorMuted, false, h - 50, 22)});
    }
}

TEST(LobbyScreen, AHugeRosterCountsThoseNotShown) {
    Screen s(1280, 800);
    Lobby l(1, false, 10000);
    l.room.Frame(s);
    const RosterLayout lay = rosterLayout(1280, 800, 10000, false);
    ASSERT_LT(lay.shown, 10000u);
    // The last cell shown holds the count instead of a player. Cells fill row by row, so the
    // remainder by the number of columns gives its column and the whole quotient its row.
    const auto last = lay.shown - 1;
    const int x = static_cast<int>(lay.x0 + lay.colW * static_cast<double>(last % lay.cols));
    const int y = static_cast<int>(350 + lay.step * static_cast<double>(last / lay.cols));
    EXPECT_GT(s.CountColor(x, y, x + static_cast<int>(lay.colW), y + 30, colorMuted), 20)
        << "the count of the others";
    ExpectLines(s, {Centred("Esc = odejít · M = zvuk", colorMuted, false, 750, 22)});
}

TEST_F(Rooms, ALongListScrollsToTheHighlight) {
    struct Case {
        int rooms, h, sel;
        bool scrolls;
    };
    // The same 8 rooms need scrolling at height 800 and fit at 1080. With 40 rooms, row 41 is the
    // second action row, below the list rather than in it.
    const std::vector<Case> cases = {
        {0, 800, 0, false},  {8, 800, 7, true},   {8, 1080, 7, false},
        {40, 800, 30, true}, {40, 800, 41, true}, {40, 800, 0, true},
    };
    std::vector<proto::RoomInfo> all;
    for (int i = 0; i < 40; ++i) {
        all.push_back({"Místnost číslo " + std::to_string(i) + " s velmi dlouhým jménem do šířky",
                       4700 + i, i, proto::Phase::Lobby, ""});
    }
    auto eight = Finder({all.begin(), all.begin() + 8});
    auto forty = Finder(all);
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << tc.rooms << " rooms, row " << tc.sel << ", H " << tc.h);
        Screen s(1280, tc.h);
        Menu m;
        m.g.scr = Page::Rooms;
        m.g.name = U"Eva";
        std::unique_ptr<client::Finder>& f = tc.rooms == 8 ? eight : forty;
        // With no rooms the game keeps a null finder and `forty` stays where it is, ready for the
        // later cases.
        if (tc.rooms) {
            m.g.finder = std::move(f);
        }
        const auto rooms = m.g.finder ? m.g.finder->Rooms() : std::vector<proto::RoomInfo>{};
        m.g.sel = tc.sel;
        tieSelection(m.g, rooms);
        // Two passes are needed: the first layout, from the top of the list, tells scrollToShow
        // how many rows fit; the second uses the resulting first row, so `lay` describes the frame
        // that is about to be drawn.
        RoomListLayout lay = roomListLayout(1280, tc.h, tc.rooms, 0, false);
        m.g.roomsTop = scrollToShow(lay, tc.sel);
        lay = roomListLayout(1280, tc.h, tc.rooms, m.g.roomsTop, false);
        m.Frame(s);
        EXPECT_EQ(lay.shown < tc.rooms, tc.scrolls);
        // A room's bar is placed relative to the first room shown, while an action's bar is
        // counted from the end of the rooms and does not move with the scrolling.
        const int barY =
            static_cast<int>(tc.sel < tc.rooms ? lay.roomsY + 52 * (tc.sel - lay.first)
                                               : lay.actionsY + 52 * (tc.sel - tc.rooms));
        ExpectBox(s, 260, barY, 760, 46, colorGreen);
        // Two action rows of 52 px make 104, and h − 56 is where the band of the bottom hint
        // begins.
        EXPECT_LE(lay.actionsY + 104, tc.h - 56) << "the action rows stay on screen";
        // Rows are cut to their bar; nothing but the hint below the last row.
        EXPECT_EQ(s.Count(1010, 250, 1280, tc.h - 60, [](Color c) { return c == colorText; }), 0);
        EXPECT_EQ(s.Count(0, static_cast<int>(lay.actionsY) + 104, 1280, tc.h - 56, notBg), 0);
        // The cues: muted triangles above and below the rows when rows are hidden there.
        EXPECT_EQ(s.CountColor(620, static_cast<int>(lay.roomsY) - 20, 660,
                               static_cast<int>(lay.roomsY) - 4, colorMuted) > 0,
                  lay.above);
        const int under = static_cast<int>(lay.roomsY + 52 * lay.shown);
        EXPECT_EQ(s.CountColor(620, under - 6, 660, under + 10, colorMuted) > 0, lay.below);
        if (tc.rooms) {
            f = std::move(m.g.finder);
        }
    }
}

// Each message is followed by what to do next, 44 px below it. No finder is set, so the message
// stands at 474, its place when the list is empty.
TEST_F(Rooms, MessagesShowTheirNextStep) {
    struct Case {
        std::string name;
        std::function<void(Game&)> set;
        std::string text, next;
        Color color;
    };
    const std::vector<Case> cases = {
        {"nothing heard for 3 s", [](Game& g) { g.guide = true; }, std::string(guideText),
         std::string(guideStep), colorCream},
        {"the room closed", [](Game& g) { g.err = "Spojení se serverem se přerušilo."; },
         "Spojení se serverem se přerušilo.",
         "Místnost se zavřela. Vyber jinou místnost, nebo založ novou.", colorCoral},
        {"connecting",
         [](Game& g) {
             // The dialer returns an error instead of opening a connection, so the test needs no
             // server. It has to be set before PendingDial is built, since that is given g.opts.
             g.opts.dialer = [](auto&&...) -> Result<std::unique_ptr<client::Client>> {
                 return Error{"ne"};
             };
             g.dialing = std::make_unique<PendingDial>(g.opts, "10.0.0.9", "Eva", "liska", "");
         },
         "Připojuji se na adresu 10.0.0.9…", "Esc = zrušit", colorMint},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Screen s(1280, 800);
        Menu m;
        m.g.scr = Page::Rooms;
        m.g.name = U"Eva";
        tc.set(m.g);
        m.Frame(s);
        ExpectLines(s, {Centred(tc.text, tc.color, true, 474, 24),
                        Centred(tc.next, colorCream, false, 518, 22)});
    }
}

TEST(AskBand, ClicksOnTheAnswers) {
    Screen s(1280, 800);
    const double tw = width("Opravdu odejít z místnosti?   A = ano · N = ne", true, 30);
    // The question is centred on x = 640, so measuring parts of it gives the place of each answer:
    // `yes` is the right edge of the A, and `no` lies 10 px before the end of the text.
    const double start = 640 - tw / 2;
    const double yes = start + width("Opravdu odejít z místnosti?   A", true, 30);
    const double no = start + tw - 10;
    struct Case {
        double x, y;
        int want;
    };
    // no + 20 is 10 px past the text and still counts as no, so the answer's area is wider than
    // its letters. The question itself answers nothing, and neither do rows 300 and 460, which are
    // outside the band at 350 to 449.
    for (const Case& c : std::vector<Case>{{yes, 400, 1},
                                           {no, 400, -1},
                                           {no + 20, 360, -1},
                                           {start + 20, 400, 0},
                                           {yes, 300, 0},
                                           {no, 460, 0}}) {
        EXPECT_EQ(askAnswerAt(1280, 800, c.x, c.y), c.want) << c.x << "," << c.y;
    }
    // Through Update: a click on "N = ne" closes the question, one on "A = ano" leaves.
    Lobby l(1, false, 2);
    l.room.g.ask = true;
    ManualInput in;
    in.Press(Click{no, 400});
    Update(l.room.g, in);
    EXPECT_FALSE(l.room.g.ask);
    // The first click has closed the question, so it must be opened again before the second one
    // can be answered.
    l.room.g.ask = true;
    in.Advance();
    in.Press(Click{yes, 400});
    Update(l.room.g, in);
    EXPECT_EQ(l.room.g.scr, Page::Rooms);
}

// ---------------------------------------------------------------------------------- tiny windows

TEST_F(Rooms, EveryMenuScreenSurvivesTinyWindows) {
    // With rows of min(w − 40, 760) px, the widths 1, 10 and 39 all give a negative row width; 39
    // gives −1. The long name, the address and the error make sure there is text to draw on each
    // page.
    auto f = Finder({{"Sklep", 4747, 3, proto::Phase::Lobby, ""}});
    for (const auto& [w, h] :
         std::vector<std::pair<int, int>>{{1, 1}, {10, 10}, {39, 30}, {120, 60}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Screen s(w, h);
        Menu m;
        m.g.name = U"Žížala-2 s dlouhým jménem";
        m.g.addr = U"192.168.100.100:4747";
        m.g.err = "chyba";
        m.g.finder = std::move(f);
        for (const Page scr : {Page::Name, Page::Rooms, Page::Addr}) {
            m.g.scr = scr;
            m.g.sel = 1;
            m.Frame(s);
        }
        f = std::move(m.g.finder);
        Lobby l(1, true, 9);
        l.room.g.ask = true;
        l.room.Frame(s);
        // What matters is that drawing gets this far. The opaque first pixel shows that the frame
        // was painted even in a window of one pixel.
        EXPECT_EQ(s.At(0, 0).a, 255);
    }
}

} // namespace
} // namespace tunelov::app
