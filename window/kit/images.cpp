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

// The image of n × n pixels cached under (key, n), made by paint on first use; nullptr when it
// cannot be made. paint draws into the given rectangle of the renderer's target.
SDL_Texture* cachedImage(KitState& s, std::string_view key, int n, SDL_BlendMode mode,
                         const std::function<bool(const SDL_Rect&)>& paint) {
    if (n < 1 || n > maxScaledSize) {
        return nullptr;
    }
    auto byKey = s.scaled.find(key);
    if (byKey != s.scaled.end()) {
        if (const auto it = byKey->second.find(n); it != byKey->second.end()) {
            return it->second.get();
        }
    }
    if (byKey != s.scaled.end() && byKey->second.size() >= sizesPerPicture) {
        byKey->second.clear();
    }
    Result<Texture> img = Texture::Target(s.r, plainCopyColumn + n, n);
    if (!img.ok()) {
        return nullptr;
    }
    {
        const RenderTarget target(s.r, img->get());
        if (!target.ok() || !paint(SDL_Rect{plainCopyColumn, 0, n, n})) {
            return nullptr;
        }
    }
    SDL_SetTextureBlendMode(img->get(), mode);
    if (byKey == s.scaled.end()) {
        byKey = s.scaled.emplace(std::string(key), std::map<int, Texture>{}).first;
    }
    return byKey->second.emplace(n, std::move(img).value()).first->second.get();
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
    if (lower == s->sprites.end() || upper == s->sprites.end() || !p.whole() || !q.whole() ||
        rel.x < 0 || rel.y < 0 || rel.x + rel.size > p.size || rel.y + rel.size > p.size) {
        sprite(c, under, x, y, size);
        sprite(c, over, x + inset, y + inset, overSize);
        return;
    }
    const int n = static_cast<int>(p.size);
    const std::string key = std::string(under) + '+' + std::string(over) + '@' +
                            std::to_string(static_cast<int>(rel.x)) + ',' +
                            std::to_string(static_cast<int>(rel.y)) + ',' +
                            std::to_string(static_cast<int>(rel.size));
    SDL_BlendMode mode = SDL_BLENDMODE_BLEND;
    SDL_GetTextureBlendMode(lower->second.get(), &mode);
    SDL_Texture* img = cachedImage(*s, key, n, mode, [&](const SDL_Rect& at) {
        SDL_Texture* a = scaledSprite(*s, under, lower->second, n);
        SDL_Texture* b = scaledSprite(*s, over, upper->second, static_cast<int>(rel.size));
        if (!a || !b) {
            return false;
        }
        // The same two copies the screen would get, made once.
        SDL_SetRenderDrawBlendMode(s->r, SDL_BLENDMODE_NONE);
        SDL_SetRenderDrawColor(s->r, 0, 0, 0, 0);
        SDL_RenderClear(s->r);
        copyAt(Canvas{s->r, 0, 0, 1}, a, Placed{static_cast<double>(at.x), 0, p.size});
        copyAt(Canvas{s->r, 0, 0, 1}, b, Placed{at.x + rel.x, rel.y, rel.size});
        return true;
    });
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
};

Offscreen::Offscreen(const Canvas& dest, int w, int h, std::string key)
    : impl_(std::make_unique<Impl>()) {
    impl_->r = dest.r;
    impl_->scale = dest.scale > 0 ? dest.scale : 1;
    if (!dest.r) {
        return;
    }
    // The image has the frame's pixels: w × h logical pixels at the frame's scale.
    const auto px = [this](int v) {
        return std::max(1, static_cast<int>(std::lround(std::clamp(v, 1, 1 << 14) * impl_->scale)));
    };
    KitState* s = StateFor(dest);
    if (s && !key.empty()) {
        impl_->key = std::move(key) + '\0' + std::to_string(px(w)) + 'x' + std::to_string(px(h)) +
                     '@' + std::to_string(impl_->scale);
        // Tests that record what is drawn see every text of every frame.
        if (keptUnder(s, impl_->key) && !s->record) {
            impl_->reuse = true;
            return;
        }
    }
    // A spare column on the right keeps a plain copy of the image off SDL's slow aligned path.
    auto tex = Texture::Target(dest.r, px(w) + plainCopyColumn, px(h));
    if (!tex) {
        return;
    }
    impl_->tex = std::move(tex.value());
    impl_->target.emplace(dest.r, impl_->tex.get());
    if (!impl_->target->ok()) {
        impl_->target.reset();
        return;
    }
    SDL_SetRenderDrawColor(dest.r, 0, 0, 0, 0);
    SDL_RenderClear(dest.r);
    canvas_ = Canvas{dest.r, px(w) / impl_->scale, impl_->tex.H() / impl_->scale, impl_->scale};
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

// Fading as one image means scaling all four channels of the premultiplied picture by alpha; in
// SDL's straight alpha that is the alpha alone. Scaling the colour as well would also darken the
// image while it fades.
void Offscreen::present(double x, double y, double alpha, bool opaque) {
    SDL_Texture* tex = nullptr;
    if (impl_->reuse) {
        tex = keptUnder(StateFor(Canvas{impl_->r, 1, 1, 1}), impl_->key);
        impl_->reuse = false;
    } else if (impl_->target) {
        impl_->target.reset();
        canvas_ = Canvas{};
        tex = impl_->tex.get();
        KitState* s = State();
        if (s && s->r == impl_->r && !impl_->key.empty()) {
            std::erase_if(s->kept, [&](const auto& k) { return k.first == impl_->key; });
            s->kept.emplace_front(impl_->key, std::move(impl_->tex));
            while (s->kept.size() > keptImages) {
                s->kept.pop_back();
            }
        }
    }
    if (!tex) {
        return;
    }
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
    const SDL_FRect dst{static_cast<float>(x * impl_->scale), static_cast<float>(y * impl_->scale),
                        static_cast<float>(tw), static_cast<float>(th)};
    SDL_RenderCopyF(impl_->r, tex, &from, &dst);
}

} // namespace tunelov::app
