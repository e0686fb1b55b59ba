// The layers over the map view drawn by the real software renderer: the top bar with the radar,
// the bottom bar, the fading meeting banners, the end panel, and what a steady frame costs in
// textures.

#include "tests/dovu_play_fixture.h"

#include "window/screens/play.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

// Textures the program makes and destroys, counted by standing in front of SDL's own functions:
// the window program is linked statically into this test, so its calls land here first.
std::atomic<long> texturesLive{0};

template <class Fn> Fn realSdl(const char* name) {
    void* sym = dlsym(RTLD_NEXT, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof sym);
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

} // namespace

extern "C" SDL_Texture* SDL_CreateTexture(SDL_Renderer* r, Uint32 format, int access, int w,
                                          int h) {
    using Fn = SDL_Texture* (*)(SDL_Renderer*, Uint32, int, int, int);
    static const Fn real = realSdl<Fn>("SDL_CreateTexture");
    SDL_Texture* t = real(r, format, access, w, h);
    texturesLive += t ? 1 : 0;
    return t;
}

extern "C" SDL_Texture* SDL_CreateTextureFromSurface(SDL_Renderer* r, SDL_Surface* s) {
    using Fn = SDL_Texture* (*)(SDL_Renderer*, SDL_Surface*);
    static const Fn real = realSdl<Fn>("SDL_CreateTextureFromSurface");
    SDL_Texture* t = real(r, s);
    texturesLive += t ? 1 : 0;
    return t;
}

extern "C" void SDL_DestroyTexture(SDL_Texture* t) {
    using Fn = void (*)(SDL_Texture*);
    static const Fn real = realSdl<Fn>("SDL_DestroyTexture");
    texturesLive -= t ? 1 : 0;
    real(t);
}

namespace tunelov::app {
namespace {

using namespace std::chrono_literals;
using namespace playtest;

bool near(Color a, Color b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// The horizontal extent [first, last] of the pixels in a band of rows that pred picks.
std::pair<int, int> extent(const Screen& s, int x0, int x1, int y0, int y1,
                           const std::function<bool(Color)>& pred) {
    int first = -1;
    int last = -1;
    for (int x = x0; x < x1; ++x) {
        if (s.Count(x, y0, x + 1, y1, pred) > 0) {
            first = first < 0 ? x : first;
            last = x;
        }
    }
    return {first, last};
}

// Where the top bar puts the radar: after the name and after the counter, each measured.
double radarX(std::string_view name, std::string_view counter) {
    const double gx = 258 + width(name, true, 24) + 40;
    return gx + 30 + width(counter, true, 24) + 40;
}

TEST(Hud, RadarBoxHasTheLevelsColourAndRoomForTheArrow) {
    struct Case {
        std::int64_t otherX; // the nearest player of another group, on the own row
        std::string label;
        int level;
        bool arrow;
    };
    const Case cases[] = {
        {15, "HORKO!!!", 5, true},
        {60, "Zima", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Screen s(1280, 800);
        Round round;
        // Seven crystals; Eva and Jan together, five online.
        round.Start(
            200, 100,
            {Info(1, "Eva"), Info(2, "Jan"), Info(3, "Ola"), Info(4, "Petr"), Info(5, "Ema")},
            {Place(1, 10, 10, 1, true, 7), Place(2, 12, 10, 1), Place(3, c.otherX, 10, 3),
             Place(4, 100, 10, 4), Place(5, 10, 90, 5)});
        round.Frame(s);

        const double rx = radarX("Eva", "7     parta 2/5");
        const int bx = static_cast<int>(std::lround(rx + width("kamarád:", false, 24) + 12));
        const int bw =
            static_cast<int>(std::lround(width(c.label, true, 24) + (c.arrow ? 64 : 24)));
        const Color box = radarColors[c.level];
        EXPECT_EQ(s.At(bx + 2, 10), box);
        EXPECT_EQ(s.At(bx + bw - 2, 46), box);
        EXPECT_EQ(s.At(bx - 2, 10), colorPanel);
        EXPECT_EQ(s.At(bx + bw + 2, 10), colorPanel);
        EXPECT_EQ(s.At(bx + 2, 50), colorPanel);
        EXPECT_GT(s.CountColor(bx + 12, 14, bx + bw - 40, 42, colorBlack), 30); // the label
        if (c.arrow) {
            EXPECT_GT(s.CountColor(bx + bw - 40, 16, bx + bw - 16, 40, colorBlack), 20);
        }
    }
}

// Without a radar reading the bar tells when everyone online is in one group, and says nothing
// for a player alone. The bottom bar shows the room's latest message.
TEST(Hud, WithoutRadarAndTheBottomBar) {
    struct Case {
        const char* what;
        std::vector<proto::Pos> pos;
        std::string counter;
        bool everyone;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"alone online",
         {Place(1, 10, 10, 1), Place(2, 20, 10, 2, false)},
         "0     parta 1/1",
         false,
         {}},
        {"one group",
         {Place(1, 10, 10, 1), Place(2, 80, 10, 1)},
         "0     parta 2/2",
         true,
         {"Jan se připojil.", "Krystal! Máš jich 3."}},
        {"not in the round",
         {Place(2, 10, 10, 2), Place(3, 80, 10, 3)},
         "0     parta 0/2",
         true,
         {"Krystal! Máš jich 3."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s(1280, 800);
        Round round;
        round.Start(200, 100, {Info(1, "Eva"), Info(2, "Jan"), Info(3, "Ola")}, c.pos);
        for (const std::string& line : c.log) {
            round.Say(line);
        }
        round.Frame(s);

        const int rx = static_cast<int>(std::lround(radarX("Eva", c.counter)));
        const auto notPanel = [](Color p) { return p != colorPanel; };
        // The sound mark keeps the bar's right end (the last 56 pixels).
        const auto [first, last] = extent(s, rx - 20, 1280 - 56, 8, 48, notPanel);
        if (c.everyone) {
            EXPECT_NEAR(first, rx, 3);
            EXPECT_NEAR(last, rx + width("všichni jsou v partě!", true, 24), 4);
        } else {
            EXPECT_EQ(first, -1);
        }
        const int mint = s.CountColor(16, 744, 700, 770, colorMint);
        EXPECT_EQ(mint > 0, !c.log.empty());
        if (!c.log.empty()) {
            const auto [l0, l1] =
                extent(s, 0, 1280, 744, 770, [](Color p) { return p != colorBg; });
            EXPECT_NEAR(l1 - l0, width(c.log.back(), true, 22), 4); // the last line
        }
        EXPECT_GT(s.CountColor(16, 772, 600, 796, colorMuted), 0); // the key help
    }
}

// Banners for short names are 390 wide, centred over the map area (x 490), from y 76 down.
TEST(Banners, StackOldestOnTop) {
    Screen s(1280, 800);
    Round round;
    round.Start(109, 54,
                {Info(1, "Eva"), Info(2, "Jan"), Info(3, "Bartoloměj Veliký"),
                 Info(4, "Maximilián Dlouhý")},
                {Place(1, 100, 50, 1)});
    round.Met(1, 2, 10);
    round.clock.Advance(100ms);
    round.Met(2, 1, 11);
    round.clock.Advance(100ms);
    round.Met(3, 4, 12);
    round.Frame(s);

    for (const int y : {76, 184, 292}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(s.At(300, y + 4), colorGreen);
        EXPECT_EQ(s.At(300, y + 92), colorGreen);
        EXPECT_EQ(s.At(300, y - 4), colorUnseen);
        EXPECT_EQ(s.At(300, y + 100), colorUnseen);
        EXPECT_EQ(s.At(285, y + 4), y == 292 ? colorGreen : colorUnseen); // long names: wider
    }
    EXPECT_EQ(s.At(300, 404), colorUnseen);
}

// The whole banner fades: where its text lies over its green, the text itself shows through to
// the map, not to a faded green under it.
TEST(Banners, FadeOutAsOneImage) {
    struct Case {
        std::chrono::milliseconds age;
        double alpha;
        std::size_t left; // flashes still held by the client
    };
    const Case cases[] = {
        {0ms, 1, 1},
        {2500ms, 1, 1},
        {2750ms, 0.5, 1},
        {3000ms, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age.count());
        const auto over = [&c](Color top) {
            const auto mix = [&c](std::uint8_t a, std::uint8_t b) {
                return static_cast<std::uint8_t>(std::lround(a * c.alpha + b * (1 - c.alpha)));
            };
            return Color{mix(top.r, colorUnseen.r), mix(top.g, colorUnseen.g),
                         mix(top.b, colorUnseen.b), 255};
        };
        Screen s(1280, 800);
        Round round;
        round.Start(109, 54, {Info(1, "Eva"), Info(2, "Jan")}, {Place(1, 100, 50, 1)});
        round.Met(1, 2, 10);
        round.clock.Advance(c.age);
        round.Frame(s);
        const Color got = s.At(300, 80);
        EXPECT_TRUE(near(got, over(colorGreen), 2))
            << Show(got) << " want " << Show(over(colorGreen));
        if (c.alpha > 0) {
            const Color text = over(colorText);
            EXPECT_GT(s.Count(295, 128, 685, 172, [&](Color p) { return near(p, text, 2); }), 20);
        }
        round.Edit([&](client::Client& cl) { EXPECT_EQ(cl.Flashes.size(), c.left); });
    }
}

TEST(EndPanel, GeometryScoresTimeAndFooter) {
    struct Case {
        int W;
        bool host;
        std::int64_t elapsed;
        int left, right; // the panel's x range; y is 210 … 590 for four players in 800
        std::string time;
        std::string footer;
    };
    const Case cases[] = {
        {1280, true, 125, 360, 920, "2:05", "Enter = další kolo"},
        {500, false, 3600, 20, 480, "60:00", "Čekáme na další kolo…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.W);
        Screen s(c.W, 800);
        Round round(1, c.host);
        const std::vector<proto::PlayerInfo> players = {
            Info(1, "Eva", "mravenec", true, 2), Info(2, "Jan", "liska", true, 5),
            Info(3, "Ola", "jezek", false, 0), Info(4, "Petr", "mys", true, 1)};
        round.Start(109, 54, players, {Place(1, 50, 30, 1)});
        round.End(c.elapsed, players);
        round.Frame(s);

        const auto notGreen = [](Color p) { return p != colorGreen; };
        EXPECT_EQ(s.At(c.left + 2, 212), colorGreen);
        EXPECT_EQ(s.At(c.right - 2, 588), colorGreen);
        EXPECT_NE(s.At(c.left - 2, 212), colorGreen);
        EXPECT_NE(s.At(c.right + 2, 588), colorGreen);
        EXPECT_NE(s.At(c.left + 2, 207), colorGreen);
        EXPECT_NE(s.At(c.right - 2, 593), colorGreen);

        const int cx = c.W / 2;
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const int ry = 370 + 40 * i;
            EXPECT_EQ(s.At(cx + 100, ry + 14) == colorCyan, i < 4); // the gem of each row
        }
        const auto [t0, t1] = extent(s, c.left, c.right, 286, 316, notGreen);
        EXPECT_NEAR(t1 - t0, width("Celá síť je propojená za " + c.time, false, 24), 5);
        const auto [f0, f1] = extent(s, c.left, c.right, 546, 576, notGreen);
        EXPECT_NEAR(f1 - f0, width(c.footer, true, 24), 5);
        EXPECT_NEAR((f0 + f1) / 2.0, cx, 3);
    }
}

// A steady frame with two banners renders no new text and leaves no texture behind: the
// banners' offscreen images go within the frame.
TEST(PlayFrame, SteadyFramesMakeNoTexturesLast) {
    Screen s(1280, 800);
    Round round(1, true);
    std::vector<proto::PlayerInfo> players;
    std::vector<proto::Pos> pos;
    for (int id = 1; id <= 6; ++id) {
        players.push_back(Info(id, "Hráč " + std::to_string(id), "liska"));
        pos.push_back(Place(id, 40 + 3 * id, 30, id % 3 + 1));
    }
    round.Start(109, 54, players, pos, proto::CellEarth);
    for (int i = 0; i < 20; ++i) {
        round.Met(1 + i % 6, 1 + (i + 2) % 6, 30 + 7 * i);
    }
    round.clock.Advance(3s); // only the two meetings below still show
    round.Met(1, 2, 200);
    round.Met(3, 4, 201);
    round.Say("Krystal! Máš jich 1.");
    round.End(201, players);

    round.Frame(s);
    const std::size_t made = TextTexturesCreated();
    const std::size_t cached = TextCacheSize();
    const long live = texturesLive;
    EXPECT_LE(cached, textCacheLimit);
    for (int frame = 0; frame < 100; ++frame) {
        round.Frame(s);
    }
    EXPECT_EQ(TextTexturesCreated(), made);
    EXPECT_EQ(TextCacheSize(), cached);
    EXPECT_EQ(texturesLive, live);
    round.Edit([](client::Client& cl) { EXPECT_EQ(cl.Flashes.size(), 2U); });
    EXPECT_EQ(s.At(490, 80), colorGreen); // the banners were there all along
}

} // namespace
} // namespace tunelov::app
