// Pictures: the built-in pictures scaled once to each size they are drawn at, squares of two
// pictures made into one image, and offscreen images kept from frame to frame.

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "window/kit/impl.h"

namespace tunelov::app {

using namespace kit_detail;
namespace {

constexpr int maxScaledSize = 128;
constexpr std::size_t sizesPerPicture = 32;

// The image cached under (key, n), or nullptr.
SDL_Texture* findCached(KitState& s, std::string_view key, int n) {
    const auto byKey = s.scaled.find(key);
    if (byKey == s.scaled.end()) {
        return nullptr;
    }
    const auto it = byKey->second.find(n);
    return it != byKey->second.end() ? it->second.get() : nullptr;
}

// A picture drawn at ever new sizes (a window being resized) drops its sizes rather than grow.
void makeRoom(KitState& s, std::string_view key) {
    const auto byKey = s.scaled.find(key);
    if (byKey != s.scaled.end() && byKey->second.size() >= sizesPerPicture) {
        byKey->second.clear();
    }
}

// A new n × n image painted by paint, a spare column left of it; empty when it cannot be made.
std::optional<Texture> paintedImage(SDL_Renderer* r, int n, SDL_BlendMode mode,
                                    const std::function<bool(const SDL_Rect&)>& paint) {
    Result<Texture> img = Texture::Target(r, plainCopyColumn + n, n);
    if (!img.ok()) {
        return std::nullopt;
    }
    {
        const RenderTarget target(r, img->get());
        if (!target.ok() || !paint(SDL_Rect{plainCopyColumn, 0, n, n})) {
            return std::nullopt;
        }
    }
    SDL_SetTextureBlendMode(img->get(), mode);
    return std::move(img).value();
}

// The image of n × n pixels cached under (key, n), made by paint on first use; nullptr when it
// cannot be made. paint draws into the given rectangle of the renderer's target.
SDL_Texture* cachedImage(KitState& s, std::string_view key, int n, SDL_BlendMode mode,
                         const std::function<bool(const SDL_Rect&)>& paint) {
    if (n < 1 || n > maxScaledSize) {
        return nullptr;
    }
    if (SDL_Texture* found = findCached(s, key, n)) {
        return found;
    }
    makeRoom(s, key);
    std::optional<Texture> img = paintedImage(s.r, n, mode, paint);
    if (!img) {
        return nullptr;
    }
    auto byKey = s.scaled.find(key);
    if (byKey == s.scaled.end()) {
        byKey = s.scaled.emplace(std::string(key), std::map<int, Texture>{}).first;
    }
    return byKey->second.emplace(n, std::move(*img)).first->second.get();
}

// The picture stretched once to n × n with its own filtering, for drawing at whole-pixel places.
SDL_Texture* scaledSprite(KitState& s, std::string_view name, const Texture& src, int n) {
    SDL_BlendMode mode = SDL_BLENDMODE_BLEND;
    SDL_GetTextureBlendMode(src.get(), &mode);
    return cachedImage(s, name, n, mode, [&](const SDL_Rect& at) {
        // Copied as it is, transparency included; blending happens once, when it is drawn.
        SDL_SetTextureBlendMode(src.get(), SDL_BLENDMODE_NONE);
        SDL_RenderCopy(s.r, src.get(), nullptr, &at);
        SDL_SetTextureBlendMode(src.get(), mode);
        return true;
    });
}

// Where a picture drawn at (x, y), size wide, lands in the image: whole pixels when the frame is
// scaled, so the scaled copies serve every frame and squares tile.
struct Placed {
    double x, y, size;
    bool whole() const { return isWhole(x) && isWhole(y) && isWhole(size) && size >= 1; }
    static bool isWhole(double v) { return v == std::floor(v) && std::abs(v) < 1e6; }
};

Placed place(const Canvas& c, double x, double y, double size) {
    if (c.scale == 1) {
        return {x, y, size};
    }
    const double x0 = std::round(x * c.scale);
    const double y0 = std::round(y * c.scale);
    return {x0, y0, std::round((x + size) * c.scale) - x0};
}

void copyAt(const Canvas& c, SDL_Texture* img, const Placed& p) {
    const int n = static_cast<int>(p.size);
    const SDL_Rect from{plainCopyColumn, 0, n, n};
    const SDL_Rect dst{static_cast<int>(p.x), static_cast<int>(p.y), n, n};
    SDL_RenderCopy(c.r, img, &from, &dst);
}

} // namespace

void sprite(Canvas& c, std::string_view name, double x, double y, double size) {
    KitState* s = StateFor(c);
    if (!s) {
        return;
    }
    const auto it = s->sprites.find(name);
    if (it == s->sprites.end()) {
        return;
    }
    const Placed p = place(c, x, y, size);
    if (p.whole()) {
        if (SDL_Texture* img = scaledSprite(*s, name, it->second, static_cast<int>(p.size))) {
            copyAt(c, img, p);
            return;
        }
    }
    const SDL_FRect dst{static_cast<float>(p.x), static_cast<float>(p.y),
                        static_cast<float>(p.size), static_cast<float>(p.size)};
    SDL_RenderCopyF(c.r, it->second.get(), nullptr, &dst);
}

namespace {

// A built-in picture and the name it is cached under.
struct Named {
    std::string_view name;
    const Texture& tex;
};

// Whether the upper picture, at rel inside the lower one placed at p, lies wholly within it on
// whole pixels, so that the two can be one cached image.
bool nests(const Placed& p, const Placed& q, const Placed& rel) {
    return p.whole() && q.whole() && rel.x >= 0 && rel.y >= 0 && rel.x + rel.size <= p.size &&
           rel.y + rel.size <= p.size;
}

std::string pairKey(std::string_view under, std::string_view over, const Placed& rel) {
    return std::string(under) + '+' + std::string(over) + '@' +
           std::to_string(static_cast<int>(rel.x)) + ',' + std::to_string(static_cast<int>(rel.y)) +
           ',' + std::to_string(static_cast<int>(rel.size));
}

// The same two copies the screen would get, made once into `at`.
bool paintPair(KitState& s, const Named& lower, const Named& upper, const SDL_Rect& at,
               const Placed& p, const Placed& rel) {
    SDL_Texture* a = scaledSprite(s, lower.name, lower.tex, static_cast<int>(p.size));
    SDL_Texture* b = scaledSprite(s, upper.name, upper.tex, static_cast<int>(rel.size));
    if (!a || !b) {
        return false;
    }
    SDL_SetRenderDrawBlendMode(s.r, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(s.r, 0, 0, 0, 0);
    SDL_RenderClear(s.r);
    copyAt(Canvas{s.r, 0, 0, 1}, a, Placed{static_cast<double>(at.x), 0, p.size});
    copyAt(Canvas{s.r, 0, 0, 1}, b, Placed{at.x + rel.x, rel.y, rel.size});
    return true;
}

SDL_Texture* pairImage(KitState& s, const Named& lower, const Named& upper, const Placed& p,
                       const Placed& rel) {
    SDL_BlendMode mode = SDL_BLENDMODE_BLEND;
    SDL_GetTextureBlendMode(lower.tex.get(), &mode);
    return cachedImage(s, pairKey(lower.name, upper.name, rel), static_cast<int>(p.size), mode,
                       [&](const SDL_Rect& at) { return paintPair(s, lower, upper, at, p, rel); });
}

} // namespace

void spriteOver(Canvas& c, std::string_view under, std::string_view over, double x, double y,
                double size, double inset, double overSize) {
    KitState* s = StateFor(c);
    if (!s) {
        return;
    }
    const auto lower = s->sprites.find(under);
    const auto upper = s->sprites.find(over);
    const Placed p = place(c, x, y, size);
    const Placed q = place(c, x + inset, y + inset, overSize);
    const Placed rel{q.x - p.x, q.y - p.y, q.size};
    SDL_Texture* img = nullptr;
    if (lower != s->sprites.end() && upper != s->sprites.end() && nests(p, q, rel)) {
        img = pairImage(*s, {under, lower->second}, {over, upper->second}, p, rel);
    }
    if (!img) {
        sprite(c, under, x, y, size);
        sprite(c, over, x + inset, y + inset, overSize);
        return;
    }
    copyAt(c, img, p);
}

void pixelImage(Canvas& c, std::span<const std::uint32_t> rgb, int w, int h, double x, double y,
                double dw, double dh) {
    KitState* s = StateFor(c);
    if (!s || w < 1 || h < 1 || w > pixelImageLimit || h > pixelImageLimit ||
        rgb.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
        return;
    }
    if (!s->pixels.get() || s->pixels.W() != w || s->pixels.H() != h) {
        TexturePtr t(
            SDL_CreateTexture(c.r, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w, h));
        if (!t) {
            return;
        }
        SDL_SetTextureBlendMode(t.get(), SDL_BLENDMODE_NONE);
        SDL_SetTextureScaleMode(t.get(), SDL_ScaleModeNearest);
        s->pixels = Texture(std::move(t));
    }
    SDL_UpdateTexture(s->pixels.get(), nullptr, rgb.data(), w * 4);
    const double k = c.scale;
    const SDL_FRect dst{static_cast<float>(x * k), static_cast<float>(y * k),
                        static_cast<float>(dw * k), static_cast<float>(dh * k)};
    SDL_RenderCopyF(c.r, s->pixels.get(), nullptr, &dst);
}

bool hasSprite(std::string_view name) {
    const KitState* s = State();
    return s && s->sprites.contains(name);
}

namespace {

// Enough for the banners a frame shows at once, and the ones fading out.
constexpr std::size_t keptImages = 8;

// The image kept under key, or nullptr.
SDL_Texture* keptUnder(KitState* s, const std::string& key) {
    if (!s || key.empty()) {
        return nullptr;
    }
    const auto it =
        std::find_if(s->kept.begin(), s->kept.end(), [&](const auto& k) { return k.first == key; });
    return it != s->kept.end() ? it->second.get() : nullptr;
}

} // namespace

struct Offscreen::Impl {
    SDL_Renderer* r = nullptr;
    double scale = 1;
    Texture tex;
    std::optional<RenderTarget> target;
    std::string key;    // with the size in pixels; empty: the image is not kept
    bool reuse = false; // an image kept from an earlier frame is presented as it is

    // The image has the frame's pixels: v logical pixels at the frame's scale.
    int px(int v) const {
        return std::max(1, static_cast<int>(std::lround(std::clamp(v, 1, 1 << 14) * scale)));
    }

    // Names the image kept for w × h under key; true when an earlier frame's image can be
    // presented as it is. Tests that record what is drawn see every text of every frame.
    bool reusable(KitState& s, std::string name, int w, int h) {
        key = std::move(name) + '\0' + std::to_string(px(w)) + 'x' + std::to_string(px(h)) + '@' +
              std::to_string(scale);
        return keptUnder(&s, key) && !s.record;
    }

    // A cleared image to draw into, the renderer's target until present. A spare column on the
    // right keeps a plain copy of the image off SDL's slow aligned path.
    bool makeTarget(int w, int h) {
        auto made = Texture::Target(r, px(w) + plainCopyColumn, px(h));
        if (!made) {
            return false;
        }
        tex = std::move(made.value());
        target.emplace(r, tex.get());
        if (!target->ok()) {
            target.reset();
            return false;
        }
        SDL_SetRenderDrawColor(r, 0, 0, 0, 0);
        SDL_RenderClear(r);
        return true;
    }

    // Ends the drawing and keeps the image under key (the newest keptImages are kept); the image
    // to present, nullptr when there is none.
    SDL_Texture* finish() {
        if (reuse) {
            reuse = false;
            return keptUnder(StateFor(Canvas{r, 1, 1, 1}), key);
        }
        if (!target) {
            return nullptr;
        }
        target.reset();
        SDL_Texture* out = tex.get();
        KitState* s = State();
        if (s && s->r == r && !key.empty()) {
            std::erase_if(s->kept, [&](const auto& k) { return k.first == key; });
            s->kept.emplace_front(key, std::move(tex));
            while (s->kept.size() > keptImages) {
                s->kept.pop_back();
            }
        }
        return out;
    }
};

Offscreen::Offscreen(const Canvas& dest, int w, int h, std::string key)
    : impl_(std::make_unique<Impl>()) {
    impl_->r = dest.r;
    impl_->scale = dest.scale > 0 ? dest.scale : 1;
    if (!dest.r) {
        return;
    }
    KitState* s = StateFor(dest);
    if (s && !key.empty() && impl_->reusable(*s, std::move(key), w, h)) {
        impl_->reuse = true;
        return;
    }
    if (impl_->makeTarget(w, h)) {
        canvas_ = Canvas{dest.r, impl_->px(w) / impl_->scale, impl_->tex.H() / impl_->scale,
                         impl_->scale};
    }
}

Offscreen::~Offscreen() {
    impl_->target.reset(); // the previous target returns before the image goes
}

bool Offscreen::ok() const {
    return impl_->target.has_value() || impl_->reuse;
}

bool Offscreen::fresh() const {
    return !impl_->reuse;
}

namespace {

// Fading as one image means scaling all four channels of the premultiplied picture by alpha; in
// SDL's straight alpha that is the alpha alone. Scaling the colour as well would also darken the
// image while it fades.
void copyFaded(SDL_Renderer* r, SDL_Texture* tex, double x, double y, double alpha, bool opaque) {
    int tw = 0;
    int th = 0;
    SDL_QueryTexture(tex, nullptr, nullptr, &tw, &th);
    tw -= plainCopyColumn;
    const double a = std::clamp(alpha, 0.0, 1.0);
    const auto a8 = static_cast<Uint8>(std::lround(a * 255));
    SDL_SetTextureColorMod(tex, 255, 255, 255);
    SDL_SetTextureAlphaMod(tex, a8);
    // An opaque image at full strength looks the same copied as blended, at a fraction of the
    // cost on the software renderer.
    SDL_SetTextureBlendMode(tex, opaque && a8 == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    const SDL_Rect from{0, 0, tw, th};
    const SDL_FRect dst{static_cast<float>(x), static_cast<float>(y), static_cast<float>(tw),
                        static_cast<float>(th)};
    SDL_RenderCopyF(r, tex, &from, &dst);
}

} // namespace

void Offscreen::present(double x, double y, double alpha, bool opaque) {
    if (impl_->target) {
        canvas_ = Canvas{};
    }
    if (SDL_Texture* tex = impl_->finish()) {
        copyFaded(impl_->r, tex, x * impl_->scale, y * impl_->scale, alpha, opaque);
    }
}

} // namespace tunelov::app
