// Feeds a detached client's mirror an arbitrary sequence of server lines (the input split at
// newlines, as the reader splits the stream), then runs every view query and draws the lobby,
// the map view and the end panel on a small software screen. Checks that the mirror's bounds
// hold; the sanitizers check that nothing reads or writes outside its arrays.

#include "client/client.h"
#include "window/app/app.h"
#include "window/screens/play.h"
#include "window/screens/screens.h"
#include "window/testing/soft_screen.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tunelov;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bound broken: %s\n", what);
        std::abort();
    }
}

bool shortText(std::string_view s) {
    return client::CutText(s).size() == s.size();
}

void checkBounds(client::Client& c) REQUIRES(c.Mu) {
    check(c.Players.size() <= client::MaxPlayers, "roster");
    check(c.Pos.size() <= client::MaxPlayers, "positions");
    check(c.Meets.size() <= client::MaxMeets, "meetings");
    check(c.Flashes.size() <= client::MaxFlashes, "banners");
    check(c.Log.size() <= 4, "log");
    check(c.MeetCount >= static_cast<std::int64_t>(c.Meets.size()), "meeting count");
    check(shortText(c.Room), "room text");
    check(c.Phase <= proto::Phase::End, "phase"); // only what the table maps to
    for (const auto& p : c.Players) {
        check(shortText(p.Name) && shortText(p.Animal), "player texts");
        check(p.Score >= 0 && p.Score <= client::MaxCount, "score");
    }
    for (const auto& t : c.Log) {
        check(shortText(t), "log text");
    }
    for (const auto& m : c.Meets) {
        check(m.At >= 0 && m.At <= client::MaxSeconds, "meeting time");
    }
    check(c.Elapsed >= 0 && c.Elapsed <= client::MaxSeconds, "elapsed");
    check(c.W == 0 || static_cast<std::int64_t>(c.Cells.size()) == c.W * c.H, "cells");
    check(c.W == 0 || c.Seen.size() == c.Cells.size(), "fog");
}

void query(client::Client& c) REQUIRES(c.Mu) {
    for (std::int64_t y = -1; y <= c.H && y < 64; ++y) {
        for (std::int64_t x = -1; x <= c.W && x < 64; ++x) {
            (void)c.At(x, y);
            (void)c.IsSeen(x, y);
        }
    }
    (void)c.Me();
    for (const auto& [id, p] : c.Pos) {
        (void)c.Sees(p);
        (void)c.Player(id);
    }
    (void)c.Radar();
    (void)c.Group();
    (void)c.Scores();
    (void)c.ActiveFlashes();
    (void)c.Stalled();
    (void)c.StepsSent();
}

app::SoftScreen& screen() {
    static auto s = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        auto r = app::SoftScreen::Start(320, 200);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().text.c_str());
            std::abort();
        }
        return std::move(r.value());
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualClock clock;
    app::Game g;
    g.cl = client::Client::Detached(clock.Fn());
    g.opts.dial.clock = clock.Fn();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        const std::size_t nl = in.find('\n');
        g.cl->applyLine(in.substr(0, nl));
        in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
        // Steps between lines exercise the prediction against whatever the mirror holds.
        g.cl->Move("r");
        clock.Advance(std::chrono::milliseconds(400));
    }
    app::Canvas& c = screen().canvas();
    const app::View v = app::viewOf(g);
    MutexLock lk(v.cl->Mu);
    checkBounds(*v.cl);
    query(*v.cl);
    app::drawLobby(v, c, c.W, c.H);
    if (v.cl->W > 0) {
        app::drawGame(v, c, c.W, c.H);
    }
    app::drawEnd(v, c, c.W, c.H);
    return 0;
}
