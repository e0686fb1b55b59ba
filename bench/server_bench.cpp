// The room's costs. The benchmarks: one tick of a running round (every player applies two queued
// steps, meetings are judged, the tick is encoded once and queued to every connection; the
// connections are queues without sockets, so the figure is the time the room lock is held per
// tick), a slow peer's ticks merged or sent as they are, and the meetings check alone. The
// teacher's figures: what pausing and resuming a room queues per peer (one small message each,
// never a roster), and what an observer is sent per tick next to a player.
//
// `server_bench --idle N` instead measures a real server with N idle connections on loopback
// (dialled by a child process, so each side has its own descriptor table): the memory each costs
// and how long stopping the server takes with all of them open.

#include "server/loop.h"

#include "bench/rss.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tunelov::server {
namespace {

// A room in phase "game" with n online players spread 7 squares apart (so nobody meets), on an
// all-tunnel map of the size the round would have.
// The connections of the room MakeRoom made last: a room without a loop refers to records it does
// not own, and the benchmarks make one room at a time.
std::vector<std::unique_ptr<Client>> stand;

std::unique_ptr<Server> MakeRoom(std::int64_t n) {
    stand.clear();
    Options o;
    o.tickLoop = false;
    auto srv = Server::New("Tunelov", "", o);
    Server::Impl& r = srv->Internals();
    OnRoomThread on(r);
    const game::MapSize size = game::SizeFor(n);
    r.world = game::World::New(size.W, size.H, 1);
    for (std::int64_t y = 1; y < size.H - 1; ++y) {
        for (std::int64_t x = 1; x < size.W - 1; ++x) {
            r.world->Set(x, y, proto::CellTunnel);
        }
    }
    r.phase = proto::Phase::Game;
    const std::int64_t perRow = (size.W - 4) / 7 + 1;
    for (std::int64_t id = 1; id <= n; ++id) {
        Player& p = r.players[id];
        p.ID = p.Group = id;
        p.Name = "Hráč " + std::to_string(id);
        p.Animal = "mys";
        p.Online = p.inGame = true;
        p.x = 2 + 7 * ((id - 1) % perRow);
        p.y = 2 + 7 * ((id - 1) / perRow);
        auto& cl = stand.emplace_back(std::make_unique<Client>("127.0.0.1:1"));
        cl->id = id;
        r.clients[id] = cl.get();
    }
    r.nextID = n;
    return srv;
}

// What the loop would have sent: dropped, so that queues never fill.
void Drain(Server::Impl& r) REQUIRES(RoomThread) {
    for (auto& [id, cl] : r.clients) {
        cl->out.clear();
        cl->queued = 0;
        cl->bytes = 0;
        cl->dirty = false;
    }
    r.dirty.clear();
}

void BM_Tick(benchmark::State& state) {
    auto srv = MakeRoom(state.range(0));
    Server::Impl& r = srv->Internals();
    std::int64_t seq = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            OnRoomThread on(r);
            ++seq;
            for (auto& [id, p] : r.players) {
                p.steps.push_back({{1, 0}, seq});
                p.steps.push_back({{-1, 0}, seq});
                p.got = seq;
            }
            Drain(r);
        }
        state.ResumeTiming();
        OnRoomThread on(r);
        r.step();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Tick)->Arg(30)->Arg(100)->Arg(300)->Arg(500)->Unit(benchmark::kMicrosecond);

// The meetings check of one tick, nobody close to anybody (the common case).
// One peer 20 ticks behind a room of 30 (the ticks that pile up while a slow link carries one
// write): what the room spends on them, merged into one tick (queued, merged, encoded once and
// written) or sent as they are (queued and written). Both write into a socket pair whose other
// end is emptied outside the timing, as the peer's kernel would.
constexpr int Behind = 20;

std::vector<proto::Msg> slowTicks(std::int64_t n) {
    std::vector<proto::Msg> out;
    for (int t = 0; t < Behind; ++t) {
        proto::Msg m;
        m.T = proto::Kind::Tick;
        for (std::int64_t id = 1; id <= n; ++id) {
            m.Pos.push_back({id, 2 + 7 * id + t / 3, 5 + t % 2, id, id % 7, true, 40 + t});
        }
        for (int k = 0; k < 10; ++k) {
            m.Ch.push_back({(t * 10 + k) % 100, 5, proto::CellTunnel});
        }
        out.push_back(std::move(m));
    }
    return out;
}

void writeAndEmpty(benchmark::State& state, const int fds[2], [[maybe_unused]] Server::Impl& r,
                   Client& cl) REQUIRES(RoomThread) {
    for (Outgoing& o : cl.out) {
        const Bytes& b = EncodedOf(o);
        benchmark::DoNotOptimize(::write(fds[0], b->data(), b->size()));
    }
    state.PauseTiming();
    cl.out.clear();
    cl.queued = 0;
    cl.bytes = 0;
    char buf[65536];
    while (::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    state.ResumeTiming();
}

void behind(benchmark::State& state, bool merge) {
    auto srv = MakeRoom(30);
    Server::Impl& r = srv->Internals();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::vector<proto::Msg> ticks = slowTicks(30);
    OnRoomThread on(r);
    Client* cl = r.clients.begin()->second;
    r.clients = {{cl->id, cl}};
    for (auto _ : state) {
        for (const proto::Msg& m : ticks) {
            if (merge) {
                r.broadcastTick(m);
            } else {
                r.broadcast(m);
            }
        }
        writeAndEmpty(state, fds, r, *cl);
        r.dirty.clear();
        cl->dirty = false;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations() * Behind);
}

void BM_BehindMerged(benchmark::State& state) {
    behind(state, true);
}
void BM_BehindSent(benchmark::State& state) {
    behind(state, false);
}
BENCHMARK(BM_BehindMerged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BehindSent)->Unit(benchmark::kMicrosecond);

void BM_Meet(benchmark::State& state) {
    auto srv = MakeRoom(state.range(0));
    Server::Impl& r = srv->Internals();
    OnRoomThread on(r);
    for (auto _ : state) {
        r.meet();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Meet)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Bytes queued to each connection since the last Drain, and the messages.
std::pair<double, double> Queued(Server::Impl& r) REQUIRES(RoomThread) {
    std::size_t bytes = 0;
    std::size_t msgs = 0;
    for (const auto& [id, cl] : r.clients) {
        bytes += cl->bytes;
        msgs += cl->out.size();
    }
    const auto n = static_cast<double>(r.clients.size());
    return {static_cast<double>(bytes) / n, static_cast<double>(msgs) / n};
}

// Pausing and resuming a running round: the time under the lock, and what each peer is sent.
void BM_PauseResume(benchmark::State& state) {
    auto srv = MakeRoom(state.range(0));
    srv->Log = [](std::string_view) {};
    Server::Impl& r = srv->Internals();
    OnRoomThread on(r);
    r.started = r.clock() - std::chrono::seconds(125); // a round two minutes in
    double pauseBytes = 0, resumeBytes = 0, msgs = 0;
    for (auto _ : state) {
        r.pause();
        state.PauseTiming();
        std::tie(pauseBytes, msgs) = Queued(r);
        Drain(r);
        state.ResumeTiming();
        r.resume();
        state.PauseTiming();
        resumeBytes = Queued(r).first;
        msgs += Queued(r).second;
        Drain(r);
        state.ResumeTiming();
    }
    state.counters["pause_B/peer"] = pauseBytes;
    state.counters["resume_B/peer"] = resumeBytes;
    state.counters["msgs/peer"] = msgs;
}
BENCHMARK(BM_PauseResume)->Arg(300)->Unit(benchmark::kMicrosecond);

// One tick of a running round with one observer watching: the bytes queued to the observer
// and to a player (the same encoded tick; a player may get a crystal message besides).
void BM_ObserverTick(benchmark::State& state) {
    auto srv = MakeRoom(state.range(0));
    Server::Impl& r = srv->Internals();
    OnRoomThread on(r);
    r.started = r.clock();
    auto watcher = std::make_unique<Client>("127.0.0.1:2");
    r.watchers.push_back({watcher.get(), false});
    double observer = 0, player = 0;
    for (auto _ : state) {
        r.step();
        state.PauseTiming();
        observer = static_cast<double>(watcher->bytes);
        player = static_cast<double>(r.clients.begin()->second->bytes);
        Drain(r);
        watcher->out.clear();
        watcher->bytes = 0;
        watcher->queued = 0;
        watcher->dirty = false;
        state.ResumeTiming();
    }
    state.counters["observer_B/tick"] = observer;
    state.counters["player_B/tick"] = player;
}
BENCHMARK(BM_ObserverTick)->Arg(300)->Unit(benchmark::kMicrosecond);

void RaiseFileLimit(rlim_t want) {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = std::min(want, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
}

// The child: dials n connections, says nothing, holds them until its parent closes the pipe.
[[noreturn]] void Dialler(std::uint16_t port, int n, int ready, int hold) {
    std::vector<int> fds;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            std::perror("dial");
            _exit(1);
        }
        fds.push_back(fd);
    }
    char c = 1;
    (void)!write(ready, &c, 1);
    (void)!read(hold, &c, 1);
    _exit(0);
}

int IdleMode(int n) {
    RaiseFileLimit(static_cast<rlim_t>(n) + 256);
    Options o;
    o.gamePort = 0;
    o.probePort = 0;
    o.connCap = static_cast<std::size_t>(n) + 16;
    auto srv = Server::New("Nečinní", "", o);
    srv->Log = [](std::string_view) {};
    if (const auto r = srv->Listen(); !r.ok()) {
        std::fprintf(stderr, "listen: %s\n", r.error().text.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss0 = tunelov::bench::RssKiB();
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        Dialler(srv->GamePort(), n, ready[1], hold[0]);
    }
    close(hold[0]);
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
        std::fprintf(stderr, "the dialler failed\n");
        return 1;
    }
    const auto& open = srv->Internals().loop->open;
    while (open.load() < static_cast<std::size_t>(n)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss1 = tunelov::bench::RssKiB();
    std::printf("idle connections: %d, RSS %ld KiB -> %ld KiB, %.2f KiB per connection\n", n, rss0,
                rss1, static_cast<double>(rss1 - rss0) / n);
    const auto t0 = std::chrono::steady_clock::now();
    srv.reset();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stopping with %d connections open: %.1f ms\n", n, ms);
    std::fflush(stdout);
    close(hold[1]);
    waitpid(child, nullptr, 0);
    return 0;
}

} // namespace
} // namespace tunelov::server

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--idle") == 0) {
        return tunelov::server::IdleMode(std::atoi(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
