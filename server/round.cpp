// Rounds: starting one, placing players, the tick loop, steps with digging and crystals,
// meetings, groups and the end of a round. Everything here runs with mu held; the loop's tick
// timer calls step through Impl::tick.

#include "game/rules.h"
#include "server/impl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tunelov::server {

namespace {

constexpr std::size_t StepsPerTick = 2;
constexpr std::int64_t GridCell = 6;        // no close pair lies more than one cell apart
constexpr std::int64_t MaxGridCells = 4096; // the largest map needs 40 x 20

bool close(const game::Point& p, const game::Point& q) {
    return game::WithinMeeting(p.x - q.x, p.y - q.y);
}

std::int64_t cellOf(std::int64_t v) {
    return v >= 0 ? v / GridCell : -((-v + GridCell - 1) / GridCell);
}

std::int64_t wallSeed() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The log's words for a round's end.
std::string endLine(bool byHost, bool allMet, std::int64_t secs) {
    char line[64];
    std::snprintf(line, sizeof line,
                  byHost   ? "Hostitel ukončil kolo po %lld:%02lld."
                  : allMet ? "Všichni se našli za %lld:%02lld!"
                           : "Čas kola vypršel po %lld:%02lld.",
                  static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
    return line;
}

proto::Msg textMsg(std::string text) {
    proto::Msg m;
    m.T = proto::Kind::Msg;
    m.Text = std::move(text);
    return m;
}

} // namespace

namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The cells the points occupy: the first cell's coordinates and the size in cells.
struct CellBox {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
};

CellBox cellBox(std::span<const game::Point> pts) {
    std::int64_t x0 = cellOf(pts[0].x), x1 = x0, y0 = cellOf(pts[0].y), y1 = y0;
    for (const game::Point& p : pts) {
        x0 = std::min(x0, cellOf(p.x));
        x1 = std::max(x1, cellOf(p.x));
        y0 = std::min(y0, cellOf(p.y));
        y1 = std::max(y1, cellOf(p.y));
    }
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Every pair, for points strewn far beyond any map, which no round ever needs.
void plainPairs(std::span<const game::Point> pts, Pairs& out) {
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        for (std::uint32_t j = i + 1; j < pts.size(); ++j) {
            if (close(pts[i], pts[j])) {
                out.emplace_back(i, j);
            }
        }
    }
}

// A dense grid over the box, each cell listing its points in index order: the points of cell c
// are members[first[c]] .. members[first[c + 1] - 1].
struct Grid {
    CellBox box;
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> members;

    std::size_t cell(const game::Point& p) const {
        return static_cast<std::size_t>((cellOf(p.y) - box.y0) * box.w + (cellOf(p.x) - box.x0));
    }
};

Grid gridOf(std::span<const game::Point> pts, const CellBox& box) {
    Grid g{box, std::vector<std::uint32_t>(static_cast<std::size_t>(box.w * box.h) + 1, 0),
           std::vector<std::uint32_t>(pts.size())};
    for (const game::Point& p : pts) {
        ++g.first[g.cell(p) + 1];
    }
    for (std::size_t c = 1; c < g.first.size(); ++c) {
        g.first[c] += g.first[c - 1];
    }
    std::vector<std::uint32_t> fill(g.first.begin(), g.first.end() - 1);
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        g.members[fill[g.cell(pts[i])]++] = i;
    }
    return g;
}

// The close pairs (i, j > i) of point i among the points of its own and the eight next cells.
void pairsAround(std::span<const game::Point> pts, const Grid& g, std::uint32_t i, Pairs& out) {
    const std::int64_t cx = cellOf(pts[i].x) - g.box.x0;
    const std::int64_t cy = cellOf(pts[i].y) - g.box.y0;
    for (std::int64_t ny = std::max<std::int64_t>(cy - 1, 0); ny <= std::min(cy + 1, g.box.h - 1);
         ++ny) {
        for (std::int64_t nx = std::max<std::int64_t>(cx - 1, 0);
             nx <= std::min(cx + 1, g.box.w - 1); ++nx) {
            const auto c = static_cast<std::size_t>(ny * g.box.w + nx);
            for (std::uint32_t k = g.first[c]; k < g.first[c + 1]; ++k) {
                const std::uint32_t j = g.members[k];
                if (j > i && close(pts[i], pts[j])) {
                    out.emplace_back(i, j);
                }
            }
        }
    }
}

} // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> ClosePairs(std::span<const game::Point> pts) {
    Pairs out;
    if (pts.size() < 2) {
        return out;
    }
    const CellBox box = cellBox(pts);
    if (box.w > MaxGridCells || box.h > MaxGridCells ||
        box.w * box.h > 4 * static_cast<std::int64_t>(pts.size()) + MaxGridCells) {
        plainPairs(pts, out);
        return out;
    }
    const Grid g = gridOf(pts, box);
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        pairsAround(pts, g, i, out);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Server::Impl::start() {
    for (auto it = players.begin(); it != players.end();) {
        const auto next = std::next(it);
        if (!it->second.Online) {
            removePlayer(it);
        }
        it = next;
    }
    const game::MapSize size = game::SizeFor(static_cast<std::int64_t>(players.size()));
    const std::int64_t seed = opts.seed ? opts.seed() : wallSeed();
    world = opts.world ? opts.world(size.W, size.H, seed) : game::World::New(size.W, size.H, seed);
    freshRound();
    for (auto& [id, p] : players) {
        place(p);
    }
    log("Hra začala: " + std::to_string(players.size()) + " hráčů, mapa " +
        std::to_string(world->W) + "×" + std::to_string(world->H) + ".");
    broadcast(startMsg());
    broadcastLobby();
}

// Nothing of the last round stays: its changes, meetings, clock, scores and groups.
void Server::Impl::freshRound() {
    changes.clear();
    meets.clear();
    met.clear();
    endAsked = false;
    ++round;
    phase = proto::Phase::Game;
    started = clock();
    paused = false;
    resumeAt.reset();
    stood = {};
    for (auto& [id, p] : players) {
        p.inGame = false;
        p.Score = 0;
        p.Group = p.ID;
    }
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
    m.T = proto::Kind::Start;
    m.Phase = phase;
    m.Players = infos();
    m.W = world->W;
    m.H = world->H;
    m.Cells = world->Cells;
    m.Pos = positions();
    m.Meets = meets;
    m.Elapsed = elapsedSecs();
    m.Limit = limit;
    m.Paused = paused;
    m.Round = round;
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

void Server::Impl::step() {
    for (auto& [id, p] : players) {
        if (p.inGame && p.Online) {
            walk(p);
        }
    }
    meet();
    proto::Msg tick;
    tick.T = proto::Kind::Tick;
    tick.Pos = positions();
    tick.Ch = std::move(changes);
    broadcastTick(std::move(tick));
    changes.clear();
}

// A player's queued steps of this tick.
void Server::Impl::walk(Player& p) {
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

void Server::Impl::move(Player& p, proto::Dir d) {
    const std::int64_t x = p.x + d.dx;
    const std::int64_t y = p.y + d.dy;
    const game::StepKind kind = game::StepInto(world->At(x, y));
    if (kind == game::StepKind::Blocked) {
        return;
    }
    if (kind == game::StepKind::Crystal) {
        ++p.Score;
    }
    if (game::Digs(kind)) {
        dig(x, y);
    }
    if (kind == game::StepKind::Crystal) {
        sendTo(p.ID, textMsg("Krystal! Máš jich " + std::to_string(p.Score) + "."));
    }
    p.x = x;
    p.y = y;
}

void Server::Impl::dig(std::int64_t x, std::int64_t y) {
    world->Set(x, y, proto::CellTunnel);
    changes.push_back({x, y, proto::CellTunnel});
}

std::int64_t Server::Impl::elapsedSecs() const {
    return std::chrono::duration_cast<std::chrono::seconds>(played()).count();
}

void Server::Impl::meet() {
    std::vector<Player*> L;
    std::vector<game::Point> at;
    inRound(L, at);
    // Only close pairs can change anything, and they come in the order of a walk over all pairs,
    // so the groups that survive are the same as that walk's.
    for (const auto& [i, j] : ClosePairs(at)) {
        pairUp(*L[i], *L[j]);
    }
    const bool allMet = L.size() >= 2 && std::all_of(L.begin(), L.end(), [&](const Player* p) {
                            return p->Group == L[0]->Group;
                        });
    if (allMet || endAsked || timeUp()) {
        finish(allMet);
    }
}

// The players online in the round, in id order, and where they stand.
void Server::Impl::inRound(std::vector<Player*>& L, std::vector<game::Point>& at) {
    for (auto& [id, p] : players) {
        if (p.inGame && p.Online) {
            L.push_back(&p);
            at.push_back({p.x, p.y});
        }
    }
}

// Two players close to each other: their first meeting is news, and q's group joins p's.
void Server::Impl::pairUp(Player& p, Player& q) {
    if (met.insert({std::min(p.ID, q.ID), std::max(p.ID, q.ID)}).second) {
        const proto::Meet m{p.ID, q.ID, elapsedSecs()};
        meets.push_back(m);
        proto::Msg news;
        news.T = proto::Kind::Met;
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

// The end of a round, when everyone has met, the host ended it or its time ran out.
void Server::Impl::finish(bool allMet) {
    const std::int64_t secs = elapsedSecs();
    const bool byTime = !endAsked && !allMet;
    phase = proto::Phase::End;
    paused = false;
    resumeAt.reset();
    log(endLine(endAsked, allMet, secs));
    endAsked = false;
    proto::Msg end;
    end.T = proto::Kind::End;
    end.Players = infos();
    end.Elapsed = secs;
    if (byTime) {
        end.Why = std::string(proto::WhyTime);
    }
    broadcast(end);
    broadcastLobby();
}

} // namespace tunelov::server
