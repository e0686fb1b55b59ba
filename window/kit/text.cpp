// Text: faces at pixel sizes, rendered lines cached per colour, measurement, upper-casing for the
// hand-drawn face, and shortening with an ellipsis.

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "window/kit/impl.h"

namespace tunelov::app {
namespace kit_detail {

namespace {
std::size_t textTexturesCreated = 0;
} // namespace

const TextLine* TextCache::Find(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) {
        return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
}

const TextLine* TextCache::Put(std::string key, TextLine line) {
    if (const auto old = index_.find(key); old != index_.end()) {
        order_.erase(old->second);
        index_.erase(old);
    }
    order_.emplace_front(std::move(key), std::move(line));
    index_[order_.front().first] = order_.begin();
    while (order_.size() > textCacheLimit) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    return &order_.front().second;
}

Result<FontPtr> OpenFace(std::span<const std::byte> bytes, int px) {
    if (bytes.empty()) {
        return Error{"no data"};
    }
    SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
    if (!rw) {
        return SdlError("SDL_RWFromConstMem");
    }
    FontPtr f(TTF_OpenFontRW(rw, 1, px));
    if (!f) {
        return Error{TTF_GetError()};
    }
    return f;
}

TTF_Font* FontAt(KitState& s, Face face, int px) {
    auto& fonts = s.faces[static_cast<std::size_t>(face)];
    auto& font = fonts.bySize[px];
    if (!font) {
        auto opened = OpenFace(fonts.bytes, px);
        if (!opened) {
            fonts.bySize.erase(px);
            return nullptr;
        }
        font = std::move(opened.value());
    }
    return font.get();
}

namespace {

int pixels(double size) {
    return static_cast<int>(std::lround(std::clamp(size, 0.0, 4096.0)));
}

constexpr std::size_t widthCacheLimit = 4096;  // widths kept before starting over
constexpr std::size_t widthCacheLongest = 256; // bytes; longer texts are measured every time

// The cache key of text in font: the font's address, then the text.
std::string widthKey(TTF_Font* font, const std::string& text) {
    std::string key;
    key.reserve(sizeof font + text.size());
    key.append(reinterpret_cast<const char*>(&font), sizeof font);
    key += text;
    return key;
}

double shapedWidth(TTF_Font* font, const std::string& text) {
    int w = 0;
    int h = 0;
    if (TTF_SizeUTF8(font, text.c_str(), &w, &h) != 0) {
        w = 0;
    }
    return w;
}

// Shaping a line costs microseconds and a frame measures the same few dozen lines again to lay
// them out, so widths are remembered by font and text.
double measure(TTF_Font* font, const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    KitState* s = State();
    if (!s || text.size() > widthCacheLongest) {
        return shapedWidth(font, text);
    }
    std::string key = widthKey(font, text);
    if (const auto it = s->widths.find(key); it != s->widths.end()) {
        return it->second;
    }
    const double w = shapedWidth(font, text);
    if (s->widths.size() >= widthCacheLimit) {
        s->widths.clear();
    }
    s->widths.emplace(std::move(key), w);
    return w;
}

// SDL_ttf grows the surface upward when a glyph (a capital with a ring or caron in a tight face)
// rises above the ascent; the line's baseline then sits that many rows lower in the surface.
int liftOf(TTF_Font* font, const std::string& text) {
    const int ascent = TTF_FontAscent(font);
    int top = ascent;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = DecodeUtf8At(text, i);
        int minx = 0, maxx = 0, miny = 0, maxy = 0, advance = 0;
        if (TTF_GlyphMetrics32(font, cp, &minx, &maxx, &miny, &maxy, &advance) == 0) {
            top = std::max(top, maxy);
        }
    }
    return top - ascent;
}

// The code points of text and the bytes each prefix ends at, decoded only as far as asked.
class Prefixes {
public:
    explicit Prefixes(std::string_view text) : text_(text) {}
    // The first n code points as UTF-8 (all when the text is shorter), invalid bytes as U+FFFD.
    std::string First(std::size_t n) {
        More(n);
        const std::size_t k = std::min(n, ends_.size());
        return utf8_.substr(0, k == 0 ? 0 : ends_[k - 1]);
    }
    // Whether the text has more than n code points.
    bool Longer(std::size_t n) {
        More(n + 1);
        return ends_.size() > n;
    }
    // The code points decoded so far: all of them once Longer() said no.
    std::size_t Known() const { return ends_.size(); }

private:
    void More(std::size_t n) {
        while (ends_.size() < n && at_ < text_.size()) {
            AppendUtf8(utf8_, DecodeUtf8At(text_, at_));
            ends_.push_back(utf8_.size());
        }
    }
    std::string_view text_;
    std::size_t at_ = 0;
    std::string utf8_;
    std::vector<std::size_t> ends_;
};

bool fitsIn(TTF_Font* font, Prefixes& p, std::size_t n, double maxWidth) {
    return measure(font, p.First(n)) <= maxWidth;
}

// Doubling from one code point: the longest prefix known to fit and the shortest known not to,
// or no such one (0) when the whole text fits.
std::pair<std::size_t, std::size_t> cutBounds(TTF_Font* font, Prefixes& p, double maxWidth) {
    std::size_t good = 0;
    for (std::size_t n = 1;; n *= 2) {
        const bool whole = !p.Longer(n);
        const std::size_t len = whole ? p.Known() : n;
        if (len != 0 && !fitsIn(font, p, len, maxWidth)) {
            return {good, len};
        }
        if (whole) {
            return {len, 0};
        }
        good = len;
    }
}

// The most code points of text whose width fits maxWidth (at least one: a single character is
// never cut), and whether that is all of it. Doubling finds a bound and halving the cut, so the
// prefixes measured are never longer than twice the result, however long the text is.
std::pair<std::string, bool> fitPrefix(TTF_Font* font, std::string_view text, double maxWidth) {
    Prefixes p(text);
    auto [good, bad] = cutBounds(font, p, maxWidth);
    if (bad == 0) {
        return {std::string(text), true};
    }
    if (good == 0) {
        return {p.First(1), !p.Longer(1)};
    }
    while (bad - good > 1) {
        const std::size_t mid = good + (bad - good) / 2;
        (fitsIn(font, p, mid, maxWidth) ? good : bad) = mid;
    }
    return {p.First(good), false};
}

// A line that cannot reach into the canvas is not even rendered: rows beyond the window cost
// nothing. A line box is under twice its size tall, glyphs rise at most a size above it.
bool outside(const Canvas& c, Align align, double x, double y, int px) {
    if (y > c.H + px || y < -3.0 * px) {
        return true;
    }
    return (align == Align::Left && x >= c.W) || (align == Align::Right && x <= 0);
}

// The first n code points of text.
std::string_view firstCodePoints(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) {
        DecodeUtf8At(text, i);
    }
    return text.substr(0, i);
}

// Longer lines than this many code points per canvas pixel cannot show, so they are cut before
// anything is measured: a line from the network costs the same whatever its length.
constexpr double CodePointsPerPixel = 2;

// The line as drawn on a canvas maxWidth pixels wide: whole when it fits, otherwise cut with
// "…" to that width. A line too big to become a texture is remembered without one, so neither is
// rendered again in later frames.
// The cache's key of a line: what kind of line (prefix), its face, size, colour and text.
std::string lineKey(std::string_view prefix, Face face, int px, Color color,
                    const std::string& text) {
    std::string key(prefix);
    key.reserve(prefix.size() + text.size() + 16);
    key += static_cast<char>('0' + static_cast<int>(face));
    key += std::to_string(px);
    key += '|';
    key += std::to_string((color.r << 16) | (color.g << 8) | color.b);
    key += '\0';
    key += text;
    return key;
}

// Lines are rendered in their colour rather than white and tinted per draw: SDL's software
// renderer blends a tinted copy pixel by pixel through its slowest path, about twenty times the
// cost of a plain blended copy, and text is most of what a menu frame draws.
SDL_Color inkOf(Color color) {
    return SDL_Color{color.r, color.g, color.b, 255};
}

// The cached line under key when it suits a canvas maxWidth pixels wide: it was whole and still
// fits, or it was cut for exactly that width.
const TextLine* cachedFor(KitState& s, const std::string& key, int maxWidth) {
    const TextLine* hit = s.text.Find(key);
    if (hit && (hit->cutFor == 0 ? hit->advance <= maxWidth : hit->cutFor == maxWidth)) {
        return hit;
    }
    return nullptr;
}

// What a canvas maxWidth pixels wide shows of text: all of it, or a prefix and "…" (then cutFor
// is maxWidth).
struct Shown {
    std::string text;
    int cutFor = 0;
};
Shown shownFor(TTF_Font* font, const std::string& text, int maxWidth) {
    if (measure(font, text) <= maxWidth) {
        return {text, 0};
    }
    return {fitPrefix(font, text, maxWidth - measure(font, "…")).first + "…", maxWidth};
}

// The cached line under key when it suits maxWidth, or a new one: the part of text that fits,
// made into an image by render (nothing: no line, and nothing is kept). outline is the border the
// image has around its glyphs.
template <class Render>
const TextLine* lineMade(KitState& s, std::string key, Face face, int px, const std::string& text,
                         int maxWidth, int outline, Render render) {
    if (const TextLine* hit = cachedFor(s, key, maxWidth)) {
        return hit;
    }
    TTF_Font* font = FontAt(s, face, px);
    if (!font) {
        return nullptr;
    }
    const auto [shown, cutFor] = shownFor(font, text, maxWidth);
    std::optional<Texture> tex = render(font, shown);
    if (!tex) {
        return nullptr;
    }
    ++textTexturesCreated;
    return s.text.Put(std::move(key), TextLine{std::move(*tex), measure(font, shown),
                                               liftOf(font, shown), cutFor, outline});
}

const TextLine* lineFor(KitState& s, Face face, int px, Color color, const std::string& text,
                        int maxWidth) {
    return lineMade(s, lineKey("", face, px, color, text), face, px, text, maxWidth, 0,
                    [&](TTF_Font* font, const std::string& shown) -> std::optional<Texture> {
                        // A line that will not render is kept empty, so it is not tried again
                        // every frame.
                        SurfacePtr surface(
                            TTF_RenderUTF8_Blended(font, shown.c_str(), inkOf(color)));
                        if (surface) {
                            if (auto tex = Texture::FromSurface(s.r, surface.get())) {
                                return std::move(tex.value());
                            }
                        }
                        return Texture{};
                    });
}

// The glyphs blitted black at the eight offsets of r pixels around their place, then in colour on
// top, into out.
void blitOutlined(SDL_Surface* glyphs, SDL_Surface* out, int r) {
    SDL_FillRect(out, nullptr, SDL_MapRGBA(out->format, 0, 0, 0, 0));
    SDL_SetSurfaceBlendMode(glyphs, SDL_BLENDMODE_BLEND);
    SDL_SetSurfaceColorMod(glyphs, 0, 0, 0);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            SDL_Rect at{r + dx * r, r + dy * r, glyphs->w, glyphs->h};
            SDL_BlitSurface(glyphs, nullptr, out, &at);
        }
    }
    SDL_SetSurfaceColorMod(glyphs, 255, 255, 255);
    SDL_Rect at{r, r, glyphs->w, glyphs->h};
    SDL_BlitSurface(glyphs, nullptr, out, &at);
}

// The outlined glyphs in an image r pixels larger on every side.
std::optional<Texture> outlined(KitState& s, TTF_Font* font, const std::string& shown, Color color,
                                int r) {
    SurfacePtr glyphs(TTF_RenderUTF8_Blended(font, shown.c_str(), inkOf(color)));
    if (!glyphs) {
        return std::nullopt;
    }
    SurfacePtr out(SDL_CreateRGBSurfaceWithFormat(0, glyphs->w + 2 * r, glyphs->h + 2 * r, 32,
                                                  SDL_PIXELFORMAT_ARGB8888));
    if (!out) {
        return std::nullopt;
    }
    blitOutlined(glyphs.get(), out.get(), r);
    auto tex = Texture::FromSurface(s.r, out.get());
    if (!tex) {
        return std::nullopt;
    }
    return std::move(tex.value());
}

// The line with a black border of r pixels around its glyphs, made once, so a frame draws it with
// one copy instead of nine.
const TextLine* outlinedLineFor(KitState& s, Face face, int px, Color color,
                                const std::string& text, int r, int maxWidth) {
    return lineMade(s, lineKey("o" + std::to_string(r), face, px, color, text), face, px, text,
                    maxWidth, r, [&](TTF_Font* font, const std::string& shown) {
                        return outlined(s, font, shown, color, r);
                    });
}

} // namespace
} // namespace kit_detail

using namespace kit_detail;

namespace {

// The rows the line's inked glyphs reach above and below the baseline; none when no glyph has ink.
struct InkRows {
    int top = 0;
    int bottom = 0;
    bool any = false;
};

InkRows inkRows(TTF_Font* font, const std::string& line) {
    InkRows ink;
    for (std::size_t i = 0; font && i < line.size();) {
        const char32_t cp = DecodeUtf8At(line, i);
        int minx = 0, maxx = 0, miny = 0, maxy = 0, advance = 0;
        if (TTF_GlyphMetrics32(font, cp, &minx, &maxx, &miny, &maxy, &advance) == 0 &&
            maxy > miny) {
            ink.top = ink.any ? std::max(ink.top, maxy) : maxy;
            ink.bottom = ink.any ? std::min(ink.bottom, miny) : miny;
            ink.any = true;
        }
    }
    return ink;
}

void record(KitState& s, Face face, int px, const std::string& line, Color color, double size,
            const SDL_Rect& dst, const TextLine& l, double scale, bool outlined, bool offscreen) {
    TTF_Font* font = FontAt(s, face, px);
    const InkRows ink = inkRows(font, line);
    const int baseline = dst.y + l.lift + (font ? TTF_FontAscent(font) : 0);
    DrawnText t{line,          face,          size,          color,
                dst.x / scale, dst.y / scale, dst.w / scale, dst.h / scale};
    t.inkX = dst.x / scale;
    t.inkW = l.advance / scale;
    t.inkY = (baseline - ink.top) / scale;
    t.inkH = ink.any ? (ink.top - ink.bottom) / scale : 0;
    t.outlined = outlined;
    t.offscreen = offscreen;
    s.record->push_back(std::move(t));
}

// What of text a line draws: up to the first NUL, as the renderer reads C strings anyway, and no
// more code points than could reach across maxWidth pixels.
std::string drawnPart(std::string_view text, int maxWidth) {
    return std::string(firstCodePoints(text.substr(0, text.find('\0')),
                                       static_cast<std::size_t>(maxWidth * CodePointsPerPixel)));
}

// The line's image, made once. One pixel of outline, two from 28 drawn pixels up.
const TextLine* lineImage(KitState& s, Face face, int px, Color color, const std::string& line,
                          int maxWidth, bool outlined) {
    return outlined ? outlinedLineFor(s, face, px, color, line, px >= 28 ? 2 : 1, maxWidth)
                    : lineFor(s, face, px, color, line, maxWidth);
}

// Where the line's image goes for a line box at (x, y) in device pixels. Whole pixels keep the
// glyphs as sharp as FreeType rendered them.
SDL_Rect placeLine(const TextLine& l, Align align, double x, double y) {
    double left = x;
    if (align == Align::Center) {
        left -= l.advance / 2;
    } else if (align == Align::Right) {
        left -= l.advance;
    }
    return SDL_Rect{static_cast<int>(std::floor(left + 0.5)) - l.pad,
                    static_cast<int>(std::floor(y + 0.5)) - l.lift - l.pad, l.tex.W(), l.tex.H()};
}

// The glyphs' box in the line's image placed at dst: without the outline's padding.
SDL_Rect glyphsOf(const TextLine& l, const SDL_Rect& dst) {
    return SDL_Rect{dst.x + l.pad, dst.y + l.pad, dst.w - 2 * l.pad, dst.h - 2 * l.pad};
}

// One line; false when nothing was drawn. The font is opened at the drawn size, so a scaled frame
// gets sharp glyphs, not a stretched line.
bool drawLine(Canvas& c, Face face, std::string_view text, Color color, Align align, double x,
              double y, double size, bool outlined) {
    KitState* s = StateFor(c);
    const double scale = c.scale > 0 ? c.scale : 1;
    const int px = pixels(size * scale);
    // Measured in the image's pixels: the canvas's logical size times its scale.
    const Canvas device{c.r, c.W * scale, c.H * scale, 1};
    const int maxWidth = static_cast<int>(std::clamp(device.W, 1.0, 65536.0));
    const std::string line = drawnPart(text, maxWidth);
    if (!s || line.empty() || px <= 0 || outside(device, align, x * scale, y * scale, px)) {
        return false;
    }
    const TextLine* l = lineImage(*s, face, px, color, line, maxWidth, outlined);
    if (!l || !l->tex) {
        return false;
    }
    SDL_SetTextureAlphaMod(l->tex.get(), color.a);
    const SDL_Rect dst = placeLine(*l, align, x * scale, y * scale);
    SDL_RenderCopy(c.r, l->tex.get(), nullptr, &dst);
    if (s->record) {
        record(*s, face, px, line, color, size, glyphsOf(*l, dst), *l, scale, outlined,
               SDL_GetRenderTarget(c.r) != nullptr);
    }
    return true;
}

} // namespace

void drawText(Canvas& c, Face face, std::string_view text, Color color, Align align, double x,
              double y, double size) {
    drawLine(c, face, text, color, align, x, y, size, false);
}

void drawOutlined(Canvas& c, Face face, std::string_view text, Color color, Align align, double x,
                  double y, double size) {
    drawLine(c, face, text, color, align, x, y, size, true);
}

void sayOutlined(Canvas& c, std::string_view text, Color color, bool bold, Align align, double x,
                 double y, double size) {
    drawOutlined(c, bold ? Face::Bold : Face::Regular, text, color, align, x, y, size);
}

void centerOutlined(Canvas& c, std::string_view text, Color color, bool bold, double y,
                    double size) {
    sayOutlined(c, text, color, bold, Align::Center, c.W / 2, y, size);
}

void handCenterOutlined(Canvas& c, std::string_view text, Color color, double y, double size) {
    drawOutlined(c, Face::Hand, handText(text), color, Align::Center, c.W / 2, y, size);
}

std::string handText(std::string_view text) {
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        AppendUtf8(upper,
                   static_cast<char32_t>(u_toupper(static_cast<UChar32>(DecodeUtf8At(text, i)))));
    }
    return upper;
}

void recordTexts(std::vector<DrawnText>* sink) {
    if (KitState* s = State()) {
        s->record = sink;
    }
}

void say(Canvas& c, std::string_view text, Color color, bool bold, Align align, double x, double y,
         double size) {
    drawText(c, bold ? Face::Bold : Face::Regular, text, color, align, x, y, size);
}

void hand(Canvas& c, std::string_view text, Color color, Align align, double x, double y,
          double size) {
    drawText(c, Face::Hand, handText(text), color, align, x, y, size);
}

void handCenter(Canvas& c, std::string_view text, Color color, double y, double size) {
    hand(c, text, color, Align::Center, c.W / 2, y, size);
}

void center(Canvas& c, std::string_view text, Color color, bool bold, double y, double size) {
    say(c, text, color, bold, Align::Center, c.W / 2, y, size);
}

void center2(Canvas& c, std::string_view text, Color color, double x, double y, double size) {
    say(c, text, colorBlack, true, Align::Center, x + 1, y + 1, size);
    say(c, text, color, true, Align::Center, x, y, size);
}

// Measured at the size the frame draws it, in logical pixels.
double faceWidth(Face face, std::string_view text, double size) {
    KitState* s = State();
    const double scale = MeasureScale();
    const int px = pixels(size * scale);
    if (!s || px <= 0) {
        return 0;
    }
    TTF_Font* font = FontAt(*s, face, px);
    return font ? measure(font, std::string(text.substr(0, text.find('\0')))) / scale : 0;
}

double width(std::string_view text, bool bold, double size) {
    return faceWidth(bold ? Face::Bold : Face::Regular, text, size);
}

std::string trimTo(std::string_view text, double maxWidth, double size) {
    KitState* s = State();
    const double scale = MeasureScale(); // measured at the size the frame draws it
    const int px = pixels(size * scale);
    TTF_Font* font = s && px > 0 ? FontAt(*s, Face::Regular, px) : nullptr;
    const std::string_view line = text.substr(0, text.find('\0'));
    if (!font || line.empty()) {
        return std::string(text);
    }
    auto [kept, whole] = fitPrefix(font, line, maxWidth * scale);
    return whole ? std::string(text) : kept + "…";
}

std::size_t TextTexturesCreated() {
    return textTexturesCreated;
}

std::size_t TextCacheSize() {
    const KitState* s = State();
    return s ? s->text.Size() : 0;
}

} // namespace tunelov::app
