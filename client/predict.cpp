// The player's own steps, shown before the server confirms them, and the map and fog queries.

#include "client/client.h"
#include "client/client_impl.h"
#include "game/rules.h"

#include <chrono>

namespace tunelov::client {

namespace {

constexpr std::int64_t RevealReach = 4;

} // namespace

void Client::Move(std::string_view d) {
    impl_->wantLocked(d);
    pump();
}

void Client::pump() {
    const std::optional<proto::Msg> m = impl_->stepLocked();
    if (m) {
        impl_->send(*m);
    }
}

// The order of the tests matters: the direction stays wanted until phase, position and pace
// allow a step, and is consumed before the target square is looked at.
std::optional<proto::Msg> Client::Impl::step() {
    if (c.Watching || still()) {
        want.clear(); // an observer never steps, and a still round drops every step
        return std::nullopt;
    }
    const auto own = c.Pos.find(c.ID);
    if (want.empty() || own == c.Pos.end() || c.Phase != proto::Phase::Game) {
        return std::nullopt;
    }
    const SteadyTime now = clock();
    // The room drops steps beyond its queue; one foreseen here and dropped there would pull the
    // animal back when a silent link returns, so the animal waits instead.
    if (now < next || unconfirmed.size() >= game::MaxQueuedSteps) {
        return std::nullopt;
    }
    const std::string d = std::move(want);
    want.clear();
    const auto dir = proto::DirByLetter(d);
    if (!dir) {
        return std::nullopt;
    }
    const std::int64_t tx = wrapAdd(own->second.X, dir->dx);
    const std::int64_t ty = wrapAdd(own->second.Y, dir->dy);
    const game::StepKind kind = game::StepInto(c.At(tx, ty));
    if (kind == game::StepKind::Blocked) {
        return std::nullopt;
    }
    if (game::Digs(kind)) {
        c.Cells[tx + ty * c.W] = proto::CellTunnel; // At() found it inside Cells
    }
    next = now + game::StepDelay(kind);
    ++seq;
    unconfirmed.push_back(Sent{seq, *dir});
    own->second.X = tx;
    own->second.Y = ty;
    px = tx;
    py = ty;
    pred = true;
    reveal(tx, ty);

    proto::Msg m;
    m.T = proto::Kind::Step;
    m.D = d;
    m.Seq = seq;
    return m;
}

void Client::Impl::reveal(std::int64_t x, std::int64_t y) {
    // Far outside the map nothing can be revealed; returning early also keeps x ± 4 in range.
    if (x < -RevealReach || y < -RevealReach || x >= c.W + RevealReach || y >= c.H + RevealReach) {
        return;
    }
    for (std::int64_t dy = -RevealReach; dy <= RevealReach; ++dy) {
        for (std::int64_t dx = -RevealReach; dx <= RevealReach; ++dx) {
            const std::int64_t i = (x + dx) + (y + dy) * c.W;
            if (dx * dx + dy * dy < RevealRadius2 && inside(x + dx, y + dy) &&
                static_cast<std::size_t>(i) < c.Seen.size()) {
                c.Seen[i] = 1;
            }
        }
    }
}

// Both also check the vector's length, since tests may fill the public fields by hand.
proto::Cell Client::At(std::int64_t x, std::int64_t y) const {
    impl_->held();
    if (!impl_->inside(x, y) || static_cast<std::size_t>(x + y * W) >= Cells.size()) {
        return proto::CellRock;
    }
    return Cells[x + y * W];
}

bool Client::IsSeen(std::int64_t x, std::int64_t y) const {
    impl_->held();
    return impl_->inside(x, y) && static_cast<std::size_t>(x + y * W) < Seen.size() &&
           Seen[x + y * W] != 0;
}

std::int64_t Client::StepsSent() const {
    impl_->held();
    return impl_->seq;
}

std::pair<proto::Pos, bool> Client::Me() const {
    const auto own = Pos.find(ID);
    if (own == Pos.end()) {
        return {proto::Pos{}, false};
    }
    return {own->second, true};
}

} // namespace tunelov::client
