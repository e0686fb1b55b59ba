// Drawing a play-screen-like frame with the kit in SDL's software renderer at 1280 × 800: 450
// map squares (pictures and rectangles), player discs, ~20 lines of text that stay the same from
// frame to frame, and a fading banner. A steady frame must render no new text.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "window/assets.h"
#include "window/display/display.h"
#include "window/kit/kit.h"

namespace tunelov::app {
namespace {

// A 1280 × 800 software canvas with the kit loaded.
struct Screen {
    // Each step needs the one before it: SDL must be up before a surface exists, the renderer
    // draws into that surface, and the kit is built on that renderer. A failed setup aborts, so no
    // figure comes from a half-made screen.
    Screen() {
        auto l = SdlLibraries::Start();
        if (!l) {
            std::abort();
        }
        libs.emplace(std::move(l.value()));
        surface.reset(SDL_CreateRGBSurfaceWithFormat(0, 1280, 800, 32, SDL_PIXELFORMAT_ARGB8888));
        renderer.reset(SDL_CreateSoftwareRenderer(surface.get()));
        auto k = InitKit(renderer.get(), AssetsFrom(BuiltinAssets()));
        if (!renderer || !k) {
            std::abort();
        }
        kit.emplace(std::move(k.value()));
        c = Canvas{renderer.get(), 1280, 800};
    }
    // Tears down against the order of setup: the kit before its renderer, the renderer before the
    // surface it draws into. libs is left to member destruction, which runs after this body.
    ~Screen() {
        kit.reset();
        renderer.reset();
        surface.reset();
    }

    // Declared first so that it is destroyed last, after everything made through SDL.
    std::optional<SdlLibraries> libs;
    SurfacePtr surface;
    RendererPtr renderer;
    std::optional<KitHandle> kit;
    Canvas c;
};

// Covers x 0 to 1000 and y 56 to 776, so the side panel (from x 980) and the bottom bar (from y
// 740) must be drawn afterwards to cover the overlap.
void drawSquares(Canvas& c) {
    for (int row = 0; row < 18; ++row) {
        for (int col = 0; col < 25; ++col) {
            const double x = 40.0 * col;
            const double y = 56 + 40.0 * row;
            // Five neighbouring columns hit all five cases, as row 0 gives 0, 3, 1, 4, 2. Each
            // kind thus fills 90 of the 450 squares, which makes 180 rectangles and 360 sprites a
            // frame.
            switch ((row * 7 + col * 3) % 5) {
            case 0:
                rect(c, x, y, 40, 40, colorUnseen);
                break;
            case 1:
                rect(c, x, y, 40, 40, colorTunnel);
                break;
            case 2:
                sprite(c, "kamen", x, y, 40);
                break;
            case 3:
                sprite(c, "hlina", x, y, 40);
                // Drawn over the earth, centred by a margin of 3 on both sides: 3 + 34 + 3 = 40.
                sprite(c, "krystal", x + 3, y + 3, 34);
                break;
            default:
                sprite(c, "hlina", x, y, 40);
                break;
            }
        }
    }
}

void drawPlayers(Canvas& c, int count) {
    for (int i = 0; i < count; ++i) {
        const double x = 100.0 + 110 * i;
        // The larger disc goes first, so 3.2 pixels of it stay visible as a rim around the group
        // colour.
        disc(c, x + 20, 320, 26.4, colorBg);
        disc(c, x + 20, 320, 23.2, groupColors[i % 8]);
        sprite(c, "mravenec", x - 4, 296, 48);
        center2(c, "Hráč " + std::to_string(i + 1), colorText, x + 20, 268, 18);
    }
}

// Only log can differ between frames; all other text here is fixed.
void drawBars(Canvas& c, const std::string& log) {
    rect(c, 0, 0, 1280, 56, colorPanel);
    hand(c, "Tunelov", colorMint, Align::Left, 16, 8, 34);
    disc(c, 226, 28, 22, colorText);
    say(c, "Eva", colorText, true, Align::Left, 258, 14, 24);
    drawGem(c, 340, 28, 40);
    say(c, "7     parta 2/5", colorText, true, Align::Left, 358, 14, 24);
    say(c, "kamarád:", colorText, false, Align::Left, 560, 14, 24);
    rect(c, 660, 8, 140, 40, radarColors[5]);
    say(c, "horko", colorBlack, true, Align::Left, 672, 14, 24);
    drawArrow(c, "↘", colorBlack, 772, 28, 28);
    rect(c, 980, 56, 300, 684, colorBg);
    hand(c, "Setkání: 3", colorMint, Align::Left, 998, 70, 30);
    for (int i = 0; i < 3; ++i) {
        say(c, trimTo("Žížala a Křeček " + std::to_string(i), 180, 19), colorText, false,
            Align::Left, 1064, 121 + 40.0 * i, 19);
        say(c, "1:1" + std::to_string(i), colorMuted, false, Align::Right, 1266, 121 + 40.0 * i,
            17);
    }
    rect(c, 0, 740, 1280, 60, colorBg);
    say(c, log, colorMint, true, Align::Left, 16, 744, 22);
    say(c, "šipky nebo WASD = kopej · Esc = odejít", colorMuted, false, Align::Left, 16, 772, 18);
}

// Parts are placed in the banner's own 390 × 96 coordinates. The offscreen is made anew on each
// call, so its cost is part of the measured time.
void drawBanner(Canvas& c) {
    Offscreen banner(c, 390, 96);
    Canvas& b = banner.canvas();
    rect(b, 0, 0, 390, 96, colorGreen);
    sprite(b, "mravenec", 14, 18, 60);
    sprite(b, "liska", 316, 18, 60);
    hand(b, "Setkání!", colorCream, Align::Center, 195, 8, 34);
    say(b, "Eva a Adam", colorText, true, Align::Center, 195, 52, 26);
    // 295 centres it over the map left of the side panel: (980 - 390) / 2.
    banner.present(295, 76, 0.75);
}

void frame(Canvas& c, const std::string& log) {
    rect(c, 0, 0, c.W, c.H, colorBg);
    drawSquares(c);
    drawPlayers(c, 6);
    drawBars(c, log);
    drawBanner(c);
    // SDL may queue draw calls; flushing makes their work fall inside the timed frame.
    SDL_RenderFlush(c.r);
}

void BM_SteadyFrame(benchmark::State& state) {
    Screen s;
    // Untimed first frame with the same log text, so lines rendered for the first time stay out of
    // the count.
    frame(s.c, "Krystal! Máš jich 7.");
    const std::size_t before = TextTexturesCreated();
    for (auto _ : state) {
        frame(s.c, "Krystal! Máš jich 7.");
    }
    state.counters["new_text_per_frame"] =
        benchmark::Counter(static_cast<double>(TextTexturesCreated() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SteadyFrame)->Unit(benchmark::kMillisecond);

// The same frame with one line that changes every frame (a new message each time).
void BM_FrameWithNewLine(benchmark::State& state) {
    // No untimed frame comes first, so the first iteration is not a steady one.
    Screen s;
    int n = 0;
    for (auto _ : state) {
        frame(s.c, "Krystal! Máš jich " + std::to_string(++n) + ".");
    }
}
BENCHMARK(BM_FrameWithNewLine)->Unit(benchmark::kMillisecond);

// One part of the frame alone.
template <void (*Part)(Canvas&)> void BM_Part(benchmark::State& state) {
    // Part must take just a Canvas&, which drawPlayers and drawBars do not. Nothing clears the
    // canvas, so each pass draws over the last.
    Screen s;
    for (auto _ : state) {
        Part(s.c);
        SDL_RenderFlush(s.c.r);
    }
}
BENCHMARK(BM_Part<drawSquares>)->Name("BM_Squares")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Part<drawBanner>)->Name("BM_Banner")->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tunelov::app

BENCHMARK_MAIN();
