// The room under load, with the load made in the same run: a real server::Server in this process
// on loopback, and bots on one event loop in the main thread (cmd/tunelov-bot/swarm.h) that join,
// play a round at a client's pace and note when every tick arrives.
//
// For each room size it reports how long joining took and how many lobby bytes that cost, the
// ticks every bot received per second (min, median, max), the server's CPU (the process's CPU
// time less the bots' thread) and the jitter of tick starts: the earliest arrival of each tick at
// any bot, compared with the 50 ms the ticks should be apart. Then it opens idle connections that
// never say hello, from a child process so that both ends' descriptors fit the limit, and reports
// their memory, one honest player's ticks among them, and how long the server takes to stop.
//
// With --stall it measures instead, for each room size, how long a peer that stops reading stays.
//
// Usage: load_bench [--players 300,500,1000] [--seconds 10] [--idle 10000] [--log 1]
//                   [--bots-nice 19] [--bots-idle 1]
//        load_bench --stall 2,30,300

#include "bench/rss.h"
#include "cmd/tunelov-bot/swarm.h"

#include "server/loop.h"
#include "server/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunelov::SteadyTime;
using tunelov::bot::Swarm;

constexpr auto JoinLimit = 30s;
constexpr auto WarmUp = 1s;

double cpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double secondsSince(SteadyTime t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

double at(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// How long the room's loop thread has waited for a core so far (the run delay the scheduler
// counts), in seconds: ticks that start late while it grows were late for want of a core.
double loopRunDelay() {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tunelov-loop") {
            std::ifstream stat(e.path() / "schedstat");
            double run = 0, wait = 0;
            stat >> run >> wait;
            return wait * 1e-9;
        }
    }
    return 0;
}

// A room on free ports. The room's caps on players and connections are raised to `room` when it
// is larger, since the benchmark asks what the engine carries, not what the defaults admit.
bool showLog = false; // --log: the room's log lines on stderr, with seconds since the start
constexpr std::string_view StalledName = "Líný";
std::atomic<bool> stalledGone{false}; // the room logged the stalled peer's leaving

std::unique_ptr<tunelov::server::Server> newRoom(std::size_t room) {
    tunelov::server::Options o;
    o.gamePort = 0;
    o.probePort = 0;
    o.rosterCap = std::max(o.rosterCap, room);
    o.connCap = std::max(o.connCap, room + 16);
    auto srv = tunelov::server::Server::New("Zátěž", "", o);
    srv->Log = [](std::string_view line) {
        if (line == "Odpojil se: " + std::string(StalledName)) {
            stalledGone = true;
        }
        if (showLog) {
            static const SteadyTime t0 = Clock::now();
            std::fprintf(stderr, "%8.3f %.*s\n", secondsSince(t0), static_cast<int>(line.size()),
                         line.data());
        }
    };
    if (const auto r = srv->Listen(); !r.ok()) {
        std::fprintf(stderr, "listen: %s\n", r.error().text.c_str());
        std::exit(1);
    }
    return srv;
}

asio::ip::tcp::endpoint endpoint(const tunelov::server::Server& srv) {
    return {asio::ip::make_address_v4("127.0.0.1"), srv.GamePort()};
}

// Runs the bots' loop with 60 Hz frames until done() or the time is up.
bool runUntil(asio::io_context& io, Swarm& s, std::chrono::duration<double> limit,
              const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (Clock::now() < end) {
        if (done && done()) {
            return true;
        }
        s.Frame(Clock::now());
        io.run_for(16ms);
        if (io.stopped()) {
            io.restart();
        }
    }
    return done == nullptr;
}

// The start of each tick as its earliest arrival at any bot. The bot that saw the most ticks gives
// one arrival per tick; the tick's start is the earliest arrival of any bot at most 25 ms before
// it (ticks are 50 ms apart), so a bot that read a tick late never passes for the next tick.
std::vector<double> tickGapDeviations(const Swarm& s) {
    std::vector<SteadyTime> all;
    const std::vector<SteadyTime>* ref = nullptr;
    for (const auto* times : s.TickTimes()) {
        all.insert(all.end(), times->begin(), times->end());
        if (!ref || times->size() > ref->size()) {
            ref = times;
        }
    }
    std::sort(all.begin(), all.end());
    std::vector<SteadyTime> starts;
    for (const SteadyTime r : ref ? *ref : std::vector<SteadyTime>{}) {
        starts.push_back(*std::lower_bound(all.begin(), all.end(), r - 25ms));
    }
    std::vector<double> dev;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const double gap =
            std::chrono::duration<double, std::milli>(starts[i] - starts[i - 1]).count();
        dev.push_back(std::abs(gap - 50.0));
    }
    std::sort(dev.begin(), dev.end());
    return dev;
}

void playRound(int n, double seconds, tunelov::server::Server& room);

int botsNice = 19;    // --bots-nice: the niceness of the bots' thread
bool botsIdle = true; // --bots-idle: the bots' thread in the idle scheduling class

// The bots stand for a classroom's other computers: their thread yields the cores to the room's
// threads (made before it, so they keep the normal priority), or the scheduler would let a busy
// bots' thread delay each tick by a millisecond or two and the figure would be the bots'.
void asBots(const std::function<void()>& body) {
    std::thread t([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), botsNice);
        if (botsIdle) {
            // Runs only when a core is idle, so a tick that falls due takes the core at once.
            sched_param none{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        }
        body();
    });
    t.join();
}

void players(int n, double seconds) {
    std::printf("== %d players\n", n);
    std::fflush(stdout);
    auto srv = newRoom(static_cast<std::size_t>(n));
    asBots([&] { playRound(n, seconds, *srv); });
    const SteadyTime stop0 = Clock::now();
    srv.reset();
    std::printf("server stopped in %.3f s\n", secondsSince(stop0));
    std::fflush(stdout);
}

// One room of n bots: joining, a round, and what it cost; on the bots' thread.
void playRound(int n, double seconds, tunelov::server::Server& room) {
    tunelov::server::Server* srv = &room;
    asio::io_context io(1);
    tunelov::bot::SwarmOptions o;
    o.count = n;
    o.name = "Hráč";
    o.recordTicks = true;
    Swarm s(io, o);

    const SteadyTime t0 = Clock::now();
    s.Connect(endpoint(*srv));
    const bool joined = runUntil(io, s, JoinLimit, [&] { return s.SeenRoster(n) == n; });
    const double joinSecs = secondsSince(t0);
    if (joined) {
        std::printf("join: %d players in %.3f s, lobby bytes received %.1f MB\n", n, joinSecs,
                    static_cast<double>(s.LobbyBytes()) / 1e6);
    } else {
        std::printf("join: only %d of %d players in %.0f s (%d welcomed), lobby bytes %.1f MB\n",
                    s.SeenRoster(n), n, joinSecs, s.Welcomed(),
                    static_cast<double>(s.LobbyBytes()) / 1e6);
    }

    srv->Start();
    runUntil(io, s, WarmUp, nullptr);
    s.ResetTicks();
    tunelov::server::TickLateness& late = srv->Internals().loop->lateness;
    late.Clear();
    const double wait0 = loopRunDelay();
    const double proc0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double bots0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const SteadyTime m0 = Clock::now();
    runUntil(io, s, std::chrono::duration<double>(seconds), nullptr);
    const double wall = secondsSince(m0);
    const double bots = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - bots0;
    const double server = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - proc0 - bots;
    const double waited = loopRunDelay() - wait0;

    std::vector<double> rates;
    int lost = 0;
    std::string why;
    for (const auto& r : s.Reports()) {
        rates.push_back(static_cast<double>(r.ticks) / wall);
        lost += r.err ? 1 : 0;
        if (r.err && why.empty()) {
            why = *r.err;
        }
    }
    std::sort(rates.begin(), rates.end());
    std::printf("ticks per player per second: min %.2f, median %.2f, max %.2f (%d lost%s%s)\n",
                at(rates, 0), at(rates, 0.5), at(rates, 1), lost, why.empty() ? "" : ": ",
                why.c_str());
    std::printf("cpu: server %.1f %% of one core, bots %.1f %%\n", 100 * server / wall,
                100 * bots / wall);
    // A room this full may have met completely, which ends the round and its ticks.
    std::printf("phase at the end: %s\n",
                std::string(tunelov::proto::PhaseText(srv->Status().first)).c_str());
    const auto dev = tickGapDeviations(s);
    std::printf("tick start jitter (|gap - 50 ms|): p50 %.3f ms, p99 %.3f ms, max %.3f ms, %zu "
                "gaps\n",
                at(dev, 0.5), at(dev, 0.99), at(dev, 1), dev.size());

    const auto ms = [](std::chrono::microseconds d) {
        return static_cast<double>(d.count()) / 1e3;
    };
    std::printf("tick start lateness (server, due to started): p50 %.2f ms, p99 %.2f ms, max %.2f "
                "ms, %llu ticks\n",
                ms(late.Quantile(0.5)), ms(late.Quantile(0.99)), ms(late.Quantile(1)),
                static_cast<unsigned long long>(late.Count()));
    std::printf("the loop thread waited for a core %.1f ms in all (%.3f ms per tick)\n",
                waited * 1e3,
                waited * 1e3 / static_cast<double>(std::max<std::uint64_t>(late.Count(), 1)));

    s.Close();
    io.restart();
    io.run();
}

// A child that opens n connections to the port and holds them until the pipe closes. It uses
// only system calls, which are safe after fork in a process with threads.
pid_t holdIdle(std::uint16_t port, int n, const int (&ready)[2], const int (&hold)[2]) {
    const pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        close(hold[0]);
        return pid;
    }
    close(ready[0]);
    close(hold[1]); // so that the parent's close is the end of the pipe
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int opened = 0;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            break;
        }
        ++opened;
    }
    (void)!write(ready[1], &opened, sizeof opened);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(0);
}

void idle(int n, double seconds, bool raised) {
    std::printf("== %d idle connections, %s connection cap\n", n, raised ? "raised" : "default");
    std::fflush(stdout);
    auto srv = newRoom(raised ? static_cast<std::size_t>(n) : 0);
    const std::size_t fds0 = openDescriptors();
    const long rss0 = tunelov::bench::RssKiB();
    int readyPipe[2];
    int holdPipe[2];
    if (pipe(readyPipe) != 0 || pipe(holdPipe) != 0) {
        std::perror("pipe");
        return;
    }
    const pid_t child = holdIdle(srv->GamePort(), n, readyPipe, holdPipe);
    int opened = 0;
    (void)!read(readyPipe[0], &opened, sizeof opened);
    const SteadyTime t0 = Clock::now();
    while (openDescriptors() < fds0 + static_cast<std::size_t>(opened) && Clock::now() - t0 < 20s) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t held = openDescriptors() - fds0;
    const long rss1 = tunelov::bench::RssKiB();
    std::printf("opened %d, server holds %zu; RSS %ld -> %ld KiB, %.1f KiB per connection\n",
                opened, held, rss0, rss1,
                static_cast<double>(rss1 - rss0) / std::max<std::size_t>(held, 1));

    asio::io_context io(1);
    tunelov::bot::SwarmOptions o;
    o.count = 1;
    o.name = "Poctivý";
    Swarm s(io, o);
    s.Connect(endpoint(*srv));
    const bool joined = runUntil(io, s, 20s, [&] { return s.Welcomed() == 1; });
    srv->Start();
    runUntil(io, s, WarmUp, nullptr);
    s.ResetTicks();
    const SteadyTime m0 = Clock::now();
    runUntil(io, s, std::chrono::duration<double>(seconds), nullptr);
    const auto r = s.Reports().front();
    std::printf("honest player: %s, %.2f ticks per second%s\n",
                joined ? "admitted" : "NOT admitted",
                static_cast<double>(r.ticks) / secondsSince(m0), r.err ? " (lost)" : "");
    s.Close();
    io.restart();
    io.run();

    const SteadyTime stop0 = Clock::now();
    srv.reset();
    std::printf("server with %zu open connections stopped in %.3f s\n", held, secondsSince(stop0));
    close(holdPipe[1]);
    close(readyPipe[0]);
    waitpid(child, nullptr, 0);
    std::fflush(stdout);
}

// A room of n players in which one connects, says hello and then reads nothing while the others
// play: how long after the round starts the room drops it, and how much the stalled peer's kernel
// had taken in by then.
void stall(int n, double limitSecs) {
    std::printf("== a peer that stops reading, in a room of %d\n", n);
    std::fflush(stdout);
    stalledGone = false;
    auto srv = newRoom(static_cast<std::size_t>(n));
    asio::io_context io(1);
    asio::ip::tcp::socket stalled(io);
    asio::error_code ec;
    stalled.connect(endpoint(*srv), ec);
    const std::string hello =
        R"({"t":"hello","name":")" + std::string(StalledName) + R"(","animal":"krtek"})" + "\n";
    asio::write(stalled, asio::buffer(hello), ec);
    if (ec) {
        std::printf("stalled peer: %s\n", ec.message().c_str());
        return;
    }
    tunelov::bot::SwarmOptions o;
    o.count = n - 1;
    o.name = "Hráč";
    Swarm s(io, o);
    s.Connect(endpoint(*srv));
    runUntil(io, s, JoinLimit, [&] { return s.SeenRoster(n) == n - 1; });
    srv->Start();
    const SteadyTime t0 = Clock::now();
    const auto pending = [&] {
        int bytes = 0;
        ioctl(stalled.native_handle(), FIONREAD, &bytes);
        return bytes;
    };
    int lastPrint = 0;
    int taken = 0;
    runUntil(io, s, std::chrono::duration<double>(limitSecs), [&] {
        if (!stalledGone) {
            taken = pending(); // the peer's receive queue, while the connection lives
        }
        if (srv->Status().first == tunelov::proto::Phase::End) {
            srv->Start(); // everyone met: the next round, so that ticks keep coming
        }
        const int secs = static_cast<int>(secondsSince(t0));
        if (secs >= lastPrint + 5) {
            lastPrint = secs;
            std::printf("  %3d s: %d bytes wait in the stalled peer's receive queue\n", secs,
                        taken);
            std::fflush(stdout);
        }
        return stalledGone.load();
    });
    const double secs = secondsSince(t0);
    int lost = 0;
    for (const auto& r : s.Reports()) {
        lost += r.err ? 1 : 0;
    }
    if (stalledGone) {
        std::printf("dropped %.1f s after the round started; its receive queue then held %d bytes; "
                    "%d of the %d playing bots lost\n",
                    secs, taken, lost, n - 1);
    } else {
        std::printf("NOT dropped within %.0f s (%d bytes in its receive queue)\n", secs, taken);
    }
    s.Close();
    stalled.close(ec);
    io.restart();
    io.run();
    std::fflush(stdout);
}

std::vector<int> numbers(const std::string& list) {
    std::vector<int> out;
    std::size_t i = 0;
    while (i < list.size()) {
        out.push_back(std::atoi(list.c_str() + i));
        const auto comma = list.find(',', i);
        i = comma == std::string::npos ? list.size() : comma + 1;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {300, 500, 1000};
    double seconds = 10;
    int idleCount = 10000;
    std::vector<int> stalls;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--players") {
            sizes = numbers(argv[i + 1]);
        } else if (flag == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (flag == "--stall") {
            stalls = numbers(argv[i + 1]);
        } else if (flag == "--bots-nice") {
            botsNice = std::atoi(argv[i + 1]);
        } else if (flag == "--bots-idle") {
            botsIdle = std::string(argv[i + 1]) != "0";
        } else if (flag == "--log") {
            showLog = std::string(argv[i + 1]) != "0";
        } else if (flag == "--idle") {
            idleCount = std::atoi(argv[i + 1]);
        }
    }
    // Both ends of every connection live in this process (the idle ones excepted).
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    for (const int n : stalls) {
        stall(n, 300);
    }
    if (!stalls.empty()) {
        return 0;
    }
    for (const int n : sizes) {
        players(n, seconds);
    }
    if (idleCount > 0) {
        idle(idleCount, seconds / 2, false);
        idle(idleCount, seconds / 2, true);
    }
    return 0;
}
