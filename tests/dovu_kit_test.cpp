// The drawing kit drawn by the real SDL software renderer into a surface, with the built-in fonts
// and pictures, checked pixel by pixel.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "window/assets.h"
#include "window/display/display.h"
#include "window/testing/soft_screen.h"
#include "window/kit/kit.h"

namespace tunelov::app {
namespace {

// Draws with the kit into a 320 × 240 software screen and reads the pixels back. KitTest starts
// the screen and blackens it before each test; a test then draws through `c` and judges the result
// by single pixels, by the bounding box of matching pixels or by a snapshot of the whole screen.
// Pixels stay until the next Fill, so a test that measures two drawings apart fills in between.
// Blinking depends on a wall clock the tests set by hand, and the text cache is judged by how far
// its texture counter moves. KitInit has only a bare renderer, since its tests call InitKit
// themselves.
constexpr Color grey{128, 128, 128, 255};

// A W × H software screen with the kit loaded onto it.
class KitTest : public ::testing::Test {
protected:
    static constexpr int W = 320;
    static constexpr int H = 240;

    // A failed ASSERT leaves SetUp with a fatal failure, and GoogleTest then skips the test body,
    // so no test draws on a missing screen.
    void SetUp() override {
        auto screen = SoftScreen::Start(W, H);
        ASSERT_TRUE(screen) << screen.error().text;
        screen_ = std::move(screen.value());
        c = screen_->canvas();
        Fill(colorBlack);
    }
    void TearDown() override { screen_.reset(); }

    void Fill(Color col) { screen_->Fill(col); }
    Color Px(int x, int y) { return screen_->At(x, y); }
    std::vector<Color> Snapshot() { return screen_->Region(0, 0, W, H); }
    // The bounding box {x0, y0, x1, y1} (inclusive) of pixels that `is` accepts, if any.
    std::optional<std::array<int, 4>> Box(const std::function<bool(Color)>& is) {
        std::optional<std::array<int, 4>> b;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                if (!is(Px(x, y))) {
                    continue;
                }
                // The first accepted pixel seeds all four sides, so a result without a value means
                // that nothing matched. The sides are inclusive: a box from 10 to 49 is 49 + 1 -
                // 10 = 40 wide, hence the + 1 in the tests that measure sizes.
                if (!b) {
                    b = std::array<int, 4>{x, y, x, y};
                }
                (*b)[0] = std::min((*b)[0], x);
                (*b)[1] = std::min((*b)[1], y);
                (*b)[2] = std::max((*b)[2], x);
                (*b)[3] = std::max((*b)[3], y);
            }
        }
        return b;
    }
    // One channel above half is enough. Faint blended edge pixels on black are left out, so boxes
    // follow the solid part of the strokes.
    static bool Lit(Color p) { return p.r > 127 || p.g > 127 || p.b > 127; }
    static void SetClockMs(std::int64_t ms) {
        // The lambda holds its own copy of `ms`, so the clock stands still at that moment and
        // remains valid after this call returns.
        setKitWallClock([ms] { return WallTime(std::chrono::milliseconds(ms)); });
    }

    Canvas c;

private:
    std::unique_ptr<SoftScreen> screen_;
};

TEST_F(KitTest, RectFillsPixelsWhoseCentresLieInside) {
    struct Case {
        double x, y, w, h;
        int x0, y0, x1, y1; // painted, exclusive end
    };
    // In the second case column 10 is painted because its centre 10.5 lies past 10.4, while row 20
    // is not, its centre 20.5 lying above 20.6. The far edges are 40.4 and 25.6, so column 39 and
    // row 25 are the last ones in. The third case is cut off at the screen's corner.
    for (const Case& k :
         {Case{10, 20, 30, 5, 10, 20, 40, 25}, Case{10.4, 20.6, 30, 5, 10, 21, 40, 26},
          Case{-5, -5, 10, 10, 0, 0, 5, 5}}) {
        SCOPED_TRACE(k.x);
        Fill(colorBlack);
        rect(c, k.x, k.y, k.w, k.h, colorCoral);
        EXPECT_EQ(Px(k.x0, k.y0), colorCoral);
        EXPECT_EQ(Px(k.x1 - 1, k.y1 - 1), colorCoral);
        EXPECT_EQ(Px(k.x1, k.y1 - 1), colorBlack);
        EXPECT_EQ(Px(k.x1 - 1, k.y1), colorBlack);
        // The clipped case starts at 0,0 and has no neighbour to the left or above; Px must not be
        // asked for -1.
        if (k.x0 > 0) {
            EXPECT_EQ(Px(k.x0 - 1, k.y0), colorBlack);
            EXPECT_EQ(Px(k.x0, k.y0 - 1), colorBlack);
        }
    }
}

TEST_F(KitTest, DiscIsFilledInsideAndBlendedAtTheRim) {
    // 100.5 is the centre of pixel 100, so pixel 100 + n lies exactly n from the disc's centre: 18
    // is well inside radius 20, 22 is outside.
    disc(c, 100.5, 100.5, 20, colorMint);
    EXPECT_EQ(Px(100, 100), colorMint);
    EXPECT_EQ(Px(100 + 18, 100), colorMint);
    EXPECT_EQ(Px(100, 100 - 18), colorMint);
    EXPECT_EQ(Px(100 + 22, 100), colorBlack);
    EXPECT_EQ(Px(100 + 15, 100 + 15), colorBlack); // outside: 21.2 from the centre
    // The pixel whose centre lies on the circle is partly covered.
    const Color rim = Px(100 + 20, 100);
    // The margin of 20 on both sides tells a real blend of mint and black from a pixel that is
    // merely painted or merely empty.
    EXPECT_GT(rim.g, 20);
    EXPECT_LT(rim.g, colorMint.g - 20);
}

TEST_F(KitTest, GemSpansItsRhombus) {
    for (const double size : {40.0, 200.0}) { // 0.64 × size tall, 0.48 × size wide
        SCOPED_TRACE(size);
        Fill(colorBlack);
        drawGem(c, 120, 120, size);
        EXPECT_EQ(Px(120, 120), colorCyan);
        // The low threshold counts nearly black edge pixels too, so the box spans the whole shape
        // and not just its bright middle.
        const auto box = Box([](Color p) { return p.b > 2; });
        ASSERT_TRUE(box);
        // The software rasteriser puts vertices on whole pixels, hence the tolerance.
        EXPECT_NEAR((*box)[3] + 1 - (*box)[1], 0.64 * size, 2);
        EXPECT_NEAR((*box)[2] + 1 - (*box)[0], 0.48 * size, 2);
        EXPECT_NEAR(((*box)[1] + (*box)[3] + 1) / 2.0, 120, 1);
        EXPECT_NEAR(((*box)[0] + (*box)[2] + 1) / 2.0, 120, 1);
    }
}

TEST_F(KitTest, ArrowPointsWhereItsCharacterSays) {
    struct Case {
        const char* arrow;
        double dx, dy; // unit direction on screen
    };
    const double d = std::sqrt(0.5);
    // An empty or unknown string is expected to point right, just like "→".
    for (const Case& k : {Case{"↓", 0, 1}, Case{"↖", -d, -d}, Case{"", 1, 0}, Case{"x", 1, 0},
                          Case{"→", 1, 0}, Case{"↗", d, -d}}) {
        SCOPED_TRACE(k.arrow);
        Fill(colorBlack);
        const double h = 30; // size 60
        drawArrow(c, k.arrow, colorText, 100, 100, 2 * h);
        // Off to the side: inside the head ahead of the centre, outside the narrow shaft behind.
        const auto at = [&](double u, double v) {
            // `u` runs along the arrow and `v` across it. For "↓" (dx 0, dy 1) the point u = 9, v
            // = 12 becomes x = 100 - 12 = 88, y = 100 + 9 = 109.
            return Px(static_cast<int>(100 + k.dx * u - k.dy * v),
                      static_cast<int>(100 + k.dy * u + k.dx * v));
        };
        EXPECT_EQ(at(0.3 * h, 0.4 * h), colorText);
        EXPECT_EQ(at(0.3 * h, -0.4 * h), colorText);
        EXPECT_EQ(at(-0.3 * h, 0.5 * h), colorBlack);
        EXPECT_EQ(at(-0.3 * h, -0.5 * h), colorBlack);
        EXPECT_EQ(at(-0.8 * h, 0), colorText); // the shaft
    }
}

TEST_F(KitTest, FillPolyNeedsThreePoints) {
    const std::vector<float> two{10, 10, 50, 10};
    // Five numbers are two points and a stray x, which must not count as a third point.
    const std::vector<float> twoAndHalf{10, 10, 50, 10, 50};
    const auto before = Snapshot();
    fillPoly(c, colorText, two);
    fillPoly(c, colorText, twoAndHalf);
    EXPECT_EQ(Snapshot(), before);
    const std::vector<float> square{10, 10, 50, 10, 50, 50, 10, 50};
    fillPoly(c, colorText, square);
    EXPECT_EQ(Px(30, 30), colorText);
    EXPECT_EQ(Px(11, 11), colorText);
    EXPECT_EQ(Px(52, 30), colorBlack);
}

TEST_F(KitTest, FieldIsCentredWithABlinkingCaret) {
    // 1500 / 500 = 3 is odd, so the caret is off; 1499 / 500 gives 2, even, so it is on.
    SetClockMs(1'500); // blink(500) off
    field(c, "Eva", 50, 200);
    // A field 200 wide is centred on the 320 wide screen: (320 - 200) / 2 = 60, so its columns are
    // 60 to 259. Its rows are 50 to 101.
    EXPECT_EQ(Px(60, 50), colorGreen);
    EXPECT_EQ(Px(259, 101), colorGreen);
    EXPECT_EQ(Px(59, 50), colorBlack);
    EXPECT_EQ(Px(260, 60), colorBlack);
    EXPECT_EQ(Px(100, 102), colorBlack);
    EXPECT_EQ(Px(100, 49), colorBlack);
    // Red must be high as well, or the green of the field would count and both boxes would end at
    // the same column.
    const auto white = [](Color p) { return p.r > 200 && p.g > 200; };
    const auto off = Box(white);

    Fill(colorBlack);
    SetClockMs(1'499); // on: "Eva|"
    field(c, "Eva", 50, 200);
    const auto on = Box(white);
    ASSERT_TRUE(off && on);
    const int caret = (*on)[2] - (*off)[2];
    EXPECT_GT(caret, 0); // the caret follows the text
    // The whole line is centred: the text moves left by half the caret's advance.
    EXPECT_NEAR((*off)[0] - (*on)[0], width("Eva|", true, 28) / 2 - width("Eva", true, 28) / 2, 1);
    EXPECT_GE((*on)[1], 60);
}

TEST_F(KitTest, WidthAndTrimToMeasureTheRegularFace) {
    EXPECT_EQ(width("", false, 19), 0);
    EXPECT_GT(width("Žížala", false, 19), width("Žížal", false, 19));
    EXPECT_GT(width("Žížala", true, 19), width("Žížala", false, 19));
    EXPECT_NEAR(width("abc", false, 38), 2 * width("abc", false, 19), 3);

    EXPECT_EQ(trimTo("Eva a Adam", 1000, 19), "Eva a Adam");
    // A lone letter is kept without an ellipsis even when it is too wide, and an empty text stays
    // empty.
    EXPECT_EQ(trimTo("W", 1, 19), "W");
    EXPECT_EQ(trimTo("", 1, 19), "");
    const std::string text = "Žížala a Křeček";
    // The limit is the exact width of the first nine characters. The expected result keeps all
    // nine and adds "…", so the ellipsis itself is not counted against the limit.
    const double nine = width("Žížala a ", false, 19);
    // Guards the premise: a tenth character must really exceed the limit, or the next check would
    // prove nothing.
    ASSERT_GT(width("Žížala a K", false, 19), nine);
    EXPECT_EQ(trimTo(text, nine, 19), "Žížala a …");
    // Even with no room the first letter survives. It is two bytes in UTF-8, so the cut has to
    // fall between characters and not between bytes.
    EXPECT_EQ(trimTo(text, 0, 19), "Ž…");
}

TEST_F(KitTest, TextTopIsTheLineBoxAndAlignUsesTheWidth) {
    const auto lit = [](Color p) { return Lit(p); };
    say(c, "x", colorText, false, Align::Left, 100, 50, 28);
    const auto x = Box(lit);
    Fill(colorBlack);
    say(c, "Žx", colorText, false, Align::Left, 100, 50, 28);
    const auto zx = Box(lit);
    ASSERT_TRUE(x && zx);
    EXPECT_EQ((*x)[3], (*zx)[3]); // one baseline
    EXPECT_LT((*zx)[1], (*x)[1]);
    EXPECT_GT((*x)[1], 50);
    // The baseline lies one ascent of the face below y.
    const auto bytes = BuiltinAssets().at("fonts/Andika-Regular.ttf");
    // The font is opened apart from the kit to get an independent ascent. SDL_RWFromConstMem does
    // not copy, so `bytes` must outlive `font`; being declared first, it is destroyed last. The 1
    // makes SDL_ttf close the stream.
    FontPtr font(TTF_OpenFontRW(SDL_RWFromConstMem(bytes.data(), int(bytes.size())), 1, 28));
    ASSERT_TRUE(font);
    // "x" has no descender, so its last lit row sits right on the baseline; + 1 turns that
    // inclusive row into an edge.
    EXPECT_EQ((*x)[3] + 1, 50 + TTF_FontAscent(font.get()));
    // The hand face grows a line upward for a ringed capital; the baseline must not move.
    Fill(colorBlack);
    hand(c, "a", colorText, Align::Left, 40, 60, 88);
    const auto alone = Snapshot();
    Fill(colorBlack);
    hand(c, "aů", colorText, Align::Left, 40, 60, 88);
    const auto a = Box(lit);
    ASSERT_TRUE(a);
    // Only the columns of the first letter are compared, less 4 pixels so that nothing of the
    // second letter falls in. The width is taken of "A" because hand() draws capitals.
    const int split = 40 + static_cast<int>(faceWidth(Face::Hand, "A", 88)) - 4;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < split; ++x) {
            // The snapshot is stored row by row, so pixel x,y is at y * W + x. ASSERT stops at the
            // first difference rather than reporting thousands.
            ASSERT_EQ(Px(x, y), alone[y * W + x]) << x << "," << y;
        }
    }
    EXPECT_LT((*a)[1], 60); // the ring reaches above the line box

    for (const Align align : {Align::Left, Align::Center, Align::Right}) {
        SCOPED_TRACE(static_cast<int>(align));
        Fill(colorBlack);
        say(c, "Krystal", colorText, true, align, 160, 100, 24);
        const auto b = Box(lit);
        ASSERT_TRUE(b);
        const double w = width("Krystal", true, 24);
        // Uses the enum's values: Left 0, Center 1 and Right 2 put the left edge at 160, 160 - w /
        // 2 and 160 - w. Reordering Align would break this sum.
        const double left = 160 - w * static_cast<int>(align) / 2;
        EXPECT_NEAR((*b)[0], left, 3);
        EXPECT_NEAR((*b)[2] + 1, left + w, 3);
    }
}

TEST_F(KitTest, HandDrawsCapitalsWithAccents) {
    const std::size_t created = TextTexturesCreated();
    hand(c, "kopej, hledej, najdi kamarády", colorText, Align::Left, 0, 20, 26);
    const auto handDrawn = Snapshot();
    Fill(colorBlack);
    drawText(c, Face::Hand, "KOPEJ, HLEDEJ, NAJDI KAMARÁDY", colorText, Align::Left, 0, 20, 26);
    EXPECT_EQ(Snapshot(), handDrawn);
    EXPECT_EQ(TextTexturesCreated(), created + 1); // one line, cached under its capitals
    // drawText leaves the letters as given, so the same words in lower case must look different.
    Fill(colorBlack);
    drawText(c, Face::Hand, "kopej, hledej, najdi kamarády", colorText, Align::Left, 0, 20, 26);
    EXPECT_NE(Snapshot(), handDrawn);
}

TEST_F(KitTest, Center2DrawsABlackShadowOffByOne) {
    // On grey both the black shadow and the coral letters differ from the background; on black the
    // shadow could not be seen.
    const auto ink = [](Color p) { return p != grey; };
    Fill(grey);
    say(c, "Jezevec", colorCoral, true, Align::Center, 160, 100, 26);
    const auto text = Box(ink);
    Fill(grey);
    center2(c, "Jezevec", Color{0, 0, 0, 0}, 160, 100, 26); // the shadow alone
    const auto shadow = Box(ink);
    ASSERT_TRUE(text && shadow);
    for (int i = 0; i < 4; ++i) {
        // All four sides move by one, so the shadow is shifted right and down and keeps the text's
        // size.
        EXPECT_EQ((*shadow)[i], (*text)[i] + 1) << i;
    }
    EXPECT_TRUE(Box([](Color p) { return p == colorBlack; }));
    // The text lies on top of its shadow.
    Fill(grey);
    center2(c, "Jezevec", colorCoral, 160, 100, 26);
    EXPECT_TRUE(Box([](Color p) { return p == colorCoral; }));
    EXPECT_TRUE(Box([](Color p) { return p == colorBlack; }));
}

TEST_F(KitTest, SpriteStretchesKnownPicturesOnly) {
    const auto before = Snapshot();
    sprite(c, "nic", 10, 10, 40);
    sprite(c, "", 10, 10, 40);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(hasSprite("nic"));

    sprite(c, "hlina", 10, 10, 40); // an opaque picture
    EXPECT_NE(Px(10, 10), colorBlack);
    EXPECT_NE(Px(49, 49), colorBlack);
    // A picture 40 wide placed at 10 covers 10 to 49, so 50 is the first pixel outside in either
    // direction.
    EXPECT_EQ(Px(50, 30), colorBlack);
    EXPECT_EQ(Px(30, 50), colorBlack);
    for (const char* name : {"spi", "krystal", "hlina", "kamen", "mravenec", "zizala", "jezevec",
                             "mys", "kralik", "krecek", "liska", "jezek"}) {
        EXPECT_TRUE(hasSprite(name)) << name;
    }
}

TEST_F(KitTest, BlinkFollowsTheWallClock) {
    // 2024-01-01 12:00:00.000 UTC
    constexpr std::int64_t noon = 1'704'110'400'000;
    struct Case {
        std::int64_t ms;
        int period;
        bool on;
    };
    // A light is on while ms / period is even. `noon` divides evenly by 1000 and by 600, so each
    // case starts at the beginning of an "on" half.
    for (const Case& k :
         {Case{noon, 500, true}, Case{noon + 499, 500, true}, Case{noon + 500, 500, false},
          Case{noon + 999, 500, false}, Case{noon + 1000, 500, true}, Case{noon + 299, 300, true},
          Case{noon + 300, 300, false}, Case{noon + 600, 300, true}}) {
        SCOPED_TRACE(k.ms - noon);
        SetClockMs(k.ms);
        EXPECT_EQ(blink(k.period), k.on);
    }
}

TEST_F(KitTest, TextCacheRendersEachLineOnceAndForgetsTheOldest) {
    const auto frame = [&] {
        center(c, "Jak se jmenuješ?", colorText, true, 10, 28);
        say(c, "Enter = dál", colorMuted, false, Align::Left, 10, 60, 22);
        say(c, "Enter = dál", colorMint, false, Align::Right, 300, 90, 22); // other tint
        drawLogo(c, 100);
    };
    frame();
    const std::size_t afterFirst = TextTexturesCreated();
    frame();
    // A repeated frame has to come entirely from the cache.
    EXPECT_EQ(TextTexturesCreated(), afterFirst);
    say(c, "Enter = dál", colorText, false, Align::Left, 10, 60, 23); // another size
    EXPECT_EQ(TextTexturesCreated(), afterFirst + 1);

    // 600 different lines push out whatever was cached before. The check on "0" below holds only
    // while textCacheLimit is under 600; raise the count along with the limit.
    for (int i = 0; i < 600; ++i) {
        say(c, std::to_string(i), colorText, false, Align::Left, 10, 10, 12);
    }
    EXPECT_EQ(TextCacheSize(), textCacheLimit);
    const std::size_t filled = TextTexturesCreated();
    // The newest line is still cached and costs nothing; "0", the first of the run, has been
    // dropped and must be rendered again.
    say(c, "599", colorText, false, Align::Left, 10, 10, 12);
    EXPECT_EQ(TextTexturesCreated(), filled);
    say(c, "0", colorText, false, Align::Left, 10, 10, 12);
    EXPECT_EQ(TextTexturesCreated(), filled + 1);
}

TEST_F(KitTest, OffscreenImageFadesAsOne) {
    {
        Offscreen banner(c, 40, 20);
        ASSERT_TRUE(banner.ok());
        EXPECT_EQ(banner.canvas().W, 40);
        rect(banner.canvas(), 0, 0, 40, 20, colorGreen);
        disc(banner.canvas(), 10, 10, 5, colorText);
        banner.present(100, 100, 0.5);
    }
    // This is 30,10 inside the banner, clear of the disc, which ends at 15. Over black, half
    // opacity leaves half of each channel.
    const Color half = Px(130, 110);
    EXPECT_NEAR(half.r, colorGreen.r / 2, 2);
    EXPECT_NEAR(half.g, colorGreen.g / 2, 2);
    EXPECT_NEAR(half.b, colorGreen.b / 2, 2);
    // The disc's centre shows half the text colour with no green in it. Had the shapes been faded
    // one by one, the green beneath would shine through.
    EXPECT_NEAR(Px(110, 110).r, colorText.r / 2, 2);
    EXPECT_EQ(Px(99, 110), colorBlack);
    EXPECT_EQ(Px(140, 110), colorBlack);
    rect(c, 0, 0, 5, 5, colorCoral); // drawing is back on the screen
    EXPECT_EQ(Px(0, 0), colorCoral);
    {
        Offscreen banner(c, 40, 20);
        rect(banner.canvas(), 0, 0, 40, 20, colorGreen);
        banner.present(10, 10, 1);
    }
    EXPECT_EQ(Px(30, 20), colorGreen);
}

// A small software renderer without a kit: InitKit is what is under test.
class KitInit : public ::testing::Test {
protected:
    void SetUp() override {
        auto l = SdlLibraries::Start();
        ASSERT_TRUE(l) << l.error().text;
        libs_.emplace(std::move(l.value()));
        surface_.reset(SDL_CreateRGBSurfaceWithFormat(0, 8, 8, 32, SDL_PIXELFORMAT_ARGB8888));
        renderer.reset(SDL_CreateSoftwareRenderer(surface_.get()));
        ASSERT_TRUE(renderer);
    }

    // Members are destroyed in reverse order: the renderer first, then the surface it draws into,
    // and the SDL libraries last. Keep this order.
    std::optional<SdlLibraries> libs_;
    SurfacePtr surface_;
    RendererPtr renderer;
};

TEST_F(KitInit, RefusesFilesThatDoNotDecode) {
    const std::vector<unsigned char> junk(300, 0x5a);
    for (const char* path :
         {"fonts/Kudrlin.ttf", "fonts/Andika-Bold.ttf", "img/kamen.png", "img/jezek.png"}) {
        SCOPED_TRACE(path);
        for (const bool missing : {false, true}) {
            // Each round begins with a fresh table, so exactly one file is bad and the error must
            // name that one, whether it is absent or unreadable.
            AssetTable table = BuiltinAssets();
            if (missing) {
                table.erase(path);
            } else {
                table[path] = junk;
            }
            auto kit = InitKit(renderer.get(), AssetsFrom(table));
            ASSERT_FALSE(kit);
            EXPECT_NE(kit.error().text.find(path), std::string::npos) << kit.error().text;
        }
    }
    // Without a kit width() gives 0, which shows that the failed attempts left nothing half
    // installed.
    EXPECT_EQ(width("abc", false, 20), 0); // no kit was installed
}

TEST_F(KitInit, AReplacedKitIsNotRemovedByItsOldHandle) {
    // The optionals let the test drop the two handles in a chosen order, the older one first while
    // the newer kit is in use.
    std::optional<KitHandle> first;
    first.emplace(InitKit(renderer.get(), AssetsFrom(BuiltinAssets())).value());
    std::optional<KitHandle> second;
    second.emplace(InitKit(renderer.get(), AssetsFrom(BuiltinAssets())).value());
    // Dropping the replaced handle must leave the second kit working; only the second handle's end
    // brings the width back to 0.
    first.reset();
    EXPECT_GT(width("abc", false, 20), 0);
    second.reset();
    EXPECT_EQ(width("abc", false, 20), 0);
}

} // namespace
} // namespace tunelov::app
