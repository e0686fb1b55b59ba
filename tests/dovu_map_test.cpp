// The map view of a round drawn by the real software renderer: the camera, the squares, the
// players as far as this player may see them, the side panel of meetings, and windows too
// small for any of it.

#include "tests/dovu_play_fixture.h"

#include "window/screens/play.h"
#include "window/screens/screens.h"

#include <gtest/gtest.h>

namespace tunelov::app {
namespace {

using namespace std::chrono_literals;
using namespace playtest;

TEST(MapView, ClampViewKeepsTheCameraOnTheMapOrCentresIt) {
    struct Case {
        std::int64_t start, view, size, want;
    };
    const Case cases[] =
        {
            {-9, 25, 109, 0}, {96, 25, 109, 84}, {44, 18, 54, 36}, {50, 25, 109, 50},
            {7, 25, 25, 0},   {3, 118, 109, -4}, {40, 58, 54, -2}, {0, 8, 5, -1},
            {-3, -6, 109, 0}, // a window too small for one square
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << ", " << c.view << ", " << c.size);
        EXPECT_EQ(clampView(c.start, c.view, c.size), c.want);
    }
}

TEST(MapView, CameraFollowsTheOwnPlayerWithinTheMap) {
    struct Case {
        double W, H;
        bool own;
        std::int64_t x, y;
        std::int64_t cols, rows, camX, camY;
    };
    const Case cases[] = {
        {1280, 800, true, 3, 3, 25, 18, 0, 0},       {1280, 800, true, 108, 53, 25, 18, 84, 36},
        {1280, 800, true, 50, 30, 25, 18, 38, 21},   {1280, 800, false, 0, 0, 25, 18, 0, 0},
        {4980, 2396, true, 100, 5, 118, 58, -4, -2}, {4980, 2396, true, 0, 50, 118, 58, -4, -2},
        {200, 150, true, 50, 30, -1, 1, 50, 30},     {1, 1, true, 50, 30, -6, -1, 53, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << " own " << c.x << "," << c.y);
        Round round;
        round.Start(109, 54, {Info(1, "Eva")},
                    {c.own ? Place(1, c.x, c.y, 1) : Place(2, c.x, c.y, 2)});
        round.Edit([&](client::Client& cl) {
            const MapFrame f = mapFrame(cl, c.W, c.H);
            EXPECT_EQ(f.cols, c.cols);
            EXPECT_EQ(f.rows, c.rows);
            EXPECT_EQ(f.camX, c.camX);
            EXPECT_EQ(f.camY, c.camY);
        });
    }
}

// The play screen laid out against the window's own size, whatever the window's size.
void drawUnscaled(Round& round, Screen& s) {
    Canvas c = UseScale(s.c, 1);
    rect(c, 0, 0, c.W, c.H, colorBg);
    const View v = viewOf(round.g);
    std::lock_guard lock(v.cl->Mu);
    drawGame(v, c, c.W, c.H);
}

// In a view wider and taller than the map, the map sits in the middle of the map area. (A window
// this large draws its frame scaled up; the view is drawn unscaled here to see 118 columns.)
TEST(MapView, SmallMapIsDrawnCentred) {
    Screen s(4980, 2396);
    Round round;
    round.Start(109, 54, {Info(1, "Eva")}, {Place(1, 5, 5, 1)});
    drawUnscaled(round, s);
    const int right = 160 + 109 * 40;
    const int bottom = 136 + 54 * 40;
    EXPECT_EQ(s.At(161, 137), colorUnseen);
    EXPECT_EQ(s.At(158, 137), colorBg);
    EXPECT_EQ(s.At(161, 134), colorBg);
    EXPECT_EQ(s.At(right - 2, bottom - 2), colorUnseen);
    EXPECT_EQ(s.At(right + 1, bottom - 2), colorBg);
    EXPECT_EQ(s.At(right - 2, bottom + 1), colorBg);
}

// The own player in the middle of the view; what the squares draw beyond the map area goes
// under the side panel and the bottom bar.
TEST(MapView, OwnPlayerCentredAndPanelsCoverTheEdges) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54, {Info(1, "Eva")}, {Place(1, 50, 30, 1)});
    round.SeeAll();
    round.Frame(s);
    // Own square (50, 30) at (480, 416): the dark rim 25 px above the disc's centre.
    EXPECT_EQ(s.At(500, 411), colorBg);
    EXPECT_EQ(s.At(300, 300), colorTunnel);
    EXPECT_EQ(s.At(975, 300), colorTunnel);
    EXPECT_EQ(s.At(990, 300), colorBg); // the 25th column lies under the side panel
    EXPECT_EQ(s.At(900, 738), colorTunnel);
    EXPECT_EQ(s.At(900, 770), colorBg); // the 18th row lies under the bottom bar
}

TEST(MapView, SquaresShowWhatThePlayerHasSeen) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54, {Info(1, "Eva")}, {Place(1, 50, 30, 1)}, proto::CellEarth);
    round.Edit([](client::Client& cl) {
        cl.Seen.assign(cl.Cells.size(), 0);
        for (std::int64_t x = 40; x < 46; ++x) {
            cl.Seen[static_cast<std::size_t>(x + 25 * cl.W)] = 1;
        }
        cl.Cells[static_cast<std::size_t>(41 + 25 * cl.W)] = proto::CellTunnel;
        cl.Cells[static_cast<std::size_t>(42 + 25 * cl.W)] = proto::CellRock;
        cl.Cells[static_cast<std::size_t>(43 + 25 * cl.W)] = proto::CellCrystal;
        cl.Cells[static_cast<std::size_t>(44 + 25 * cl.W)] = 7; // no such kind
    });
    round.Frame(s);
    // Row 25 is screen row 4 (y 216); column x is screen column x − 38.
    const auto square = [&](int col) { return s.Region(40 * col, 216, 40, 40); };
    const auto uniform = [](const std::vector<Color>& px, Color c) {
        return std::all_of(px.begin(), px.end(), [c](Color p) { return p == c; });
    };
    EXPECT_TRUE(uniform(s.Region(40 * 1, 216, 40, 40), colorUnseen)); // x 39, not seen
    EXPECT_FALSE(uniform(square(2), colorUnseen));                    // x 40, earth
    EXPECT_TRUE(uniform(square(3), colorTunnel));                     // x 41, tunnel
    EXPECT_NE(square(4), square(2));                                  // x 42, rock
    EXPECT_NE(square(5), square(2));                                  // x 43, crystal
    // The pale crystal over the brown earth.
    EXPECT_GT(s.Count(40 * 5, 216, 40 * 6, 256, [](Color c) { return c.b > c.r + 40; }), 20);
    EXPECT_TRUE(uniform(square(6), colorBg));            // x 44: an unknown kind draws nothing
    EXPECT_EQ(square(2), s.Region(40 * 7, 216, 40, 40)); // x 45, earth again
}

// A frame of a round paints every pixel of the window itself: where the map does not reach, under
// a square of a kind this client does not know, to the last column of a meeting banner, and
// around the end panel that hides the squares under it.
TEST(MapView, EveryPixelOfARoundsFrameIsPaintedAnew) {
    const Color marker{255, 0, 255, 255};
    struct Case {
        const char* what;
        int w, h;
        std::int64_t mapW, mapH, x, y;
        bool banner;
        bool ended = false;
    };
    for (const Case& k :
         {Case{"map inside the view", 1280, 800, 109, 54, 50, 30, false},
          Case{"small map, centred", 1280, 800, 12, 7, 3, 3, false},
          Case{"corner of the map, scaled", 1920, 1080, 109, 54, 0, 0, true},
          Case{"narrow map at 800 x 600", 800, 600, 5, 54, 2, 20, true},
          Case{"end panel, scaled", 1920, 1080, 109, 54, 50, 30, false, true},
          Case{"end panel at 1024 x 768", 1024, 768, 109, 54, 50, 30, true, true}}) {
        SCOPED_TRACE(k.what);
        Screen s(k.w, k.h);
        Round round;
        round.Start(k.mapW, k.mapH, {Info(1, "Eva"), Info(2, "Ota", "liska")},
                    {Place(1, k.x, k.y, 1), Place(2, k.x + 1, k.y, 2)}, proto::CellEarth);
        round.SeeAll();
        round.Edit([](client::Client& cl) { cl.Cells[1] = 7; }); // no such kind
        if (k.banner) {
            round.Met(1, 2, 12);
        }
        if (k.ended) {
            round.End(75, {Info(1, "Eva", "mravenec", true, 3), Info(2, "Ota", "liska", true, 1)});
        }
        for (int frame = 0; frame < 2; ++frame) { // the second draws the kept banner
            s.Fill(marker);
            round.Frame(s);
            EXPECT_EQ(s.CountColor(0, 0, k.w, k.h, marker), 0) << "frame " << frame;
        }
    }
}

TEST(MapView, SensedPlayerIsOnlyABlinkingMarker) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54, {Info(1, "Eva"), Info(2, "Jan", "liska")},
                {Place(1, 50, 30, 1), Place(2, 58, 30, 2)});
    round.SeeAll();
    const int sx = 40 * (58 - 38);
    const int sy = 56 + 40 * (30 - 21);
    const auto around = [&](Color c) {
        return s.CountColor(sx - 40, sy - 30, sx + 80, sy + 50, c);
    };

    round.Frame(s);
    EXPECT_GT(around(colorGold), 10);
    EXPECT_EQ(around(colorText), 0); // no name
    EXPECT_EQ(around(colorBg), 0);   // no disc

    setKitWallClock([] { return blinkOn() + 300ms; });
    round.Frame(s);
    EXPECT_EQ(around(colorTunnel), 120 * 80);
}

// Visible players: a disc in the group's colour, the animal when online and the sleeping
// picture when not, and a name over everyone but the own player.
TEST(MapView, VisiblePlayersShowGroupAnimalOrSleepAndName) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54,
                {Info(1, "Eva"), Info(2, "Jan", "liska"), Info(3, "Ola", "jezek"),
                 Info(4, "Petr", "liska"), Info(5, "Ema", "mys"), Info(6, "Adam", "mys")},
                {Place(1, 50, 30, 3), Place(2, 54, 33, 3, false), Place(3, 44, 33, 3, false),
                 Place(4, 54, 27, 3, true), Place(5, 52, 30, 9, false),
                 Place(6, 48, 30, -7, false)});
    round.SeeAll();
    round.Frame(s);

    struct Case {
        std::int64_t id, x, y;
        int group; // index into groupColors
        bool name;
    };
    const Case cases[] = {
        {1, 50, 30, 3, false}, {2, 54, 33, 3, true}, {3, 44, 33, 3, true},
        {4, 54, 27, 3, true},  {5, 52, 30, 1, true}, {6, 48, 30, 1, true},
    };
    const auto screenOf = [](std::int64_t x, std::int64_t y) {
        return std::pair{static_cast<int>(40 * (x - 38)), static_cast<int>(56 + 40 * (y - 21))};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto [sx, sy] = screenOf(c.x, c.y);
        EXPECT_GT(s.CountColor(sx, sy, sx + 40, sy + 40, groupColors[c.group]), 40);
        EXPECT_EQ(s.CountColor(sx, sy, sx + 40, sy + 40, groupColors[(c.group + 1) % 8]), 0);
        EXPECT_EQ(s.CountColor(sx - 30, sy - 26, sx + 70, sy - 4, colorText) > 0, c.name);
    }
    // Below its name, a player's picture: the same sleeping one for every animal offline.
    const auto picture = [&](std::int64_t x, std::int64_t y) {
        const auto [sx, sy] = screenOf(x, y);
        return s.Region(sx - 4, sy + 2, 48, 42);
    };
    EXPECT_EQ(picture(54, 33), picture(44, 33));
    EXPECT_NE(picture(54, 33), picture(54, 27));
}

TEST(MapView, PlayersJustBeyondTheViewStillReachIntoIt) {
    Screen s(1280, 800);
    Round round;
    // Camera (38, 21): square 37 is one left of the view, row 20 one above it.
    round.Start(109, 54, {Info(1, "Eva"), Info(2, "Jan"), Info(3, "Ola")},
                {Place(1, 50, 30, 1), Place(2, 37, 26, 1), Place(3, 45, 20, 1)});
    round.SeeAll();
    round.Frame(s);
    const auto notTunnel = [](Color c) { return c != colorTunnel; };
    EXPECT_GT(s.Count(0, 56 + 40 * 5, 6, 56 + 40 * 6, notTunnel), 20);
    EXPECT_GT(s.Count(40 * 7, 56, 40 * 8, 61, notTunnel), 20);
}

// Rows of the side panel: the meeting's two animals, the names and the time at the right end.
TEST(MeetsPanel, ListsTheNewestThatFit) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54, {Info(1, "Eva"), Info(2, "Jan", "liska"), Info(3, "Ola", "jezek")},
                {Place(1, 50, 30, 1)});
    for (int i = 0; i < 20; ++i) {
        round.Met(1 + i % 3, 1 + (i + 1) % 3, i == 19 ? 600 : i == 5 ? 75 : 100 + i);
    }
    round.Frame(s);
    const int px = 980;
    const auto notBg = [](Color c) { return c != colorBg; };
    EXPECT_GT(s.Count(px + 14, 118, px + 44, 148, notBg), 50);
    EXPECT_GT(s.Count(px + 14, 678, px + 44, 708, notBg), 50);
    EXPECT_EQ(s.Count(px + 14, 718, px + 44, 740, notBg), 0);

    // The time's right end is at W − 14; its left end tells which text it is.
    const auto timeLeft = [&](int y) {
        for (int x = 1280 - 120; x < 1280; ++x) {
            if (s.Count(x, y, x + 1, y + 30, notBg) > 0) {
                return x;
            }
        }
        return -1;
    };
    EXPECT_NEAR(timeLeft(121), 1266 - width("10:00", false, 17), 3);
    EXPECT_NEAR(timeLeft(681), 1266 - width("1:15", false, 17), 3);
}

TEST(MeetsPanel, LongNamesAreCutBeforeTheTime) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54, {Info(1, "Bartoloměj Veliký"), Info(2, "Maximilián Dlouhý")},
                {Place(1, 50, 30, 1)});
    round.Met(1, 2, 75);
    round.Frame(s);
    const int px = 980;
    int right = -1;
    for (int x = px + 84; x < 1280 - 60; ++x) {
        if (s.Count(x, 118, x + 1, 148, [](Color c) { return c != colorBg; }) > 0) {
            right = x;
        }
    }
    // Cut with the ellipsis, and ending before the time begins.
    EXPECT_GT(right, px + 84 + 120);
    EXPECT_LT(right, 1266 - width("1:15", false, 17) - 4);
}

TEST(MeetsPanel, NoMeetingsYet) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54, {Info(1, "Eva")}, {Place(1, 50, 30, 1)});
    round.Frame(s);
    const auto notBg = [](Color c) { return c != colorBg; };
    const int px = 980;
    EXPECT_GT(s.Count(px + 18, 118, px + 18 + static_cast<int>(width("Zatím nikdo.", false, 19)),
                      145, notBg),
              20);
    EXPECT_EQ(s.Count(px, 150, 1280, 740, notBg), 0);
}

TEST(MapView, TinyWindowsDrawWithoutFault) {
    const std::pair<int, int> sizes[] = {{1, 1},     {200, 150}, {299, 115},
                                         {300, 116}, {2, 800},   {1280, 2}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Screen s(w, h);
        Round round(1, true);
        round.Start(109, 54, {Info(1, "Eva"), Info(2, "Jan")},
                    {Place(1, 0, 0, 1), Place(2, 3, 0, 2)});
        round.Met(1, 2, 5);
        round.Met(2, 1, 6);
        round.Say("Krystal! Máš jich 1.");
        round.End(65, {Info(1, "Eva"), Info(2, "Jan")});
        round.Frame(s);
        EXPECT_EQ(s.At(0, 0).a, 255);
    }
}

// Another animal moves a square: it slides over from the square it left a little after the tick,
// and once there it is drawn exactly as a fresh mirror draws it.
TEST(MapView, OthersSlideBetweenSquaresAfterATick) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54, {Info(1, "Eva"), Info(2, "Jan", "liska")},
                {Place(1, 50, 30, 1), Place(2, 52, 30, 1)});
    round.SeeAll();
    // Camera (38, 21): Jan's disc, in its group's colour, centred at x = 580 on square 52 and at
    // 620 on square 53.
    const auto discX = [&] {
        double sum = 0;
        int n = 0;
        for (int y = 56 + 40 * 9 - 10; y < 56 + 40 * 10 + 10; ++y) {
            for (int x = 520; x < 680; ++x) {
                if (s.At(x, y) == groupColors[1]) {
                    sum += x;
                    ++n;
                }
            }
        }
        return n > 0 ? sum / n : -1.0;
    };
    round.Frame(s);
    const double before = discX();
    EXPECT_NEAR(before, 580, 8); // the animal covers part of the disc

    proto::Msg tick;
    tick.T = proto::Kind::Tick;
    tick.Pos = {Place(1, 50, 30, 1), Place(2, 53, 30, 1)};
    round.clock.Advance(50ms);
    round.Apply(tick);
    round.Frame(s);
    EXPECT_EQ(discX(), before) << "drawn a little behind the tick";

    double last = before;
    bool between = false;
    for (int f = 0; f < 30; ++f) {
        round.clock.Advance(std::chrono::nanoseconds(16'666'667));
        round.Frame(s);
        const double x = discX();
        EXPECT_GE(x, last - 0.5) << "never back";
        EXPECT_LE(x, last + 20) << "under half a square a frame";
        between = between || (x > before + 10 && x < before + 30);
        last = x;
    }
    EXPECT_TRUE(between) << "it slid";
    const std::vector<Color> walked = s.Region(0, 56, 980, 684);

    Round fresh;
    fresh.Start(109, 54, {Info(1, "Eva"), Info(2, "Jan", "liska")},
                {Place(1, 50, 30, 1), Place(2, 53, 30, 1)});
    fresh.SeeAll();
    fresh.Frame(s);
    EXPECT_EQ(s.Region(0, 56, 980, 684), walked) << "settled exactly on its square";
}

} // namespace
} // namespace tunelov::app
