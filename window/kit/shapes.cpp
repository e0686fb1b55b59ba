// Shapes: rectangles, anti-aliased discs and polygons, the crystal glyph, the radar arrow, the
// text-entry box and the logo.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "window/kit/impl.h"

namespace tunelov::app {

using namespace kit_detail;

namespace {

struct Pt {
    float x = 0;
    float y = 0;
};

bool truncatesVertices(SDL_Renderer* r, const KitState* s) {
    if (s && s->r == r) {
        return s->software;
    }
    SDL_RendererInfo info{};
    return SDL_GetRendererInfo(r, &info) == 0 && info.name != nullptr &&
           std::string_view(info.name) == "software";
}

// Triangles to draw in one call: vertices with straight-alpha colours, sampled from the centre of
// the white pixel so only the vertex colour shows.
class Mesh {
public:
    int Add(Pt p, Color c) {
        verts_.push_back(SDL_Vertex{SDL_FPoint{p.x, p.y}, SDL_Color{c.r, c.g, c.b, c.a},
                                    SDL_FPoint{0.5F, 0.5F}});
        return static_cast<int>(verts_.size()) - 1;
    }
    void Tri(int a, int b, int c) { idx_.insert(idx_.end(), {a, b, c}); }
    // Two triangles over the quad a b c d, given in order around it.
    void Quad(int a, int b, int c, int d) {
        Tri(a, b, c);
        Tri(a, c, d);
    }
    void Draw(SDL_Renderer* r, KitState* s) {
        if (idx_.empty()) {
            return;
        }
        // SDL's software rasteriser drops the fraction of every vertex coordinate; shifting by
        // half a pixel makes that rounding, so shapes stay centred where they were placed.
        if (truncatesVertices(r, s)) {
            for (SDL_Vertex& v : verts_) {
                v.position.x += 0.5F;
                v.position.y += 0.5F;
            }
        }
        SDL_Texture* white = s ? s->white.get() : nullptr;
        SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
        SDL_RenderGeometry(r, white, verts_.data(), static_cast<int>(verts_.size()), idx_.data(),
                           static_cast<int>(idx_.size()));
    }

private:
    std::vector<SDL_Vertex> verts_;
    std::vector<int> idx_;
};

Color clear(Color c) {
    c.a = 0;
    return c;
}

// The first pixel column (or row) whose centre lies at or after v.
int edge(double v) {
    return static_cast<int>(std::ceil(v - 0.5));
}

constexpr int solidSide = 128;              // a solid tile's side in pixels
constexpr std::size_t solidCacheLimit = 32; // colours before starting over

// A new opaque tile of the colour; empty when it cannot be made.
std::optional<Texture> solidImage(SDL_Renderer* r, Color color) {
    Result<Texture> tile = Texture::Target(r, plainCopyColumn + solidSide, solidSide);
    if (!tile.ok()) {
        return std::nullopt;
    }
    {
        const RenderTarget target(r, tile->get());
        if (!target.ok()) {
            return std::nullopt;
        }
        SDL_SetRenderDrawColor(r, color.r, color.g, color.b, 255);
        SDL_RenderClear(r);
    }
    SDL_SetTextureBlendMode(tile->get(), SDL_BLENDMODE_NONE);
    return std::move(tile).value();
}

// An opaque solid-colour tile, kept for the next frames; nullptr when it cannot be made.
SDL_Texture* solidTile(KitState& s, Color color) {
    const std::uint32_t key = (std::uint32_t{color.r} << 16) | (color.g << 8) | color.b;
    if (const auto it = s.solids.find(key); it != s.solids.end()) {
        return it->second.get();
    }
    if (s.solids.size() >= solidCacheLimit) {
        s.solids.clear();
    }
    std::optional<Texture> tile = solidImage(s.r, color);
    if (!tile) {
        return nullptr;
    }
    return s.solids.emplace(key, std::move(*tile)).first->second.get();
}

// The width in pixels of what the renderer draws into.
int targetWidth(SDL_Renderer* r) {
    int w = 0;
    if (SDL_Texture* target = SDL_GetRenderTarget(r)) {
        SDL_QueryTexture(target, nullptr, nullptr, &w, nullptr);
    } else {
        SDL_GetRendererOutputSize(r, &w, nullptr);
    }
    return w;
}

// Covers r with copies of the tile, cut at its right and bottom edges.
void tileOver(SDL_Renderer* renderer, SDL_Texture* tile, const SDL_Rect& r) {
    for (int y = r.y; y < r.y + r.h; y += solidSide) {
        for (int x = r.x; x < r.x + r.w; x += solidSide) {
            const SDL_Rect part{x, y, std::min(solidSide, r.x + r.w - x),
                                std::min(solidSide, r.y + r.h - y)};
            const SDL_Rect src{plainCopyColumn, 0, part.w, part.h};
            SDL_RenderCopy(renderer, tile, &src, &part);
        }
    }
}

// SDL's software fill streams its rows past the cache with a fence after each, so a rectangle
// narrower than the image costs about half a microsecond a row whatever its width: the dug
// squares of one frame took three milliseconds. Copying rows from a tile of the colour costs a
// tenth of that. A rectangle as wide as the image is filled as one run and stays a fill.
bool copySolid(const Canvas& c, const SDL_Rect& r, Color color) {
    KitState* s = StateFor(c);
    if (!s || !s->software || color.a != 255) {
        return false;
    }
    if (r.x <= 0 && r.x + r.w >= targetWidth(c.r)) {
        return false;
    }
    SDL_Texture* tile = solidTile(*s, color);
    if (!tile) {
        return false;
    }
    tileOver(c.r, tile, r);
    return true;
}

} // namespace

// Pixels whose centres lie inside the rectangle, the same on every renderer.
void rect(Canvas& c, double x, double y, double w, double h, Color color) {
    if (!c.r || !(w > 0) || !(h > 0)) {
        return;
    }
    const double k = c.scale;
    const int x0 = edge(x * k);
    const int y0 = edge(y * k);
    const SDL_Rect r{x0, y0, edge((x + w) * k) - x0, edge((y + h) * k) - y0};
    if (r.w <= 0 || r.h <= 0 || copySolid(c, r, color)) {
        return;
    }
    // An opaque fill needs no blending, which spares the software renderer a read per pixel.
    SDL_SetRenderDrawBlendMode(c.r, color.a == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(c.r, color.r, color.g, color.b, color.a);
    SDL_RenderFillRect(c.r, &r);
    SDL_SetRenderDrawBlendMode(c.r, SDL_BLENDMODE_BLEND);
}

void line(Canvas& c, double x0, double y0, double x1, double y1, double thickness, Color color) {
    if (!c.r || !std::isfinite(x0 + y0 + x1 + y1 + thickness)) {
        return;
    }
    const double k = c.scale;
    // Parallel one-pixel lines side by side, across the line's shorter extent.
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    const int n = std::clamp(static_cast<int>(std::lround(thickness * k)), 1, 16);
    SDL_SetRenderDrawBlendMode(c.r, color.a == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(c.r, color.r, color.g, color.b, color.a);
    for (int i = 0; i < n; ++i) {
        const double off = i - (n - 1) / 2.0;
        const double ox = steep ? off : 0;
        const double oy = steep ? 0 : off;
        SDL_RenderDrawLineF(c.r, static_cast<float>(x0 * k + ox), static_cast<float>(y0 * k + oy),
                            static_cast<float>(x1 * k + ox), static_cast<float>(y1 * k + oy));
    }
    SDL_SetRenderDrawBlendMode(c.r, SDL_BLENDMODE_BLEND);
}

namespace {

// The fan's triangles and the rim's quads over n spokes, each an inner and an outer vertex after
// the centre's.
void discFaces(Mesh& m, int centre, int n) {
    for (int i = 0; i < n; ++i) {
        const int in0 = 1 + 2 * i;
        const int in1 = 1 + 2 * ((i + 1) % n);
        m.Tri(centre, in0, in1);
        m.Quad(in0, in0 + 1, in1 + 1, in1);
    }
}

// A fan over the circle shrunk by half a pixel, and a one-pixel rim fading to transparent.
void discMesh(Mesh& m, double cx, double cy, double radius, Color color) {
    const double inner = std::max(0.0, radius - 0.5);
    const double outer = radius + 0.5;
    const int n =
        std::clamp(static_cast<int>(std::ceil(2 * std::numbers::pi * radius / 3)), 12, 256);
    const int centre = m.Add(Pt{static_cast<float>(cx), static_cast<float>(cy)}, color);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        const double ux = std::cos(a);
        const double uy = std::sin(a);
        m.Add(Pt{static_cast<float>(cx + inner * ux), static_cast<float>(cy + inner * uy)}, color);
        m.Add(Pt{static_cast<float>(cx + outer * ux), static_cast<float>(cy + outer * uy)},
              clear(color));
    }
    discFaces(m, centre, n);
}

constexpr double maxCachedShape = 64;        // larger shapes are drawn directly
constexpr std::size_t shapeCacheLimit = 128; // kinds, sizes, offsets and colours kept at once

enum class ShapeKind { Disc, Gem };

// Draws a shape of radius around (cx, cy), in pixels of the renderer's current target.
using ShapePainter = void (*)(KitState& s, double cx, double cy, double radius, Color color);

// A new side × side image of the shape centred (fx, fy) quarter pixels past its middle pixel
// corner; empty when it cannot be made.
std::optional<Texture> paintedShape(KitState& s, ShapePainter paint, double radius, int fx, int fy,
                                    int side, Color color) {
    Result<Texture> img = Texture::Target(s.r, side, side);
    if (!img.ok()) {
        return std::nullopt;
    }
    {
        const RenderTarget target(s.r, img->get());
        if (!target.ok()) {
            return std::nullopt;
        }
        // Transparent in the shape's colour, so the blended rim keeps it and only its coverage
        // fades.
        SDL_SetRenderDrawBlendMode(s.r, SDL_BLENDMODE_NONE);
        SDL_SetRenderDrawColor(s.r, color.r, color.g, color.b, 0);
        SDL_RenderClear(s.r);
        const double mid = side / 2;
        paint(s, mid + fx / 4.0, mid + fy / 4.0, radius, Color{color.r, color.g, color.b, 255});
    }
    SDL_SetTextureBlendMode(img->get(), SDL_BLENDMODE_BLEND);
    return std::move(img).value();
}

// The shape of that radius and colour whose centre lies (fx, fy) quarter pixels past the middle
// pixel corner of a side × side image, made once; nullptr when the image cannot be made.
SDL_Texture* shapeImage(KitState& s, ShapeKind kind, ShapePainter paint, double radius, int fx,
                        int fy, int side, Color color) {
    const std::array<int, 5> key{static_cast<int>(kind),
                                 static_cast<int>(std::lround(radius * 100)), fx, fy,
                                 (color.r << 16) | (color.g << 8) | color.b};
    if (const auto it = s.shapes.find(key); it != s.shapes.end()) {
        return it->second.get();
    }
    if (s.shapes.size() >= shapeCacheLimit) {
        s.shapes.clear();
    }
    std::optional<Texture> img = paintedShape(s, paint, radius, fx, fy, side, color);
    if (!img) {
        return nullptr;
    }
    return s.shapes.emplace(key, std::move(*img)).first->second.get();
}

// A coordinate split into a whole pixel and a quarter-pixel step past it (0 to 3).
struct Quartered {
    int whole;
    int quarter;
};

Quartered quartered(double v) {
    const double q = std::round(v * 4);
    const int whole = static_cast<int>(std::floor(q / 4));
    return {whole, static_cast<int>(q) - 4 * whole};
}

// Draws the shape centred at (cx, cy) of the image from its kept image; false when it cannot
// (the caller then draws it directly). A blit is far cheaper than a blended triangle fan, or a
// tinted blit, on slow renderers.
bool drawShape(const Canvas& c, ShapeKind kind, ShapePainter paint, double cx, double cy,
               double radius, Color color) {
    KitState* s = StateFor(c);
    if (!s || radius > maxCachedShape || !(std::abs(cx) < 1e6) || !(std::abs(cy) < 1e6)) {
        return false;
    }
    // Split the centre into a whole pixel and a quarter-pixel step, so one image serves every
    // shape of that size and offset.
    const Quartered x = quartered(cx);
    const Quartered y = quartered(cy);
    const int side = 2 * (static_cast<int>(std::ceil(radius)) + 2);
    SDL_Texture* img = shapeImage(*s, kind, paint, radius, x.quarter, y.quarter, side, color);
    if (!img) {
        return false;
    }
    SDL_SetTextureAlphaMod(img, color.a);
    const SDL_Rect dst{x.whole - side / 2, y.whole - side / 2, side, side};
    SDL_RenderCopy(c.r, img, nullptr, &dst);
    return true;
}

void paintDisc(KitState& s, double cx, double cy, double radius, Color color) {
    Mesh m;
    discMesh(m, cx, cy, radius, color);
    m.Draw(s.r, &s);
}

// The gem is a diamond 0.75 as wide as it is tall; radius is half its height.
std::array<float, 8> gemOutline(double x, double y, double r) {
    return {static_cast<float>(x),
            static_cast<float>(y - r),
            static_cast<float>(x + 0.75 * r),
            static_cast<float>(y),
            static_cast<float>(x),
            static_cast<float>(y + r),
            static_cast<float>(x - 0.75 * r),
            static_cast<float>(y)};
}

void paintGem(KitState& s, double cx, double cy, double radius, Color color) {
    Canvas image{s.r, 1e4, 1e4, 1};
    fillPoly(image, color, gemOutline(cx, cy, radius));
}

} // namespace

void disc(Canvas& c, double cx, double cy, double radius, Color color) {
    cx *= c.scale;
    cy *= c.scale;
    radius *= c.scale;
    if (!c.r || !(radius > 0) || !std::isfinite(cx) || !std::isfinite(cy)) {
        return;
    }
    if (drawShape(c, ShapeKind::Disc, paintDisc, cx, cy, radius, color)) {
        return;
    }
    Mesh m;
    discMesh(m, cx, cy, radius, color);
    m.Draw(c.r, StateFor(c));
}

namespace {

std::vector<Pt> distinctPoints(std::span<const float> xy) {
    std::vector<Pt> pts;
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) {
        const Pt p{xy[i], xy[i + 1]};
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return {};
        }
        if (pts.empty() || p.x != pts.back().x || p.y != pts.back().y) {
            pts.push_back(p);
        }
    }
    while (pts.size() > 1 && pts.front().x == pts.back().x && pts.front().y == pts.back().y) {
        pts.pop_back();
    }
    return pts;
}

// Per edge (from point i to the next), the unit normal on the side orientation says is outward.
std::vector<Pt> edgeNormals(const std::vector<Pt>& p, double orientation) {
    const std::size_t n = p.size();
    std::vector<Pt> normals(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Pt& a = p[i];
        const Pt& b = p[(i + 1) % n];
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double len = std::hypot(dx, dy);
        normals[i] = Pt{static_cast<float>(orientation * dy / len),
                        static_cast<float>(-orientation * dx / len)};
    }
    return normals;
}

// The offset at a vertex between edges of these normals; an edge that doubles back keeps its own.
Pt miter(const Pt& before, const Pt& after) {
    double mx = before.x + after.x;
    double my = before.y + after.y;
    const double len = std::hypot(mx, my);
    if (len < 1e-6) {
        return after;
    }
    mx /= len;
    my /= len;
    const double scale = 1 / std::max(0.25, mx * after.x + my * after.y);
    return Pt{static_cast<float>(mx * scale), static_cast<float>(my * scale)};
}

// Per vertex, the outward offset that moves both adjacent edges by one unit (the miter),
// limited so a sharp tip does not throw its rim far away.
std::vector<Pt> miters(const std::vector<Pt>& p, double orientation) {
    const std::size_t n = p.size();
    const std::vector<Pt> normals = edgeNormals(p, orientation);
    std::vector<Pt> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = miter(normals[(i + n - 1) % n], normals[i]);
    }
    return out;
}

// Twice the signed area of the outline: positive when it runs clockwise on screen.
double doubledArea(const std::vector<Pt>& p) {
    const std::size_t n = p.size();
    double area = 0;
    for (std::size_t i = 0; i < n; ++i) {
        area += static_cast<double>(p[i].x) * p[(i + 1) % n].y -
                static_cast<double>(p[(i + 1) % n].x) * p[i].y;
    }
    return area;
}

// The fan and the rim of the outline p, whose vertices move by off across the rim.
void rimmedFan(Mesh& m, const std::vector<Pt>& p, const std::vector<Pt>& off, Color color) {
    const int count = static_cast<int>(p.size());
    for (int i = 0; i < count; ++i) {
        const auto u = static_cast<std::size_t>(i);
        m.Add(Pt{p[u].x - 0.5F * off[u].x, p[u].y - 0.5F * off[u].y}, color);
        m.Add(Pt{p[u].x + 0.5F * off[u].x, p[u].y + 0.5F * off[u].y}, clear(color));
    }
    for (int i = 1; i + 1 < count; ++i) {
        m.Tri(0, 2 * i, 2 * (i + 1));
    }
    for (int i = 0; i < count; ++i) {
        const int j = (i + 1) % count;
        m.Quad(2 * i, 2 * i + 1, 2 * j + 1, 2 * j);
    }
}

} // namespace

// The fan from the first point covers the interior of the star-shaped outlines the kit fills;
// each edge then gets a one-pixel rim from full colour half a pixel inside to transparent half a
// pixel outside, so edges are anti-aliased on every renderer.
void fillPoly(Canvas& c, Color color, std::span<const float> xy) {
    std::vector<float> scaled(xy.begin(), xy.end());
    for (float& v : scaled) {
        v = static_cast<float>(v * c.scale);
    }
    const std::vector<Pt> p = distinctPoints(scaled);
    if (!c.r || p.size() < 3) {
        return;
    }
    const double area = doubledArea(p);
    if (std::abs(area) < 1e-9) {
        return;
    }
    // With y downward a positive area runs clockwise on screen, where (dy, -dx) points outward.
    Mesh m;
    rimmedFan(m, p, miters(p, area > 0 ? 1.0 : -1.0), color);
    m.Draw(c.r, StateFor(c));
}

void drawGem(Canvas& c, double x, double y, double size) {
    const double r = 0.32 * size;
    const double k = c.scale;
    if (c.r && std::isfinite(x * k) && std::isfinite(y * k) && r * k > 0 &&
        drawShape(c, ShapeKind::Gem, paintGem, x * k, y * k, r * k, colorCyan)) {
        return;
    }
    fillPoly(c, colorCyan, gemOutline(x, y, r));
}

namespace {

// The arrow pointing right, in halves of its size: a head and a shaft.
constexpr std::array<std::array<double, 2>, 7> arrowOutline{{
    {1, 0},
    {0, -0.8},
    {0, -0.3},
    {-1, -0.3},
    {-1, 0.3},
    {0, 0.3},
    {0, 0.8},
}};

} // namespace

void drawArrow(Canvas& c, std::string_view arrow, Color color, double x, double y, double size) {
    constexpr std::string_view arrows = "→↘↓↙←↖↑↗";
    const std::size_t at = arrow.empty() ? std::string_view::npos : arrows.find(arrow);
    const int dir = at == std::string_view::npos ? 0 : static_cast<int>(at / 3);
    const double a = dir * std::numbers::pi / 4;
    const double h = size / 2;
    std::array<float, 14> xy{};
    for (std::size_t i = 0; i < arrowOutline.size(); ++i) {
        const double u = arrowOutline[i][0] * h;
        const double v = arrowOutline[i][1] * h;
        xy[2 * i] = static_cast<float>(x + std::cos(a) * u - std::sin(a) * v);
        xy[2 * i + 1] = static_cast<float>(y + std::sin(a) * u + std::cos(a) * v);
    }
    fillPoly(c, color, xy);
}

void field(Canvas& c, std::string_view text, double y, double boxWidth) {
    rect(c, c.W / 2 - boxWidth / 2, y, boxWidth, 52, colorGreen);
    std::string line(text);
    if (blink(500)) {
        line += "|";
    }
    centerOutlined(c, line, colorText, true, y + 10, 28);
}

void drawLogo(Canvas& c, double y) {
    handCenter(c, "Tunelov", colorGreen, y, 88);
    handCenter(c, "kopej, hledej, najdi kamarády", colorMuted, y + 96, 26);
}

} // namespace tunelov::app
