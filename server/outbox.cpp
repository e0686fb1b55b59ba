// Each connection's queue of messages, and the merging of ticks for a peer that falls behind: a
// slow link then gets one tick with everything it missed instead of a growing backlog, and the
// caps and the write deadline are left for a peer that takes nothing at all.

#include "server/impl.h"

#include <set>
#include <utility>

namespace tunelov::server {

namespace {

const proto::Pos* ownIn(std::span<const proto::Pos> list, std::int64_t id) {
    for (const proto::Pos& p : list) {
        if (p.ID == id) {
            return &p;
        }
    }
    return nullptr;
}

// A record of the peer `id` where p stood, in the peer's group.
proto::Pos footprint(std::int64_t id, const proto::Pos& p, std::int64_t group) {
    proto::Pos foot;
    foot.ID = id;
    foot.X = p.X;
    foot.Y = p.Y;
    foot.Group = group;
    return foot;
}

using Squares = std::set<std::pair<std::int64_t, std::int64_t>>;

// The squares the peer's fog opens anyway: the footprints so far (which take the peer's group in
// `now`) and where its group stands in `now`.
Squares keptSquares(std::vector<proto::Pos>& trail, std::span<const proto::Pos> now,
                    std::int64_t group) {
    Squares kept;
    for (proto::Pos& p : trail) {
        p.Group = group;
        kept.insert({p.X, p.Y});
    }
    for (const proto::Pos& p : now) {
        if (p.Group == group) {
            kept.insert({p.X, p.Y});
        }
    }
    return kept;
}

// Where the members of the peer's own group stood in `then`, the newest positions of a tick about
// to be merged away, added to `trail` as records of the peer itself: the client opens its fog
// around every record of its group, and the peer's own record of `now`, listed later, replaces
// them all in its mirror, so no footprint lingers as a player. Squares already kept, or opened by
// `now` anyway, are left out. Every footprint carries the peer's group in `now`, the group the
// client compares with. False when `now` does not list the peer, so the fog cannot be told.
bool addFootprints(std::vector<proto::Pos>& trail, std::span<const proto::Pos> then,
                   std::span<const proto::Pos> now, std::int64_t id) {
    const proto::Pos* was = ownIn(then, id);
    const proto::Pos* is = ownIn(now, id);
    if (is == nullptr) {
        return trail.empty() && was == nullptr;
    }
    Squares kept = keptSquares(trail, now, is->Group);
    if (was == nullptr) {
        return true; // the peer was not in that tick: its fog did not open there
    }
    for (const proto::Pos& p : then) {
        if (p.Group == was->Group && kept.insert({p.X, p.Y}).second) {
            trail.push_back(footprint(id, p, is->Group));
        }
    }
    return true;
}

// One tick that leaves the peer's mirror as `old` followed by `fresh` would; nothing when that
// cannot be said in one message.
std::shared_ptr<const TickBody> merged(const TickBody& old, const TickBody& fresh,
                                       std::int64_t id) {
    const std::span<const proto::Pos> oldPos(old.pos);
    auto body = std::make_shared<TickBody>();
    body->pos.assign(old.pos.begin(), old.pos.begin() + static_cast<std::ptrdiff_t>(old.trail));
    if (!addFootprints(body->pos, oldPos.subspan(old.trail), fresh.pos, id)) {
        return nullptr;
    }
    body->trail = body->pos.size();
    if (body->trail + fresh.pos.size() > MaxTickPositions) {
        return nullptr;
    }
    body->pos.insert(body->pos.end(), fresh.pos.begin(), fresh.pos.end());
    body->ch.reserve(old.ch.size() + fresh.ch.size());
    body->ch.assign(old.ch.begin(), old.ch.end());
    body->ch.insert(body->ch.end(), fresh.ch.begin(), fresh.ch.end());
    return body;
}

// The last tick of the queue with only passable messages after it, or out.end().
std::deque<Outgoing>::iterator lastMergeable(std::deque<Outgoing>& out) {
    for (auto it = out.end(); it != out.begin();) {
        --it;
        if (it->kind == Kind::Tick) {
            return it->tick ? it : out.end();
        }
        if (it->kind != Kind::Passable) {
            return out.end();
        }
    }
    return out.end();
}

} // namespace

std::optional<Outgoing> MergeTick(std::deque<Outgoing>& out, std::int64_t id,
                                  const std::shared_ptr<const TickBody>& fresh, const Bytes& b) {
    const auto it = lastMergeable(out);
    if (it == out.end()) {
        return std::nullopt;
    }
    auto body = merged(*it->tick, *fresh, id);
    if (!body) {
        return std::nullopt;
    }
    Outgoing old = std::move(*it);
    out.erase(it);
    // Counted at most at the bytes of the ticks it stands for, which it never exceeds.
    out.push_back(
        Outgoing{nullptr, false, true, Kind::Tick, std::move(body), old.size + b->size()});
    return old;
}

const Bytes& EncodedOf(Outgoing& o) {
    if (!o.b && o.tick) {
        proto::Msg m;
        m.T = proto::Kind::Tick;
        m.Pos = o.tick->pos;
        m.Ch = o.tick->ch;
        o.b = std::make_shared<const std::string>(proto::EncodeLine(m));
    }
    return o.b;
}

Kind Server::Impl::kindOf(proto::Kind t) {
    switch (t) {
    case proto::Kind::Tick:
        return Kind::Tick;
    case proto::Kind::Met:
    case proto::Kind::Msg:
    case proto::Kind::Lobby:
    case proto::Kind::End:
    case proto::Kind::Heir:
    case proto::Kind::HeirAsk:
        return Kind::Passable;
    default:
        return Kind::Barrier;
    }
}

void Server::Impl::broadcastTick(proto::Msg m) {
    if (clients.empty() && watchers.empty()) {
        return;
    }
    const Bytes b = encode(m);
    auto body = std::make_shared<TickBody>();
    body->pos = std::move(m.Pos);
    body->ch = std::move(m.Ch);
    const std::shared_ptr<const TickBody> shared = std::move(body);
    for (const auto& [id, cl] : clients) {
        pushTick(*cl, b, shared);
    }
    // An observer has no position of its own, so its merged ticks carry no footprints.
    for (const Watcher& w : watchers) {
        pushTick(*w.cl, b, shared);
    }
}

void Server::Impl::pushTick(Client& cl, const Bytes& b,
                            const std::shared_ptr<const TickBody>& body) {
    if (cl.doomed) {
        return;
    }
    if (auto old = MergeTick(cl.out, cl.id, body, b)) {
        cl.queued -= old->counted ? 1 : 0;
        cl.bytes -= old->size;
        Outgoing merged = std::move(cl.out.back());
        cl.out.pop_back();
        queue(cl, std::move(merged));
        return;
    }
    queue(cl, Outgoing{b, false, true, Kind::Tick, body, b->size()});
}

void Server::Impl::queue(Client& cl, Outgoing o) {
    const bool counted = !ticking || cl.lastTick != ticks;
    if ((counted && cl.queued >= opts.queueCap) || cl.bytes + o.size > opts.queueBytes) {
        // A peer this far behind is dropped; the loop then runs the disconnect steps.
        doom(cl);
        return;
    }
    if (ticking) {
        cl.lastTick = ticks;
    }
    o.counted = counted;
    cl.queued += counted ? 1 : 0;
    cl.bytes += o.size;
    cl.out.push_back(std::move(o));
    if (!cl.dirty) {
        cl.dirty = true;
        dirty.push_back(&cl);
    }
}

} // namespace tunelov::server
