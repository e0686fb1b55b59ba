// Rounds: starting one, placing players, the tick loop, steps with digging and crystals,
// meetings, groups and the end of a round. Everything here but loop runs with mu held.

#include "server/impl.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace tunelov::server {

namespace {

constexpr std::chrono::milliseconds TickEvery{50};
constexpr std::size_t StepsPerTick = 2;
constexpr double MeetDistance = 6;

std::int64_t wallSeed() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

proto::Msg textMsg(std::string text) {
    proto::Msg m;
    m.T = "msg";
    m.Text = std::move(text);
    return m;
}

} // namespace

void Server::Impl::start() {
    std::erase_if(players, [](const auto& kv) { return !kv.second.Online; });
    const game::MapSize size = game::SizeFor(static_cast<std::int64_t>(players.size()));
    const std::int64_t seed = opts.seed ? opts.seed() : wallSeed();
    world = opts.world ? opts.world(size.W, size.H, seed) : game::World::New(size.W, size.H, seed);
    changes.clear();
    meets.clear();
    met.clear();
    phase = "game";
    started = clock();
    for (auto& [id, p] : players) {
        p.inGame = false;
        p.Score = 0;
        p.Group = p.ID;
    }
    for (auto& [id, p] : players) {
        place(p);
    }
    log("Hra začala: " + std::to_string(players.size()) + " hráčů, mapa " +
        std::to_string(world->W) + "×" + std::to_string(world->H) + ".");
    broadcast(startMsg());
    broadcastLobby();
}

void Server::Impl::place(Player& p) {
    std::vector<game::Point> points;
    for (const auto& [id, o] : players) {
        if (o.inGame) {
            points.push_back({o.x, o.y});
        }
    }
    const game::Point at = world->Spawn(points);
    p.x = at.x;
    p.y = at.y;
    p.inGame = true;
    p.steps.clear();
    p.seq = p.got;
    p.Group = p.ID;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            changes.push_back({at.x + dx, at.y + dy, proto::CellTunnel});
        }
    }
}

proto::Msg Server::Impl::startMsg() const {
    proto::Msg m;
    m.T = "start";
    m.Phase = phase;
    m.Players = infos();
    m.W = world->W;
    m.H = world->H;
    m.Cells = world->Cells;
    m.Pos = positions();
    m.Meets = meets;
    return m;
}

std::vector<proto::Pos> Server::Impl::positions() const {
    std::vector<proto::Pos> out;
    out.reserve(players.size());
    for (const auto& [id, p] : players) {
        if (p.inGame) {
            out.push_back({p.ID, p.x, p.y, p.Group, p.Score, p.Online, p.seq});
        }
    }
    return out;
}

void Server::Impl::loop() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + TickEvery;
    std::unique_lock lk(tickMu);
    for (;;) {
        if (tickWake.wait_until(lk, next, [&] { return stopping; })) {
            return;
        }
        lk.unlock();
        {
            std::lock_guard room(mu);
            if (phase == "game") {
                step();
            }
        }
        lk.lock();
        // Ticks missed while a step ran late are dropped, not caught up.
        next += TickEvery;
        if (const auto now = Clock::now(); next <= now) {
            next = now + TickEvery;
        }
    }
}

void Server::Impl::step() {
    for (auto& [id, p] : players) {
        if (!p.inGame || !p.Online) {
            continue;
        }
        for (std::size_t k = 0; k < StepsPerTick && !p.steps.empty(); ++k) {
            const Step s = p.steps.front();
            p.steps.pop_front();
            p.seq = s.seq;
            move(p, s.d);
        }
        if (p.steps.empty()) {
            p.seq = p.got;
        }
    }
    meet();
    proto::Msg tick;
    tick.T = "tick";
    tick.Pos = positions();
    tick.Ch = std::move(changes);
    broadcast(tick);
    changes.clear();
}

void Server::Impl::move(Player& p, proto::Dir d) {
    const std::int64_t x = p.x + d.dx;
    const std::int64_t y = p.y + d.dy;
    switch (world->At(x, y)) {
    case proto::CellEarth:
        dig(x, y);
        break;
    case proto::CellCrystal:
        ++p.Score;
        dig(x, y);
        sendTo(p.ID, textMsg("Krystal! Máš jich " + std::to_string(p.Score) + "."));
        break;
    case proto::CellTunnel:
        break;
    default:
        return; // rock, and anything the map should never hold
    }
    p.x = x;
    p.y = y;
}

void Server::Impl::dig(std::int64_t x, std::int64_t y) {
    world->Set(x, y, proto::CellTunnel);
    changes.push_back({x, y, proto::CellTunnel});
}

std::int64_t Server::Impl::elapsedSecs() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock() - started).count();
}

void Server::Impl::meet() {
    std::vector<Player*> L;
    for (auto& [id, p] : players) {
        if (p.inGame && p.Online) {
            L.push_back(&p);
        }
    }
    for (std::size_t i = 0; i < L.size(); ++i) {
        for (std::size_t j = i + 1; j < L.size(); ++j) {
            Player& p = *L[i];
            Player& q = *L[j];
            const double dx = static_cast<double>(p.x - q.x);
            const double dy = static_cast<double>(p.y - q.y);
            // The same test as the distance against 6, without a square root per pair.
            if (std::abs(dx) > MeetDistance || std::abs(dy) > MeetDistance ||
                dx * dx + dy * dy > MeetDistance * MeetDistance) {
                continue;
            }
            if (met.insert({std::min(p.ID, q.ID), std::max(p.ID, q.ID)}).second) {
                const proto::Meet m{p.ID, q.ID, elapsedSecs()};
                meets.push_back(m);
                proto::Msg news;
                news.T = "met";
                news.Meets = {m};
                broadcast(news);
                log("Setkání: " + p.Name + " + " + q.Name);
            }
            if (p.Group != q.Group) {
                const std::int64_t from = q.Group;
                for (auto& [id, o] : players) {
                    if (o.Group == from) {
                        o.Group = p.Group;
                    }
                }
            }
        }
    }
    if (L.size() < 2) {
        return;
    }
    for (const Player* p : L) {
        if (p->Group != L[0]->Group) {
            return;
        }
    }
    phase = "end";
    const std::int64_t secs = elapsedSecs();
    char line[64];
    std::snprintf(line, sizeof line, "Všichni se našli za %lld:%02lld!",
                  static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
    log(line);
    proto::Msg end;
    end.T = "end";
    end.Players = infos();
    end.Elapsed = secs;
    broadcast(end);
    broadcastLobby();
}

} // namespace tunelov::server
