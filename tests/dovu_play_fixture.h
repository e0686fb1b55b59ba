#pragma once

// Shared by the play-screen tests: a window-sized software screen with the drawing kit on it,
// and a round mirrored by a detached client that the test feeds with the server's messages. Time is
// injected: banners age on a ManualClock, the blinking marker reads a fixed wall clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/client.h"
#include "proto/msg.h"
#include "window/app/app.h"
#include "window/kit/kit.h"
#include "window/testing/soft_screen.h"

namespace tunelov::app::playtest {

inline std::string Show(Color c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ", " + std::to_string(c.a) + ")";
}

// A wall-clock moment at which blink(300) is on; 300 ms later it is off.
inline WallTime blinkOn() {
    return WallTime{} + std::chrono::milliseconds(6000);
}

// A w × h "window" with the kit on its renderer, its blinking marker on. One at a time: the kit
// is program-wide.
class Screen {
public:
    Screen(int w, int h) {
        auto screen = SoftScreen::Start(w, h);
        if (!screen) {
            ADD_FAILURE() << screen.error().text;
            return;
        }
        screen_ = std::move(screen.value());
        c = screen_->canvas();
        setKitWallClock([] { return blinkOn(); });
    }

    Color At(int x, int y) const { return screen_->At(x, y); }
    void Fill(Color col) { screen_->Fill(col); }
    // Pixels of [x0, x1) × [y0, y1) (clipped to the surface) for which pred holds.
    int Count(int x0, int y0, int x1, int y1, const std::function<bool(Color)>& pred) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(y1, screen_->h()); ++y) {
            for (int x = std::max(0, x0); x < std::min(x1, screen_->w()); ++x) {
                n += pred(At(x, y)) ? 1 : 0;
            }
        }
        return n;
    }
    int CountColor(int x0, int y0, int x1, int y1, Color want) const {
        return Count(x0, y0, x1, y1, [want](Color got) { return got == want; });
    }
    std::vector<Color> Region(int x, int y, int w, int h) const {
        return screen_->Region(x, y, w, h);
    }

    Canvas c;

private:
    std::unique_ptr<SoftScreen> screen_;
};

inline proto::PlayerInfo Info(std::int64_t id, std::string name, std::string animal = "mravenec",
                              bool online = true, std::int64_t score = 0) {
    return proto::PlayerInfo{id, std::move(name), std::move(animal), online, score, id};
}

inline proto::Pos Place(std::int64_t id, std::int64_t x, std::int64_t y, std::int64_t group,
                        bool online = true, std::int64_t score = 0) {
    return proto::Pos{id, x, y, group, score, online, 0};
}

// The room view of one player, fed by hand. Messages go through the client's own apply, so the
// mirror is exactly what a real connection would leave.
class Round {
public:
    explicit Round(std::int64_t id = 1, bool host = false) {
        g.opts.dial.clock = clock.Fn();
        g.cl = client::Client::Detached(clock.Fn());
        g.scr = Page::Play;
        proto::Msg m;
        m.T = proto::Kind::Welcome;
        m.ID = id;
        m.Host = host;
        Apply(m);
    }

    void Apply(const proto::Msg& m) {
        std::lock_guard lock(g.cl->Mu);
        g.cl->apply(m);
    }
    void Edit(const std::function<void(client::Client&)>& f) {
        std::lock_guard lock(g.cl->Mu);
        f(*g.cl);
    }
    // A w × h map of one kind of square; the fog opens around the own group as on a real start.
    void Start(std::int64_t w, std::int64_t h, std::vector<proto::PlayerInfo> players,
               std::vector<proto::Pos> pos, proto::Cell fill = proto::CellTunnel) {
        proto::Msg m;
        m.T = proto::Kind::Start;
        m.W = w;
        m.H = h;
        m.Cells.assign(static_cast<std::size_t>(w * h), fill);
        m.Players = std::move(players);
        m.Pos = std::move(pos);
        Apply(m);
    }
    void SeeAll() {
        Edit([](client::Client& cl) { cl.Seen.assign(cl.Cells.size(), 1); });
    }
    void Met(std::int64_t a, std::int64_t b, std::int64_t at) {
        proto::Msg m;
        m.T = proto::Kind::Met;
        m.Meets = {proto::Meet{a, b, at}};
        Apply(m);
    }
    void Say(std::string text) {
        proto::Msg m;
        m.T = proto::Kind::Msg;
        m.Text = std::move(text);
        Apply(m);
    }
    void End(std::int64_t elapsed, std::vector<proto::PlayerInfo> players) {
        proto::Msg m;
        m.T = proto::Kind::End;
        m.Elapsed = elapsed;
        m.Players = std::move(players);
        Apply(m);
    }
    // One whole frame as the display loop draws it.
    void Frame(Screen& s) { Draw(g, s.c); }

    ManualClock clock;
    Game g;
};

} // namespace tunelov::app::playtest
