// A whole class on the play screen at the window sizes of real classrooms: every text stays inside
// the window and clear of every other, the end panel stays between the bars, and every text can be
// read against what stands behind it. Drawn by the real software renderer; the kit records where
// each text went. Set TUNELOV_SHOTS to a folder to keep the frames as BMP files.

#include "tests/dovu_play_fixture.h"

#include "window/screens/play.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

namespace tunelov::app {
namespace {

using namespace playtest;
using namespace std::chrono_literals;

struct Size {
    int w, h;
};
constexpr Size sizes[] = {{800, 600}, {1024, 768}, {1280, 800}, {1920, 1080}, {1080, 1920}};

// Forty children, some with the widest names the room allows.
std::vector<proto::PlayerInfo> classOf(std::size_t n) {
    std::vector<proto::PlayerInfo> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::int64_t>(i + 1);
        char num[24];
        std::snprintf(num, sizeof num, "%02zu", i + 1);
        std::string name =
            i % 3 == 0 ? "WWWWWWWWWWWWWW" + std::string(num) : "Šárka Ťuková " + std::string(num);
        out.push_back(Info(id, name, std::string(proto::Animals[i % 8].Key), true,
                           static_cast<std::int64_t>((i * 37) % 1000)));
    }
    return out;
}

// A round of forty: the own player alone in the middle, the others far off (so the map shows no
// labels of its own), twenty meetings, three banners and a message.
void classRound(Round& r, std::size_t n = 40) {
    std::vector<proto::Pos> pos{Place(1, 30, 30, 1, true, 12)};
    for (std::size_t i = 1; i < n; ++i) {
        pos.push_back(
            Place(static_cast<std::int64_t>(i + 1), 190 - static_cast<std::int64_t>(i % 9),
                  99 - static_cast<std::int64_t>(i % 7), static_cast<std::int64_t>(i + 1)));
    }
    r.Start(200, 100, classOf(n), pos, proto::CellEarth);
    r.SeeAll();
    for (int i = 0; i < 20; ++i) {
        r.Met(2 + i, 3 + i, 30 + 17 * i);
    }
    r.clock.Advance(3s);
    r.Met(1, 4, 400);
    r.Met(5, 7, 401);
    r.Met(10, 13, 402);
    r.Say("Krystal! Máš jich 12.");
}

void keep(Screen& s, int w, int h, const std::string& name) {
    const char* dir = std::getenv("TUNELOV_SHOTS");
    if (!dir) {
        return;
    }
    SurfacePtr out(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888));
    if (out && SDL_RenderReadPixels(s.c.r, nullptr, SDL_PIXELFORMAT_ARGB8888, out->pixels,
                                    out->pitch) == 0) {
        SDL_SaveBMP(out.get(), (std::string(dir) + "/" + name + ".bmp").c_str());
    }
}

struct Box {
    double x0, y0, x1, y1;
};
Box inkOf(const DrawnText& t) {
    return {t.inkX, t.inkY, t.inkX + t.inkW, t.inkY + t.inkH};
}
bool overlap(const Box& a, const Box& b) {
    return a.x0 < b.x1 - 0.5 && b.x0 < a.x1 - 0.5 && a.y0 < b.y1 - 0.5 && b.y0 < a.y1 - 0.5;
}
std::string show(const DrawnText& t) {
    std::ostringstream o;
    o << '"' << t.text << "\" at " << t.inkX << "," << t.inkY << " " << t.inkW << "x" << t.inkH;
    return o.str();
}

// Every text of `texts` lies inside the frame and clear of the others.
void expectClear(const std::vector<DrawnText>& texts, double W, double H) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Box a = inkOf(texts[i]);
        EXPECT_TRUE(a.x0 >= -0.5 && a.y0 >= -0.5 && a.x1 <= W + 0.5 && a.y1 <= H + 0.5)
            << show(texts[i]) << " leaves the " << W << "x" << H << " frame";
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            EXPECT_FALSE(overlap(a, inkOf(texts[j])))
                << show(texts[i]) << " overlaps " << show(texts[j]);
        }
    }
}

std::vector<DrawnText> drawRecorded(Round& r, Screen& s, Canvas& frame) {
    std::vector<DrawnText> texts;
    recordTexts(&texts);
    frame = s.c;
    Draw(r.g, frame);
    recordTexts(nullptr);
    std::erase_if(texts, [](const DrawnText& t) { return t.offscreen; });
    return texts;
}

TEST(ClassLayout, FortyPlayersFitEveryWindow) {
    for (const Size z : sizes) {
        SCOPED_TRACE(::testing::Message() << z.w << "x" << z.h);
        Screen s(z.w, z.h);
        Round r(1, true);
        classRound(r);
        Canvas frame;
        const std::vector<DrawnText> game = drawRecorded(r, s, frame);
        EXPECT_GE(frame.scale * 17, minTextPx - 0.01); // the smallest text stays readable
        expectClear(game, frame.W, frame.H);
        const std::string size = std::to_string(z.w) + "x" + std::to_string(z.h);
        keep(s, z.w, z.h, "class_play_" + size);

        r.End(125, classOf(40));
        const std::vector<DrawnText> all = drawRecorded(r, s, frame);
        const auto first = std::find_if(all.begin(), all.end(), [](const DrawnText& t) {
            return t.text == "VŠICHNI SE NAŠLI!";
        });
        ASSERT_NE(first, all.end());
        // The panel covers the map and the side panel; its own texts and the bars' stay clear.
        const std::vector<DrawnText> panel(first, all.end());
        expectClear(panel, frame.W, frame.H);
        const EndLayout l = endLayout(40, frame.W, frame.H);
        EXPECT_EQ(l.shown, 40U);
        EXPECT_GE(l.top, topBarH);
        EXPECT_LE(l.top + l.ph, frame.H - bottomBarH);
        EXPECT_GE(l.k * 24 * frame.scale, minTextPx - 0.01);
        std::vector<DrawnText> bars;
        for (auto t = all.begin(); t != first; ++t) {
            if (t->inkY < topBarH || t->inkY >= frame.H - bottomBarH) {
                bars.push_back(*t);
            }
        }
        bars.insert(bars.end(), panel.begin(), panel.end());
        expectClear(bars, frame.W, frame.H);
        keep(s, z.w, z.h, "class_end_" + size);
    }
}

// Layouts that fit stay as they were: a 1280 × 800 window draws unscaled, larger ones scale up
// by whole fortieths, and a window too narrow for the top bar scales down no further than the
// smallest text allows.
TEST(ClassLayout, FrameScales) {
    struct Case {
        double w, h;
        FrameNeed need;
        double scale;
    };
    const Case cases[] = {
        {1280, 800, {1000, 600, 17}, 1},     {1920, 1080, {1000, 600, 17}, 1.35},
        {3840, 2160, {1000, 600, 17}, 2.7},  {1080, 1920, {1000, 600, 17}, 1},
        {1024, 768, {1100, 600, 17}, 0.925}, {800, 600, {1100, 600, 17}, 0.825},
        {800, 600, {800, 1060, 22}, 0.65},   {700, 500, {1100, 600, 17}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " need " << c.need.w);
        EXPECT_DOUBLE_EQ(FrameScale(c.w, c.h, c.need), c.scale);
    }
}

// After a resize the first frame renders its lines at the new size; from the second one on no
// frame renders any text anew.
TEST(ClassLayout, SteadyFramesAfterAResizeRenderNoText) {
    Screen s(1920, 1080);
    Round r(1, true);
    classRound(r);
    r.End(125, classOf(40));
    for (const Size z : {Size{1280, 800}, Size{1920, 1080}, Size{1024, 768}}) {
        SCOPED_TRACE(::testing::Message() << z.w << "x" << z.h);
        const Canvas window{s.c.r, static_cast<double>(z.w), static_cast<double>(z.h), 1};
        Canvas c = window;
        Draw(r.g, c);
        const std::size_t made = TextTexturesCreated();
        for (int i = 0; i < 5; ++i) {
            c = window;
            Draw(r.g, c);
        }
        EXPECT_EQ(TextTexturesCreated(), made);
    }
}

double luminance(Color c) {
    const auto lin = [](std::uint8_t v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}
double contrast(Color a, Color b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most of a text's box shows apart from the text itself and its outline.
Color behind(const Screen& s, const DrawnText& t, double scale) {
    std::map<std::uint32_t, int> seen;
    const int x0 = static_cast<int>(t.x * scale);
    const int y0 = static_cast<int>(t.y * scale);
    // Only the part of the box inside the screen: a line may reach past its edge.
    const int x1 = std::min(x0 + static_cast<int>(t.w * scale), static_cast<int>(s.c.W));
    const int y1 = std::min(y0 + static_cast<int>(t.h * scale), static_cast<int>(s.c.H));
    for (int y = std::max(y0, 0); y < y1; ++y) {
        for (int x = std::max(x0, 0); x < x1; ++x) {
            const Color p = s.At(x, y);
            if (p != t.color && p != colorBlack) {
                ++seen[(std::uint32_t{p.r} << 16) | (std::uint32_t{p.g} << 8) | p.b];
            }
        }
    }
    std::uint32_t best = 0;
    int most = -1;
    for (const auto& [rgb, n] : seen) {
        if (n > most) {
            best = rgb;
            most = n;
        }
    }
    return Color{static_cast<std::uint8_t>(best >> 16), static_cast<std::uint8_t>(best >> 8),
                 static_cast<std::uint8_t>(best), 255};
}

// Every text of the play screen, the end panel and the name and address screens reaches 4.5:1
// (3:1 from 24 drawn pixels up) against what stands behind it; an outlined text stands on its
// black outline, which must be there. The table of what each reached goes to the test's output.
TEST(Contrast, EveryTextReadsAgainstItsBackground) {
    struct Shot {
        const char* what;
        std::function<void(Round&)> set;
    };
    const Shot shots[] = {
        {"play", [](Round& r) { classRound(r, 6); }},
        {"end",
         [](Round& r) {
             classRound(r, 6);
             r.End(125, classOf(6));
         }},
        {"name",
         [](Round& r) {
             r.g.cl.reset();
             r.g.scr = Page::Name;
             r.g.name = U"Eva";
         }},
        {"addr",
         [](Round& r) {
             r.g.cl.reset();
             r.g.scr = Page::Addr;
             r.g.addr = U"192.168.1.10";
         }},
    };
    std::map<std::string, std::string> table;
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.what);
        Screen s(1280, 800);
        Round r(1, true);
        shot.set(r);
        Canvas frame;
        std::vector<DrawnText> texts;
        recordTexts(&texts);
        frame = s.c;
        Draw(r.g, frame);
        recordTexts(nullptr);
        for (const DrawnText& t : texts) {
            if (t.offscreen) {
                continue; // banners: checked through their outline flag below
            }
            SCOPED_TRACE(t.text);
            const Color back = behind(s, t, frame.scale);
            const double before = contrast(t.color, back);
            const double after = t.outlined ? contrast(t.color, colorBlack) : before;
            const double need = t.size * frame.scale >= 24 ? 3 : 4.5;
            EXPECT_GE(after, need) << Show(t.color) << " on " << Show(back);
            if (t.outlined) {
                EXPECT_GT(s.Count(static_cast<int>(t.x), static_cast<int>(t.y),
                                  static_cast<int>(t.x + t.w), static_cast<int>(t.y + t.h),
                                  [](Color p) { return p.r < 30 && p.g < 30 && p.b < 30; }),
                          0)
                    << "no outline";
            }
            char row[160];
            std::snprintf(row, sizeof row, "| %s | %.2f | %.2f |", Show(t.color).c_str(), before,
                          after);
            table.emplace(t.text.substr(0, 40), row);
        }
    }
    // Banners are drawn offscreen: their texts on green must carry the outline.
    Screen s(1280, 800);
    Round r(1, true);
    classRound(r, 6);
    std::vector<DrawnText> texts;
    recordTexts(&texts);
    r.Frame(s);
    recordTexts(nullptr);
    int banners = 0;
    for (const DrawnText& t : texts) {
        if (t.offscreen) {
            EXPECT_TRUE(t.outlined) << t.text;
            ++banners;
        }
    }
    EXPECT_EQ(banners, 6);
    for (const auto& [text, row] : table) {
        std::cout << "| " << text << " " << row << "\n";
    }
}

} // namespace
} // namespace tunelov::app
