// Starting a room from the state a window holds: the heir's way of going on with the founder's
// round. The state came over the network into that window, so it is checked like any decoded
// input before it becomes the room; a state that could break the room's invariants is refused
// whole.

#include "server/impl.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace tunelov::server {

namespace {

constexpr std::size_t MaxRoomName = 256; // bytes of a room's name

Result<void> fault(std::string what) {
    return Error{"stav místnosti nejde převzít: " + std::move(what)};
}

Result<void> checkPlayers(const RoomState& st, const Options& opts) {
    if (st.players.size() > opts.rosterCap) {
        return fault("příliš mnoho hráčů");
    }
    std::set<std::int64_t> ids;
    for (const proto::PlayerInfo& p : st.players) {
        if (p.ID < 1 || p.ID > std::numeric_limits<std::int32_t>::max()) {
            return fault("neplatné číslo hráče");
        }
        if (!ids.insert(p.ID).second) {
            return fault("dva hráči s jedním číslem");
        }
        if (p.Score < 0 || p.Group < 1) {
            return fault("neplatné skóre nebo skupina");
        }
    }
    return {};
}

Result<void> checkMap(const RoomState& st) {
    if (st.W < MinMapSide || st.H < MinMapSide || st.W > MaxMapW || st.H > MaxMapH) {
        return fault("mapa mimo povolenou velikost");
    }
    if (st.cells.size() != static_cast<std::size_t>(st.W * st.H)) {
        return fault("mapa nemá W·H políček");
    }
    if (std::any_of(st.cells.begin(), st.cells.end(),
                    [](proto::Cell c) { return c > proto::CellCrystal; })) {
        return fault("neznámé políčko");
    }
    return {};
}

// Every position is a roster player's, once, on the map; `placed` gets their ids.
Result<void> checkPositions(const RoomState& st, std::set<std::int64_t>& placed) {
    std::set<std::int64_t> roster;
    for (const proto::PlayerInfo& p : st.players) {
        roster.insert(p.ID);
    }
    for (const proto::Pos& p : st.pos) {
        if (!roster.contains(p.ID) || !placed.insert(p.ID).second) {
            return fault("pozice hráče, který není na soupisce, nebo dvakrát");
        }
        if (p.X < 0 || p.Y < 0 || p.X >= st.W || p.Y >= st.H) {
            return fault("pozice mimo mapu");
        }
    }
    return {};
}

// Every meeting is of two players, once, in the round's time; the placed ones share a group.
Result<void> checkMeets(const RoomState& st, const std::set<std::int64_t>& placed) {
    std::map<std::int64_t, std::int64_t> groupOf;
    for (const proto::PlayerInfo& p : st.players) {
        groupOf[p.ID] = p.Group;
    }
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const proto::Meet& m : st.meets) {
        const auto pair = std::minmax(m.A, m.B);
        if (m.A == m.B || m.At < 0 || m.At > MaxElapsed || !pairs.insert(pair).second) {
            return fault("neplatné setkání");
        }
        // Players who met share a group for the rest of the round.
        if (placed.contains(m.A) && placed.contains(m.B) && groupOf[m.A] != groupOf[m.B]) {
            return fault("hráči, kteří se setkali, jsou v různých skupinách");
        }
    }
    return {};
}

Result<void> checkRound(const RoomState& st) {
    std::set<std::int64_t> placed;
    if (auto r = checkPositions(st, placed); !r) {
        return r;
    }
    return checkMeets(st, placed);
}

// The state's own words: generation, name, phase and times.
Result<void> checkHeader(const RoomState& st) {
    if (st.gen < 1 || st.gen > proto::MaxGeneration || st.room.size() > MaxRoomName) {
        return fault("neplatná generace nebo název");
    }
    if (st.phase != proto::Phase::Lobby && st.phase != proto::Phase::Game &&
        st.phase != proto::Phase::End) {
        return fault("neznámá fáze");
    }
    if (std::find(std::begin(Limits), std::end(Limits), st.limit) == std::end(Limits) ||
        st.elapsed < 0 || st.elapsed > MaxElapsed) {
        return fault("neplatný čas");
    }
    return {};
}

} // namespace

Result<void> CheckState(const RoomState& st, const Options& opts) {
    if (auto r = checkHeader(st); !r) {
        return r;
    }
    if (auto r = checkPlayers(st, opts); !r) {
        return r;
    }
    if (st.phase == proto::Phase::Lobby) {
        return st.pos.empty() && st.meets.empty() ? Result<void>{} : fault("kolo bez mapy");
    }
    if (auto r = checkMap(st); !r) {
        return r;
    }
    return checkRound(st);
}

Result<std::unique_ptr<Server>> Server::NewFrom(RoomState st, std::string token, Options opts) {
    if (auto ok = CheckState(st, opts); !ok) {
        return ok.error();
    }
    std::unique_ptr<Server> s = New(st.room, std::move(token), std::move(opts));
    OnRoomThread on(*s->impl_); // no loop yet: this thread is the room's
    s->impl_->seed(std::move(st));
    return Result<std::unique_ptr<Server>>(std::move(s));
}

// Every player starts offline, so that each window's hello gives its player back; the players
// offline longest are the first a full roster gives up, as before.
void Server::Impl::seed(RoomState st) {
    gen = st.gen;
    phase = st.phase;
    limit = st.limit;
    locked = st.locked;
    for (const proto::PlayerInfo& info : st.players) {
        seedPlayer(info);
    }
    if (phase != proto::Phase::Lobby) {
        seedRound(std::move(st));
    }
}

void Server::Impl::seedPlayer(const proto::PlayerInfo& info) {
    const std::string name = CleanName(info.Name);
    Player& p = players[info.ID];
    p.ID = info.ID;
    p.Name = name;
    p.Animal = std::string(proto::AnimalByKey(info.Animal).Key);
    p.Score = info.Score;
    p.Group = info.Group;
    p.folded = FoldName(name);
    p.key = newSeatKey(); // each window learns its key here from its welcome
    p.offlineSince = ++offlineCount;
    byName.emplace(p.folded, p.ID);
    nextID = std::max(nextID, p.ID);
}

// The map, the places, the meetings and the round's clock.
void Server::Impl::seedRound(RoomState st) {
    round = 1; // this room's own count: every window gets it in its start here
    world.emplace();
    world->W = st.W;
    world->H = st.H;
    world->Cells = std::move(st.cells);
    for (const proto::Pos& at : st.pos) {
        Player& p = players.at(at.ID);
        p.x = at.X;
        p.y = at.Y;
        p.inGame = true;
    }
    for (const proto::Meet& m : st.meets) {
        meets.push_back(m);
        met.insert(std::minmax(m.A, m.B));
    }
    const SteadyTime now = clock();
    started = now - std::chrono::seconds(st.elapsed);
    paused = st.paused && phase == proto::Phase::Game;
    pausedAt = now;
}

} // namespace tunelov::server
