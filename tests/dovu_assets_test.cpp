/*
 * Checks the pictures and fonts built into the program: the table must hold the expected paths and
 * no others, and its bytes must really decode. The two name lists drive the tests, since the paths
 * are put together from them and looked up with asset(). The bytes found go through readFrom() to
 * SDL_image or SDL_ttf. Pictures are then brought to one pixel layout so that alphaAt() can read
 * their transparency. The font test needs its fixture because SDL_ttf must be started before a
 * font opens and stopped after it closes.
 */
#include "window/assets.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tunelov::app {
namespace {

using SurfacePtr = std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)>;
using FontPtr = std::unique_ptr<TTF_Font, decltype(&TTF_CloseFont)>;

struct Picture {
    std::string name;
    int size;
    bool opaque; // a tile that must cover its square; otherwise drawn over ground
};

const std::vector<Picture> kPictures = {
    {"hlina", 64, true},     {"kamen", 64, true},   {"krystal", 96, false}, {"spi", 96, false},
    {"mravenec", 96, false}, {"zizala", 96, false}, {"jezevec", 96, false}, {"mys", 96, false},
    {"kralik", 96, false},   {"krecek", 96, false}, {"liska", 96, false},   {"jezek", 96, false},
};

const std::vector<std::string> kFonts = {"Andika-Regular", "Andika-Bold", "Kudrlin"};

// The characters the game's texts need in every face, the hand face included: it upper-cases what
// it draws, but the lower case is covered too so that text it fails to upper-case never shows
// boxes.
const std::u32string kGameCharacters =
    U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    U"áčďéěíňóřšťúůýžÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ:!?.,-+…%– ";

// A path the table lacks gives an empty span. SDL makes no stream from zero bytes, so the loader
// returns null and the caller's ASSERT stops the test.
std::span<const unsigned char> asset(std::string_view path) {
    const auto& table = BuiltinAssets();
    const auto it = table.find(path);
    return it == table.end() ? std::span<const unsigned char>{} : it->second;
}

// The stream reads the span's memory in place, so the bytes must outlive it; for a font that means
// until TTF_CloseFont.
SDL_RWops* readFrom(std::span<const unsigned char> bytes) {
    return SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
}

SurfacePtr decodePng(std::span<const unsigned char> bytes) {
    SurfacePtr raw(IMG_LoadTyped_RW(readFrom(bytes), 1, "PNG"), SDL_FreeSurface);
    if (!raw) {
        return SurfacePtr(nullptr, SDL_FreeSurface);
    }
    // RGBA32 puts the bytes R, G, B, A in this order in memory on either endianness, which
    // alphaAt() relies on.
    return SurfacePtr(SDL_ConvertSurfaceFormat(raw.get(), SDL_PIXELFORMAT_RGBA32, 0),
                      SDL_FreeSurface);
}

Uint8 alphaAt(const SDL_Surface& s, int x, int y) {
    // Rows are pitch bytes apart, which may be more than 4 * w. For x = 2 the alpha is byte 2 * 4
    // + 3 = 11 of its row.
    const auto* row = static_cast<const Uint8*>(s.pixels) + y * s.pitch;
    return row[x * 4 + 3];
}

TEST(BuiltinAssets, HoldsExactlyTheFontsAndPictures) {
    std::vector<std::string> expected;
    for (const auto& f : kFonts) {
        expected.push_back("fonts/" + f + ".ttf");
    }
    for (const auto& p : kPictures) {
        expected.push_back("img/" + p.name + ".png");
    }
    std::vector<std::string> present;
    for (const auto& [path, bytes] : BuiltinAssets()) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(bytes.empty());
        present.push_back(path);
    }
    // Only the expected list is sorted, so the comparison also requires the table itself to
    // iterate in ascending path order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(present, expected);
}

TEST(BuiltinAssets, PicturesDecodeToTheirSizeAndTransparency) {
    for (const auto& p : kPictures) {
        SCOPED_TRACE(p.name);
        const SurfacePtr s = decodePng(asset("img/" + p.name + ".png"));
        ASSERT_TRUE(s) << IMG_GetError();
        EXPECT_EQ(s->w, p.size);
        EXPECT_EQ(s->h, p.size);
        ASSERT_TRUE(SDL_LockSurface(s.get()) == 0);
        int solid = 0;
        for (int y = 0; y < s->h; ++y) {
            for (int x = 0; x < s->w; ++x) {
                solid += alphaAt(*s, x, y) == 255;
            }
        }
        if (p.opaque) {
            EXPECT_EQ(solid, s->w * s->h);
        } else {
            // Drawn over the ground: the corners show what lies beneath, and a good part of the
            // square is the figure itself.
            const int last = s->w - 1;
            const int corners = alphaAt(*s, 0, 0) + alphaAt(*s, last, 0) + alphaAt(*s, 0, last) +
                                alphaAt(*s, last, last);
            EXPECT_EQ(corners, 0);
            // For a picture of 96 by 96 the bound is 9216 / 10 = 921, so at least 922 pixels must
            // be fully opaque.
            EXPECT_GT(solid, s->w * s->h / 10);
        }
        SDL_UnlockSurface(s.get());
    }
}

class BuiltinFonts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TTF_Init(), 0) << TTF_GetError(); }
    void TearDown() override { TTF_Quit(); }
};

TEST_F(BuiltinFonts, OpenAndCoverTheGameCharacters) {
    for (const auto& name : kFonts) {
        SCOPED_TRACE(name);
        // Owned inside the loop, so each font is closed before TearDown calls TTF_Quit.
        FontPtr font(TTF_OpenFontRW(readFrom(asset("fonts/" + name + ".ttf")), 1, 28),
                     TTF_CloseFont);
        ASSERT_TRUE(font) << TTF_GetError();
        std::string missing;
        for (const char32_t c : kGameCharacters) {
            if (!TTF_GlyphIsProvided32(font.get(), static_cast<Uint32>(c))) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X ", static_cast<unsigned>(c));
                missing += code;
            }
        }
        EXPECT_EQ(missing, "") << "characters without a glyph";
        int w = 0;
        int h = 0;
        ASSERT_EQ(TTF_SizeUTF8(font.get(), "Všichni se našli!", &w, &h), 0);
        EXPECT_GT(w, 0);
        EXPECT_GT(h, 0);
    }
}

} // namespace
} // namespace tunelov::app
