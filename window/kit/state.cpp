// The kit's program-wide state: loading the built-in faces and pictures, the white pixel and
// the blinking clock.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "proto/records.h"
#include "window/kit/impl.h"

namespace tunelov::app {
namespace kit_detail {

namespace {

// Sole owner of the installed state: empty until Install, and empty again after Uninstall.
std::unique_ptr<KitState>& installed() {
    static std::unique_ptr<KitState> state;
    return state;
}

// Empty until setKitWallClock fills it; while it is empty, blink reads the system clock.
WallClock& wallClock() {
    static WallClock clock;
    return clock;
}

// The order matters: FontAt indexes s.faces by the numeric value of Face, so each file's place
// here decides which face it serves.
constexpr std::array<std::string_view, 3> faceFiles{"fonts/Andika-Regular.ttf",
                                                    "fonts/Andika-Bold.ttf", "fonts/Kudrlin.ttf"};

Result<void> loadFaces(KitState& s, const AssetLookup& assets) {
    for (std::size_t i = 0; i < faceFiles.size(); ++i) {
        const auto bytes = assets(faceFiles[i]);
        // A trial opening at size 16, so a bad file fails at start-up. The font is dropped after
        // this pass; FontAt opens the sizes that are drawn.
        auto font = OpenFace(bytes, 16);
        if (!font) {
            return Error{std::string(faceFiles[i]) + ": " + font.error().text};
        }
        // SDL_RWFromConstMem does not copy its memory, so the state keeps its own bytes for FontAt
        // to open from. They must stay unchanged while those fonts are open.
        s.faces[i].bytes.assign(bytes.begin(), bytes.end());
    }
    return Ok();
}

Result<void> loadSprites(KitState& s, const AssetLookup& assets) {
    std::vector<std::string_view> names{"spi", "krystal", "hlina", "kamen"};
    for (const auto& a : proto::Animals) {
        names.push_back(a.Key);
    }
    for (const std::string_view name : names) {
        const std::string path = "img/" + std::string(name) + ".png";
        auto tex = Texture::FromPng(s.r, assets(path));
        if (!tex) {
            return Error{path + ": " + tex.error().text};
        }
        // Keyed by the bare name, without folder or extension: img/spi.png is stored as "spi".
        s.sprites.insert_or_assign(std::string(name), std::move(tex.value()));
    }
    return Ok();
}

// whitePixel is the centre of a 3 × 3 white image, so filtered sampling near its edges still
// reads white.
Result<void> makeWhitePixel(KitState& s) {
    SurfacePtr surface(SDL_CreateRGBSurfaceWithFormat(0, 3, 3, 32, SDL_PIXELFORMAT_ARGB8888));
    if (!surface) {
        return SdlError("SDL_CreateRGBSurfaceWithFormat");
    }
    SDL_FillRect(surface.get(), nullptr, SDL_MapRGBA(surface->format, 255, 255, 255, 255));
    auto tex = Texture::FromSurface(s.r, surface.get());
    if (!tex) {
        return tex.error();
    }
    s.white = std::move(tex.value());
    return Ok();
}

} // namespace

KitState* State() {
    return installed().get();
}

// Null when nothing is installed, or when the canvas has no renderer or a different one: SDL
// textures work only with the renderer that made them.
KitState* StateFor(const Canvas& c) {
    KitState* s = State();
    return s && c.r && c.r == s->r ? s : nullptr;
}

void Install(std::unique_ptr<KitState> s) {
    installed() = std::move(s);
}

void Uninstall() {
    installed().reset();
}

} // namespace kit_detail

using namespace kit_detail;

KitHandle::~KitHandle() {
    // Only the handle of the current install may remove it. After a second InitKit, the handle
    // with id 1 no longer matches the state with id 2 and does nothing.
    if (state_ != 0 && State() != nullptr && State()->id == state_) {
        Uninstall();
    }
}

namespace {

// The kit's state for the renderer, loaded from the assets: the white pixel the meshes draw
// with, the faces and the pictures.
Result<std::unique_ptr<KitState>> loadState(SDL_Renderer* r, const AssetLookup& assets) {
    auto s = std::make_unique<KitState>();
    s->r = r;
    SDL_RendererInfo info{};
    s->software = SDL_GetRendererInfo(r, &info) == 0 && info.name != nullptr &&
                  std::string_view(info.name) == "software";
    if (auto made = makeWhitePixel(*s); !made) {
        return made.error();
    }
    if (auto faces = loadFaces(*s, assets); !faces) {
        return faces.error();
    }
    if (auto pictures = loadSprites(*s, assets); !pictures) {
        return pictures.error();
    }
    return s;
}

} // namespace

Result<KitHandle> InitKit(SDL_Renderer* r, const AssetLookup& assets) {
    if (!r) {
        return Error{"no renderer"};
    }
    if (TTF_WasInit() == 0) {
        return Error{"SDL_ttf is not initialised"};
    }
    auto s = loadState(r, assets);
    if (!s) {
        return s.error();
    }
    // Counting starts at 1, leaving 0 for a handle that owns nothing.
    static std::uint64_t installs = 0;
    (*s)->id = ++installs;
    const std::uint64_t id = (*s)->id;
    // Reached only once everything has loaded, so a failed InitKit leaves the previous state in
    // place.
    Install(std::move(s).value());
    return KitHandle(id);
}

void setKitWallClock(WallClock clock) {
    wallClock() = std::move(clock);
}

bool blink(int periodMs) {
    // Steadily on, and no division by zero below.
    if (periodMs <= 0) {
        return true;
    }
    const WallTime now = wallClock() ? wallClock()() : std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // On for one period, off for the next: with 500, 1200 ms gives 2 (on) and 1700 ms gives 3
    // (off). Counting from the epoch keeps callers with equal periods in step.
    return (ms / periodMs) % 2 == 0;
}

} // namespace tunelov::app
