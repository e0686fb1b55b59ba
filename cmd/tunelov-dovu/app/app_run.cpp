#include "cmd/tunelov-dovu/app/app_run.h"

#include "cmd/tunelov-dovu/assets.h"

#include <utility>

namespace tunelov::app {

void GameLoop::Update(const Input& in) {
    app::Update(g_, in);
}

void GameLoop::Draw(Canvas& c) {
    app::Draw(g_, c);
}

namespace {

int fail(std::ostream& errors, const Error& e) {
    errors << e.text << '\n';
    return 1;
}

} // namespace

int RunProgram(RunOptions opts, std::ostream& errors) {
    // The window stays hidden until the loop runs: the pictures need its renderer, and a
    // preset room is joined before anything shows.
    auto display = Display::Open(std::move(opts.display));
    if (!display) {
        return fail(errors, display.error());
    }
    const AssetLookup assets = opts.assets ? opts.assets : AssetsFrom(BuiltinAssets());
    auto kit = InitKit((*display)->Renderer(), assets);
    if (!kit) {
        return fail(errors, kit.error());
    }
    Game g;
    g.opts = std::move(opts.game);
    ApplyPresets(g, opts.jmeno, opts.adresa);
    GameLoop handler(g);
    const Result<void> ran =
        opts.loop ? opts.loop(**display, handler, g) : (*display)->Run(handler);
    if (!ran) {
        return fail(errors, ran.error());
    }
    return 0;
}

} // namespace tunelov::app
