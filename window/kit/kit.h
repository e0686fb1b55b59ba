#pragma once

// The drawing kit every screen is drawn with: the interface's fixed colours, one line of text in
// one of three built-in faces, named pictures scaled to squares, filled rectangles, anti-aliased
// discs and polygons, the crystal glyph, the radar arrow, the text-entry box and the logo.
//
// The kit's fonts, pictures and text cache are program-wide: InitKit loads them onto one
// renderer before the display loop starts and the returned KitHandle removes them again. Every
// drawing call takes a Canvas on that same renderer. Display thread only.
//
// Positions and sizes are logical pixels (the canvas's scale turns them into the image's pixels,
// see display/frame.h); text is placed with y at the top of its line box (the
// baseline one ascent below) and x at its left end, centre or right end as `align` says.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "window/display/canvas.h"
#include "window/display/frame.h"

struct SDL_Renderer;

namespace tunelov::app {

inline constexpr Color colorBg{14, 20, 16, 255};
inline constexpr Color colorPanel{35, 48, 39, 255};
inline constexpr Color colorUnseen{30, 20, 11, 255};
inline constexpr Color colorTunnel{58, 38, 20, 255};
inline constexpr Color colorCyan{127, 220, 240, 255};
inline constexpr Color colorText{244, 243, 238, 255};
inline constexpr Color colorMuted{162, 167, 179, 255};
inline constexpr Color colorMint{110, 205, 130, 255};
inline constexpr Color colorGreen{47, 143, 70, 255};
inline constexpr Color colorCoral{255, 110, 90, 255};
inline constexpr Color colorGold{255, 230, 90, 255};
inline constexpr Color colorCream{255, 240, 170, 255};
// Text shadows, the radar label and arrow, the leave question.
inline constexpr Color colorBlack{0, 0, 0, 255};

// The colour of group g is groupColors[g % 8].
inline constexpr std::array<Color, 8> groupColors{{
    {230, 80, 80, 255},
    {80, 160, 240, 255},
    {90, 200, 90, 255},
    {230, 170, 40, 255},
    {200, 100, 220, 255},
    {60, 200, 190, 255},
    {240, 130, 60, 255},
    {170, 170, 240, 255},
}};

// Indexed by radar level, 0 (coldest, farthest) to 5 (hottest, nearest).
inline constexpr std::array<Color, 6> radarColors{{
    {120, 170, 255, 255},
    {150, 210, 255, 255},
    {200, 200, 200, 255},
    {255, 200, 80, 255},
    {255, 130, 50, 255},
    {255, 60, 40, 255},
}};

// The three built-in faces: faceRegular, faceBold and the hand-drawn faceHand.
enum class Face { Regular, Bold, Hand };

// Horizontal anchor of a text's x: its left end, its centre or its right end.
enum class Align { Left = 0, Center = 1, Right = 2 };

// Gives the bytes of a built-in file by path ("fonts/Andika-Regular.ttf", "img/spi.png"), or an
// empty span when there is none. Only used while InitKit runs.
using AssetLookup = std::function<std::span<const std::byte>(std::string_view path)>;

// Adapts any map from path to a contiguous byte range (such as BuiltinAssets()) to a lookup.
template <class Map> AssetLookup AssetsFrom(const Map& assets) {
    return [&assets](std::string_view path) -> std::span<const std::byte> {
        const auto it = assets.find(typename Map::key_type(path));
        if (it == assets.end()) {
            return {};
        }
        return std::as_bytes(std::span(it->second));
    };
}

// Owns the kit's program-wide state while it lives: destroy it before the renderer. A handle
// whose state was replaced by a later InitKit leaves the newer state alone.
class KitHandle {
public:
    KitHandle(KitHandle&& o) noexcept : state_(std::exchange(o.state_, 0)) {}
    KitHandle& operator=(KitHandle&&) = delete;
    ~KitHandle();

private:
    friend Result<KitHandle> InitKit(SDL_Renderer*, const AssetLookup&);
    explicit KitHandle(std::uint64_t state) : state_(state) {}
    std::uint64_t state_; // which installation this handle removes (0: none)
};

// Loads the faces (Andika-Regular, Andika-Bold, Kudrlin from "fonts/…ttf"), then the pictures
// "spi", "krystal", "hlina", "kamen" and the eight animal keys from "img/…png", and makes the
// white pixel. A missing file or one the decoder refuses gives an Error with the decoder's text.
// SDL_ttf must be initialised (SdlLibraries). Replaces any kit set up before.
Result<KitHandle> InitKit(SDL_Renderer* r, const AssetLookup& assets);

// The window's canvas fitted for a screen with these needs (display/frame.h). Texts are measured
// at the returned canvas's scale until the next call, so a screen's widths match what it draws.
Canvas FitFrame(const Canvas& window, const FrameNeed& need);
// The same with a scale chosen by the caller (tests, benchmarks); 1 draws unscaled.
Canvas UseScale(const Canvas& window, double scale);

// Text, one line each, tinted with `color`. Empty texts draw nothing.
void say(Canvas& c, std::string_view text, Color color, bool bold, Align align, double x, double y,
         double size);
// Upper-cases each code point (Unicode simple mapping) and draws it in the hand-drawn face.
void hand(Canvas& c, std::string_view text, Color color, Align align, double x, double y,
          double size);
void handCenter(Canvas& c, std::string_view text, Color color, double y, double size);
void center(Canvas& c, std::string_view text, Color color, bool bold, double y, double size);
// Bold, centred on x, over a black shadow at (x + 1, y + 1).
void center2(Canvas& c, std::string_view text, Color color, double x, double y, double size);
// Any face, as say() does for the regular and bold ones.
void drawText(Canvas& c, Face face, std::string_view text, Color color, Align align, double x,
              double y, double size);

// Light text on a mid-tone box (the green boxes): the text over a black outline one pixel wide
// (two from 28 pixels of drawn size up) all round, so every letter stands on black and reads at
// better than 4.5:1 whatever the box's colour. The outlined line is rendered once and cached like
// any line. Every screen uses these for such text.
void drawOutlined(Canvas& c, Face face, std::string_view text, Color color, Align align, double x,
                  double y, double size);
void sayOutlined(Canvas& c, std::string_view text, Color color, bool bold, Align align, double x,
                 double y, double size);
void centerOutlined(Canvas& c, std::string_view text, Color color, bool bold, double y,
                    double size);
void handCenterOutlined(Canvas& c, std::string_view text, Color color, double y, double size);
// The text the hand-drawn face shows for `text`: each code point upper-cased.
std::string handText(std::string_view text);
// The text cut with "…" so that it and the ellipsis fit maxWidth in the given face; a text that
// fits is returned unchanged, and an empty text when not even the ellipsis fits.
std::string fitWidth(std::string_view text, Face face, double maxWidth, double size);

// The advance width of the line in faceBold or faceRegular; 0 without a kit.
double width(std::string_view text, bool bold, double size);
double faceWidth(Face face, std::string_view text, double size);
// The text cut to fit maxWidth in faceRegular, with "…" after the kept characters (the
// ellipsis is not measured); a text that fits or a single character is returned unchanged.
std::string trimTo(std::string_view text, double maxWidth, double size);

// Filled rectangle with its top left at (x, y), without anti-aliasing.
void rect(Canvas& c, double x, double y, double w, double h, Color color);
// A straight line `thickness` logical pixels wide, without anti-aliasing: its cost grows with its
// length alone, where a slanted polygon costs its whole bounding box in the software renderer.
void line(Canvas& c, double x0, double y0, double x1, double y1, double thickness, Color color);
// Anti-aliased filled circle.
void disc(Canvas& c, double cx, double cy, double radius, Color color);
// Anti-aliased filled polygon from a flat list x0, y0, x1, y1, …, as a fan from the first point
// (fewer than three points draw nothing; a trailing odd value is ignored).
void fillPoly(Canvas& c, Color color, std::span<const float> xy);
// The crystal glyph in colorCyan, 0.64 × size tall and 0.48 × size wide, centred on (x, y).
void drawGem(Canvas& c, double x, double y, double size);
// The radar arrow for one of "→↘↓↙←↖↑↗" (anything else points right), size long, centred.
void drawArrow(Canvas& c, std::string_view arrow, Color color, double x, double y, double size);
// The named picture stretched to size × size at (x, y); nothing for an unknown name.
void sprite(Canvas& c, std::string_view name, double x, double y, double size);
// sprite(under) and then sprite(over) at (x + inset, y + inset), overSize wide, drawn as one
// image made once per size: a map square of two pictures costs one copy.
void spriteOver(Canvas& c, std::string_view under, std::string_view over, double x, double y,
                double size, double inset, double overSize);
bool hasSprite(std::string_view name);

// The largest pixelImage drawn, on either side: far more than any map, a bound on what a broken
// room can make the kit hold.
inline constexpr int pixelImageLimit = 4096;
// A w × h image given as one 0xRRGGBB value a pixel, row by row, stretched without smoothing
// over the rectangle (x, y, dw, dh): a whole map in one copy, however many squares it has. The
// kit keeps one such image and refills it on every call; nothing is drawn when rgb is shorter
// than w × h or a side is not within 1 … pixelImageLimit.
void pixelImage(Canvas& c, std::span<const std::uint32_t> rgb, int w, int h, double x, double y,
                double dw, double dh);

// True during every other period of periodMs of the wall clock (ms since the Unix epoch).
bool blink(int periodMs);
// Replaces the wall clock that blink() reads (tests); an empty function restores the real one.
void setKitWallClock(WallClock clock);

// The text-entry box: green, boxWidth × 52, centred on the canvas, top at y, with the text in
// bold and a blinking caret.
void field(Canvas& c, std::string_view text, double y, double boxWidth);
// The title "Tunelov" and the tagline, centred, the title's top at y.
void drawLogo(Canvas& c, double y);

// An offscreen image of w × h filled with nothing, made the renderer's target while this object
// lives; the caller draws into canvas() and then presents it onto the previous target, faded as
// one image. The image is released when this object goes, unless it was given a key: then it is
// kept for the next frames that ask for the same key and size, which present it without drawing
// it again (a few images are kept; the least recently made go first). Display thread only.
class Offscreen {
public:
    Offscreen(const Canvas& dest, int w, int h, std::string key = {});
    Offscreen(const Offscreen&) = delete;
    Offscreen& operator=(const Offscreen&) = delete;
    ~Offscreen();

    // False when the image could not be made; drawing into canvas() then does nothing visible.
    bool ok() const;
    // True when the caller must draw the image: it is new, not one kept from an earlier frame.
    bool fresh() const;
    Canvas& canvas() { return canvas_; }
    // Restores the previous target and draws the image there with its top left at (x, y),
    // unscaled, its opacity multiplied by alpha (0 … 1). Only the first call draws. opaque: the
    // caller covered every pixel of the image with opaque colour.
    void present(double x, double y, double alpha, bool opaque = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Canvas canvas_;
};

// One text as drawn, for tests that check a layout: its face, size and colour, its rectangle in
// the canvas's logical pixels (the rendered line's box), the box its ink covers (from the
// highest to the lowest glyph, over the advance) and whether it had an outline.
struct DrawnText {
    std::string text;
    Face face = Face::Regular;
    double size = 0;
    Color color;
    double x = 0, y = 0, w = 0, h = 0;
    double inkX = 0, inkY = 0, inkW = 0, inkH = 0;
    bool outlined = false;
    bool offscreen = false; // drawn into an offscreen image, not onto the window
};
// Appends every text drawn from now on to *sink; nullptr stops. Tests only.
void recordTexts(std::vector<DrawnText>* sink);

// Text lines rendered into textures since the program (or test) started; a frame that shows
// only texts already shown creates none.
std::size_t TextTexturesCreated();
// Rendered lines kept (at most textCacheLimit, the least recently drawn go first).
std::size_t TextCacheSize();
inline constexpr std::size_t textCacheLimit = 512;

} // namespace tunelov::app
