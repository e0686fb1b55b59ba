/*
 * Draws into an image in memory and reads its pixels back, with no window. Start builds the chain
 * in order, SDL, surface, renderer, kit and canvas, and each link needs the one before; a failure
 * returns its error and the half-built object frees what it has. Drawing goes through the canvas
 * or Fill, and At and Region read the same surface.
 */
#include "window/testing/soft_screen.h"

#include "base/os.h"

#include <cstdlib>
#include <cstring>

#include "window/assets.h"

namespace tunelov::app {

Result<std::unique_ptr<SoftScreen>> SoftScreen::Start(int w, int h) {
    // Must precede the start of SDL, which reads the driver's name while its video part starts.
    PresetEnv("SDL_VIDEODRIVER", "dummy");
    auto libs = SdlLibraries::Start();
    if (!libs) {
        return libs.error();
    }
    std::unique_ptr<SoftScreen> s(new SoftScreen(std::move(libs.value())));
    // Four bytes a pixel, which the offset in At counts on.
    s->surface_.reset(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888));
    if (!s->surface_) {
        return SdlError("SDL_CreateRGBSurfaceWithFormat");
    }
    s->renderer_.reset(SDL_CreateSoftwareRenderer(s->surface_.get()));
    if (!s->renderer_) {
        return SdlError("SDL_CreateSoftwareRenderer");
    }
    auto kit = InitKit(s->renderer_.get(), AssetsFrom(BuiltinAssets()));
    if (!kit) {
        return kit.error();
    }
    s->kit_.emplace(std::move(kit.value()));
    s->canvas_ = Canvas{s->renderer_.get(), static_cast<double>(w), static_cast<double>(h)};
    return s;
}

SoftScreen::~SoftScreen() {
    setKitWallClock({});
}

void SoftScreen::Fill(Color col) {
    SDL_SetRenderDrawColor(renderer_.get(), col.r, col.g, col.b, col.a);
    SDL_RenderClear(renderer_.get());
}

Color SoftScreen::At(int x, int y) const {
    SDL_RenderFlush(renderer_.get());
    // The pitch is a row's length in bytes and may exceed 4 * w. The caller keeps x and y inside
    // the image.
    const auto* row = static_cast<const Uint8*>(surface_->pixels) + y * surface_->pitch;
    Uint32 v = 0;
    std::memcpy(&v, row + 4 * x, sizeof v);
    Color out;
    SDL_GetRGBA(v, surface_->format, &out.r, &out.g, &out.b, &out.a);
    return out;
}

std::vector<Color> SoftScreen::Region(int x, int y, int w, int h) const {
    std::vector<Color> out;
    for (int j = y; j < y + h; ++j) {
        for (int i = x; i < x + w; ++i) {
            out.push_back(At(i, j));
        }
    }
    return out;
}

} // namespace tunelov::app
