// The player's own steps, shown before the server confirms them, and the map and fog queries.

#include "client/predict.h"

#include "client/client.h"
#include "client/client_impl.h"
#include "game/rules.h"

#include <chrono>
#include <utility>

namespace tunelov::client {

namespace {

constexpr std::int64_t RevealReach = 4;

std::string letterOf(const proto::Dir& d) {
    if (d.dy != 0) {
        return d.dy < 0 ? "u" : "d";
    }
    return d.dx < 0 ? "l" : "r";
}

proto::Msg stepMsg(const std::string& d, std::int64_t seq) {
    proto::Msg m;
    m.T = proto::Kind::Step;
    m.D = d;
    m.Seq = seq;
    return m;
}

} // namespace

void Client::Move(std::string_view d) {
    {
        MutexLock lk(Mu);
        mirror_->steps.want = d;
    }
    pump();
}

void Client::pump() {
    std::optional<proto::Msg> m;
    {
        MutexLock lk(Mu);
        m = mirror_->step(*this);
    }
    if (m) {
        impl_->send(*m);
    }
}

void Client::CarrySteps(Client& earlier) {
    std::int64_t had = 0;
    std::int64_t round = 0;
    {
        MutexLock lk(Mu);
        had = mirror_->had;
        round = mirror_->round;
    }
    std::vector<proto::Dir> left;
    {
        MutexLock lk(earlier.Mu);
        if (earlier.mirror_->round == round) {
            for (const Prediction::Sent& s : earlier.mirror_->steps.unconfirmed) {
                if (s.seq > had) {
                    left.push_back(s.d);
                }
            }
        }
    }
    std::vector<proto::Msg> msgs;
    {
        MutexLock lk(Mu);
        msgs = mirror_->again(*this, left);
    }
    for (const proto::Msg& m : msgs) {
        impl_->send(m);
    }
}

std::vector<proto::Msg> Client::Mirror::again(Client& c, const std::vector<proto::Dir>& dirs) {
    std::vector<proto::Msg> out;
    if (c.Watching || still(c)) {
        return out;
    }
    for (const proto::Dir& d : dirs) {
        if (std::optional<proto::Msg> m = steps.again(c, d, clock())) {
            m->Round = round;
            out.push_back(std::move(*m));
        }
    }
    return out;
}

std::optional<proto::Msg> Client::Mirror::step(Client& c) {
    if (c.Watching || still(c)) {
        steps.want.clear(); // an observer never steps, and a still round drops every step
        return std::nullopt;
    }
    std::optional<proto::Msg> m = steps.step(c, clock());
    if (m) {
        m->Round = round; // a step still on its way when a new round starts is not taken there
    }
    return m;
}

// The order of the tests matters: the direction stays wanted until phase, position and pace
// allow a step, and is consumed before the target square is looked at.
std::optional<proto::Msg> Prediction::step(Client& c, SteadyTime now) {
    const auto own = c.Pos.find(c.ID);
    if (want.empty() || own == c.Pos.end() || c.Phase != proto::Phase::Game) {
        return std::nullopt;
    }
    // The room drops steps beyond its queue; one foreseen here and dropped there would pull the
    // animal back when a silent link returns, so the animal waits instead.
    if (now < next || unconfirmed.size() >= game::MaxQueuedSteps) {
        return std::nullopt;
    }
    const std::string d = std::exchange(want, std::string());
    const auto dir = proto::DirByLetter(d);
    if (!dir || !take(c, own->second, *dir, now)) {
        return std::nullopt;
    }
    return stepMsg(d, seq);
}

std::optional<proto::Msg> Prediction::again(Client& c, const proto::Dir& d, SteadyTime now) {
    const auto own = c.Pos.find(c.ID);
    if (own == c.Pos.end() || c.Phase != proto::Phase::Game ||
        unconfirmed.size() >= game::MaxQueuedSteps || !take(c, own->second, d, now)) {
        return std::nullopt;
    }
    return stepMsg(letterOf(d), seq);
}

bool Prediction::take(Client& c, proto::Pos& own, const proto::Dir& d, SteadyTime now) {
    const std::int64_t tx = wrapAdd(own.X, d.dx);
    const std::int64_t ty = wrapAdd(own.Y, d.dy);
    const game::StepKind kind = game::StepInto(c.At(tx, ty));
    if (kind == game::StepKind::Blocked) {
        return false;
    }
    if (game::Digs(kind)) {
        c.Cells[tx + ty * c.W] = proto::CellTunnel; // At() found it inside Cells
    }
    next = now + game::StepDelay(kind);
    ++seq;
    unconfirmed.push_back(Sent{seq, d, now});
    own.X = x = tx;
    own.Y = y = ty;
    shown = true;
    Reveal(c, tx, ty);
    return true;
}

// While the room has not yet accounted for every step sent, the player is shown where those steps
// will take it from the room's square. Predicting on from the last predicted square instead would
// hide any step the room took differently (one sent before a new round began, one it refused) for
// as long as the player keeps walking, and show it all at once when the player stops.
void Prediction::confirm(Client& c, proto::Pos& own) {
    while (!unconfirmed.empty() && unconfirmed.front().seq <= own.Seq) {
        unconfirmed.pop_front();
    }
    if (!shown || own.Seq >= seq) {
        shown = false;
        return;
    }
    if (const auto to = replay(c, own.X, own.Y, own.Seq)) {
        if (to->first != x || to->second != y) {
            Reveal(c, to->first, to->second);
        }
        x = to->first;
        y = to->second;
    }
    own.X = x;
    own.Y = y;
}

std::optional<std::pair<std::int64_t, std::int64_t>> Prediction::replay(const Client& c,
                                                                        std::int64_t fromX,
                                                                        std::int64_t fromY,
                                                                        std::int64_t done) const {
    if (unconfirmed.empty() || unconfirmed.front().seq != done + 1) {
        return std::nullopt;
    }
    std::pair to{fromX, fromY};
    for (const Sent& s : unconfirmed) {
        const std::int64_t tx = wrapAdd(to.first, s.d.dx);
        const std::int64_t ty = wrapAdd(to.second, s.d.dy);
        if (game::StepInto(c.At(tx, ty)) != game::StepKind::Blocked) {
            to = {tx, ty};
        }
    }
    return to;
}

void Reveal(Client& c, std::int64_t x, std::int64_t y) {
    // Far outside the map nothing can be revealed; returning early also keeps x ± 4 in range.
    if (x < -RevealReach || y < -RevealReach || x >= c.W + RevealReach || y >= c.H + RevealReach) {
        return;
    }
    for (std::int64_t dy = -RevealReach; dy <= RevealReach; ++dy) {
        for (std::int64_t dx = -RevealReach; dx <= RevealReach; ++dx) {
            const std::int64_t i = (x + dx) + (y + dy) * c.W;
            if (dx * dx + dy * dy < RevealRadius2 && Inside(c, x + dx, y + dy) &&
                static_cast<std::size_t>(i) < c.Seen.size()) {
                c.Seen[i] = 1;
            }
        }
    }
}

// Both also check the vector's length, since tests may fill the public fields by hand.
proto::Cell Client::At(std::int64_t x, std::int64_t y) const {
    if (!Inside(*this, x, y) || static_cast<std::size_t>(x + y * W) >= Cells.size()) {
        return proto::CellRock;
    }
    return Cells[x + y * W];
}

bool Client::IsSeen(std::int64_t x, std::int64_t y) const {
    return Inside(*this, x, y) && static_cast<std::size_t>(x + y * W) < Seen.size() &&
           Seen[x + y * W] != 0;
}

std::int64_t Client::StepsSent() const {
    return mirror_->steps.seq;
}

std::pair<proto::Pos, bool> Client::Me() const {
    const auto own = Pos.find(ID);
    if (own == Pos.end()) {
        return {proto::Pos{}, false};
    }
    return {own->second, true};
}

} // namespace tunelov::client
