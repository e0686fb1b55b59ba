// A whole class coming back at once, as after a hand-over: n real clients on loopback are in a
// running round, all leave, then all dial again at the same moment with their names. The figure
// is the wall time from the first dial until every client is back in the round with the whole
// roster online (what each window needs before it draws the round again).

#include "client/client.h"
#include "server/server.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace tunelov {
namespace {

using Clock = std::chrono::steady_clock;

std::string nameOf(int i) {
    return "Hráč " + std::to_string(i);
}

// Dials every name at once, one thread each, as the windows of a class do.
std::vector<std::unique_ptr<client::Client>> dialAll(const std::string& addr, int n) {
    std::vector<std::unique_ptr<client::Client>> out(static_cast<std::size_t>(n));
    std::vector<std::thread> dialers;
    for (int i = 0; i < n; ++i) {
        dialers.emplace_back([&, i] {
            client::DialOptions o;
            o.welcome = std::chrono::seconds(30);
            if (auto c = client::Client::Dial(addr, nameOf(i), "mys", "", o)) {
                out[static_cast<std::size_t>(i)] = std::move(*c);
            }
        });
    }
    for (auto& t : dialers) {
        t.join();
    }
    return out;
}

bool back(client::Client& c, std::size_t n) {
    MutexLock lk(c.Mu);
    if (c.Phase != "game" || c.Rounds == 0 || c.Players.size() != n) {
        return false;
    }
    for (const auto& p : c.Players) {
        if (!p.Online) {
            return false;
        }
    }
    return true;
}

// Waits until every client is back; false after a minute.
bool waitAllBack(std::vector<std::unique_ptr<client::Client>>& cs, std::size_t n) {
    const auto until = Clock::now() + std::chrono::minutes(1);
    for (auto& c : cs) {
        while (!c || !back(*c, n)) {
            if (!c || Clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// Two connections per client in one process, and the clients' own descriptors.
void raiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

void BM_RejoinAll(benchmark::State& state) {
    raiseDescriptorLimit();
    const int n = static_cast<int>(state.range(0));
    server::Options o;
    o.gamePort = 0;
    o.probePort = 0;
    auto srv = server::Server::New("Tunelov", "", o);
    if (!srv->Listen()) {
        state.SkipWithError("the room cannot listen");
        return;
    }
    const std::string addr = "127.0.0.1:" + std::to_string(srv->GamePort());
    {
        auto first = dialAll(addr, n);
        srv->Start();
        if (!waitAllBack(first, static_cast<std::size_t>(n))) {
            state.SkipWithError("the class never got into the round");
            return;
        }
    } // everyone leaves
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto again = dialAll(addr, n);
        const bool ok = waitAllBack(again, static_cast<std::size_t>(n));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("not every client came back within a minute");
            return;
        }
    }
}
BENCHMARK(BM_RejoinAll)
    ->Arg(30)
    ->Arg(300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tunelov

BENCHMARK_MAIN();
