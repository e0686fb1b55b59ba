// The sound switch and the cues read from the room's mirror, tick by tick.

#include "window/app/sound.h"

#include "window/app/app.h"
#include "window/kit/kit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

namespace tunelov::app {

namespace {

using audio::Effect;

struct Offset {
    int dx;
    int dy;
};
// Up, down, left, right: the order of SoundCues::around.
constexpr std::array<Offset, 4> offsets = {{{0, -1}, {0, 1}, {-1, 0}, {1, 0}}};

struct MoveKey {
    Key key;
    std::size_t dir; // index into offsets
};
constexpr std::array<MoveKey, 8> moveKeys = {{
    {Key::Up, 0},
    {Key::MoveW, 0},
    {Key::Down, 1},
    {Key::MoveS, 1},
    {Key::Left, 2},
    {Key::MoveA, 2},
    {Key::Right, 3},
    {Key::MoveD, 3},
}};

// A key held against rock repeats twenty times a second; the thud sounds three times a second.
constexpr int bumpPause = 20;

// What the mirror shows on this tick, with the meetings that arrived since the last one sorted
// into the own group's and the others'.
struct Look {
    proto::Phase phase = proto::Phase::None;
    std::size_t online = 0;
    std::size_t meets = 0;
    std::int64_t score = 0;
    std::int64_t steps = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool placed = false; // the own player is on the map
    std::array<proto::Cell, 4> around{};
    bool meetOwn = false;
    bool meetOther = false;
};

// Which of the meetings that arrived since the last tick took in the own group: before or after
// the groups merge, one of the two is in the own group when the own group took part.
void lookAtMeets(const client::Client& cl, const proto::Pos& me, std::size_t knownMeets, Look& l)
    REQUIRES(cl.Mu) {
    const auto groupOf = [&cl](std::int64_t id) REQUIRES(cl.Mu) {
        const auto it = cl.Pos.find(id);
        return it == cl.Pos.end() ? std::int64_t{-1} : it->second.Group;
    };
    const std::size_t fresh =
        l.meets > knownMeets ? std::min(cl.Meets.size(), l.meets - knownMeets) : 0;
    for (std::size_t i = cl.Meets.size() - fresh; i < cl.Meets.size(); ++i) {
        const proto::Meet& m = cl.Meets[i];
        const bool own = l.placed && (m.A == cl.ID || m.B == cl.ID || groupOf(m.A) == me.Group ||
                                      groupOf(m.B) == me.Group);
        (own ? l.meetOwn : l.meetOther) = true;
    }
}

Look look(client::Client& cl, std::size_t knownMeets) {
    Look l;
    const std::lock_guard lock(cl.Mu);
    l.phase = cl.Phase;
    l.online = static_cast<std::size_t>(std::count_if(
        cl.Players.begin(), cl.Players.end(), [](const proto::PlayerInfo& p) { return p.Online; }));
    // The mirror keeps only the newest meetings; MeetCount counts them all.
    l.meets = std::max(static_cast<std::size_t>(std::max<std::int64_t>(cl.MeetCount, 0)),
                       cl.Meets.size());
    l.steps = cl.StepsSent();
    const auto [me, placed] = cl.Me();
    l.placed = placed;
    l.score = me.Score;
    l.x = me.X;
    l.y = me.Y;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        l.around[i] = cl.At(me.X + offsets[i].dx, me.Y + offsets[i].dy);
    }
    lookAtMeets(cl, me, knownMeets, l);
    return l;
}

// The effect of the step from the last tick's square to this tick's: what the target square
// was before the step dug it.
Effect stepEffect(const SoundCues& before, const Look& now) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (before.x + offsets[i].dx == now.x && before.y + offsets[i].dy == now.y) {
            const proto::Cell c = before.around[i];
            return c == proto::CellEarth || c == proto::CellCrystal ? Effect::Dig : Effect::Walk;
        }
    }
    return Effect::Walk;
}

// Effects asked for by this tick, at most one of each, in a fixed order.
class Cues {
public:
    void add(Effect e) { want_[static_cast<std::size_t>(e)] = true; }
    template <class F> void each(F&& f) const {
        for (std::size_t i = 0; i < want_.size(); ++i) {
            if (want_[i]) {
                f(static_cast<Effect>(i));
            }
        }
    }

private:
    std::array<bool, audio::EffectCount> want_{};
};

// The cues of what the round did since the last tick, in a round that was already running.
void compareInRound(const SoundCues& before, const Look& now, Cues& cues) {
    if (now.steps > before.steps && now.placed) {
        cues.add(stepEffect(before, now));
    }
    if (now.score > before.score) {
        cues.add(Effect::Crystal);
    }
    if (now.meetOwn) {
        cues.add(Effect::MeetOwn);
    }
    if (now.meetOther) {
        cues.add(Effect::MeetOther);
    }
}

void compare(const SoundCues& before, const Look& now, Cues& cues) {
    if (before.phase != proto::Phase::Game && now.phase == proto::Phase::Game) {
        cues.add(Effect::RoundStart);
    }
    if (before.phase == proto::Phase::Game && now.phase == proto::Phase::End) {
        cues.add(Effect::RoundEnd);
    }
    if (before.phase == proto::Phase::Lobby && now.phase == proto::Phase::Lobby &&
        before.online > 0 && now.online > before.online) {
        cues.add(Effect::Join);
    }
    // A new round resets the score, the meetings and the player's square.
    if (before.phase == proto::Phase::Game) {
        compareInRound(before, now, cues);
    }
}

// A direction key that steps on this tick toward rock (or past the map's edge) thuds, since the
// client refuses such a step and the mirror shows nothing of it.
bool bumped(const Look& now, const Input& in) {
    if (now.phase != proto::Phase::Game || !now.placed) {
        return false;
    }
    return std::any_of(moveKeys.begin(), moveKeys.end(), [&](const MoveKey& m) {
        return moveRepeat(in.Duration(m.key)) && now.around[m.dir] == proto::CellRock;
    });
}

void remember(SoundCues& s, Look&& now) {
    s.seen = true;
    s.phase = now.phase;
    s.online = now.online;
    s.meets = now.meets;
    s.score = now.score;
    s.steps = now.steps;
    s.x = now.x;
    s.y = now.y;
    s.around = now.around;
}

bool onMark(const SoundCues& s, const Click& k) {
    const double pad = 8; // small fingers on a touchpad
    return s.markSize > 0 && k.x >= s.markX - pad && k.x <= s.markX + s.markSize + pad &&
           k.y >= s.markY - pad && k.y <= s.markY + s.markSize + pad;
}

void toggle(SoundCues& s) {
    s.muted = !s.muted;
    if (!s.sink) {
        return;
    }
    if (s.muted) {
        s.sink->Silence();
    } else {
        s.sink->Play(Effect::SoundOn);
    }
}

void line(Canvas& c, Color color, double x0, double y0, double x1, double y1, double w) {
    const double len = std::hypot(x1 - x0, y1 - y0);
    if (len <= 0) {
        return;
    }
    const double nx = -(y1 - y0) / len * w / 2;
    const double ny = (x1 - x0) / len * w / 2;
    const std::array<float, 8> xy{
        static_cast<float>(x0 + nx), static_cast<float>(y0 + ny), static_cast<float>(x1 + nx),
        static_cast<float>(y1 + ny), static_cast<float>(x1 - nx), static_cast<float>(y1 - ny),
        static_cast<float>(x0 - nx), static_cast<float>(y0 - ny),
    };
    fillPoly(c, color, xy);
}

} // namespace

namespace {

// M, or a click on the mark, switches the sound; typing screens take M as a letter.
void updateSwitch(Game& g, const Input& in) {
    SoundCues& s = g.sound;
    const bool typing = g.scr == Page::Name || g.scr == Page::Addr;
    bool flip = !typing && pressed(in, Key::LetterM);
    for (const Click& k : in.Clicks()) {
        flip = flip || onMark(s, k);
    }
    if (flip) {
        toggle(s);
    }
}

} // namespace

void updateSound(Game& g, const Input& in) {
    SoundCues& s = g.sound;
    updateSwitch(g, in);
    s.bumpWait = std::max(0, s.bumpWait - 1);
    if (g.scr != Page::Play || !g.cl) {
        s.seen = false;
        return;
    }
    Look now = look(*g.cl, s.seen ? s.meets : 0);
    Cues cues;
    if (s.seen) {
        compare(s, now, cues);
    }
    if (!g.ask && s.bumpWait == 0 && bumped(now, in)) {
        cues.add(Effect::Rock);
        s.bumpWait = bumpPause;
    }
    remember(s, std::move(now));
    if (s.muted || !s.sink) {
        return;
    }
    cues.each([&s](Effect e) { s.sink->Play(e); });
}

namespace {

// The loudspeaker's body and cone of a z-sized mark at (x, y).
void drawSpeaker(Canvas& c, Color body, double x, double y, double z) {
    rect(c, x, y + z * 0.34, z * 0.2, z * 0.32, body);
    const std::array<float, 8> cone{
        static_cast<float>(x + z * 0.2),  static_cast<float>(y + z * 0.34),
        static_cast<float>(x + z * 0.46), static_cast<float>(y + z * 0.1),
        static_cast<float>(x + z * 0.46), static_cast<float>(y + z * 0.9),
        static_cast<float>(x + z * 0.2),  static_cast<float>(y + z * 0.66),
    };
    fillPoly(c, body, cone);
}

// Two sound waves: arcs around the cone's mouth, drawn as short straight pieces.
void drawWaves(Canvas& c, Color body, double x, double y, double z) {
    const double cx = x + z * 0.46;
    const double cy = y + z * 0.5;
    for (const double r : {z * 0.22, z * 0.42}) {
        constexpr int pieces = 6;
        const double from = -std::numbers::pi / 4;
        const double step = std::numbers::pi / 2 / pieces;
        for (int i = 0; i < pieces; ++i) {
            const double a0 = from + step * i;
            const double a1 = a0 + step;
            line(c, body, cx + r * std::cos(a0), cy + r * std::sin(a0), cx + r * std::cos(a1),
                 cy + r * std::sin(a1), 2.5);
        }
    }
}

} // namespace

void drawSoundMark(Game& g, Canvas& c, double W, double /*H*/) {
    SoundCues& s = g.sound;
    const double z = 28;
    const double x = W - z - 14;
    const double y = 14;
    s.markX = x;
    s.markY = y;
    s.markSize = z;
    const Color body = s.muted ? colorMuted : colorText;
    drawSpeaker(c, body, x, y, z);
    if (s.muted) {
        line(c, colorCoral, x + z * 0.6, y + z * 0.32, x + z * 0.96, y + z * 0.68, 3);
        line(c, colorCoral, x + z * 0.6, y + z * 0.68, x + z * 0.96, y + z * 0.32, 3);
        return;
    }
    drawWaves(c, body, x, y, z);
}

SoundPreset soundPreset(std::string_view value) {
    if (value.empty() || value == "1" || value == "ano") {
        return SoundPreset::On;
    }
    if (value == "0" || value == "ne") {
        return SoundPreset::Muted;
    }
    return SoundPreset::Unknown;
}

} // namespace tunelov::app
