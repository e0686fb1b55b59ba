// The cost of one tick of a running round: every player applies two queued steps, meetings are
// judged, and the tick is encoded once and queued to every connection. Connections here are
// queues without sockets, so the figure is the time the room lock is held per tick.

#include "server/impl.h"

#include <benchmark/benchmark.h>

namespace tunelov::server {
namespace {

// A room in phase "game" with n online players spread 7 squares apart (so nobody meets), on an
// all-tunnel map of the size the round would have.
std::unique_ptr<Server> MakeRoom(std::int64_t n) {
    Options o;
    o.tickLoop = false;
    auto srv = Server::New("Tunelov", "", o);
    Server::Impl& r = srv->Internals();
    std::lock_guard lk(r.mu);
    const game::MapSize size = game::SizeFor(n);
    r.world = game::World::New(size.W, size.H, 1);
    for (std::int64_t y = 1; y < size.H - 1; ++y) {
        for (std::int64_t x = 1; x < size.W - 1; ++x) {
            r.world->Set(x, y, proto::CellTunnel);
        }
    }
    r.phase = "game";
    const std::int64_t perRow = (size.W - 4) / 7 + 1;
    for (std::int64_t id = 1; id <= n; ++id) {
        Player& p = r.players[id];
        p.ID = p.Group = id;
        p.Name = "Hráč " + std::to_string(id);
        p.Animal = "mys";
        p.Online = p.inGame = true;
        p.x = 2 + 7 * ((id - 1) % perRow);
        p.y = 2 + 7 * ((id - 1) / perRow);
        auto cl = std::make_shared<Client>(net::TcpConn{}, 512);
        cl->id = id;
        r.clients[id] = std::move(cl);
    }
    r.nextID = n;
    return srv;
}

void BM_Tick(benchmark::State& state) {
    auto srv = MakeRoom(state.range(0));
    Server::Impl& r = srv->Internals();
    std::int64_t seq = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard lk(r.mu);
            ++seq;
            for (auto& [id, p] : r.players) {
                p.steps.push_back({{1, 0}, seq});
                p.steps.push_back({{-1, 0}, seq});
                p.got = seq;
            }
            for (auto& [id, cl] : r.clients) {
                cl->out.Clear();
            }
        }
        state.ResumeTiming();
        std::lock_guard lk(r.mu);
        r.step();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Tick)->Arg(30)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tunelov::server

BENCHMARK_MAIN();
