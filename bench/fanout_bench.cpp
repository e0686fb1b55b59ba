// The room loop's CPU per tick against the floor it stands on: a bare writev of the same bytes to
// the same sockets. A real server::Server on loopback admits N silent players and runs a round;
// its loop thread's CPU over the measured ticks, divided by them, is the room's figure. Then the
// round ends (the room sends nothing more), and a plain thread writes the tick the players last
// received to the room's own accepted sockets (duplicated descriptors), one writev each, every
// 50 ms; its CPU per tick is the bare figure. One reader thread drains every player throughout.
//
// The two alternate, phases times each, so that the machine's other load falls on both alike;
// the best and the median of each are reported.
//
// Usage: fanout_bench [players=300] [seconds=2] [phases=5]

#include "server/impl.h"
#include "server/loop.h"
#include "server/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunelov::server::Server;

constexpr std::string_view TickStart = R"({"t":"tick")";

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU seconds of this process's thread named `name` (from the scheduler's statistics).
double namedThreadCpu(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) {
            std::ifstream stat(e.path() / "schedstat");
            double ns = 0;
            stat >> ns;
            return ns * 1e-9;
        }
    }
    return 0;
}

int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// Drains every player's socket until told to stop; on the first player it keeps the last whole
// tick line seen, the bytes the bare fan-out sends.
struct Reader {
    explicit Reader(const std::vector<int>& fds) : all(fds), ep(::epoll_create1(EPOLL_CLOEXEC)) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        thread = std::thread([this] { run(); });
    }
    ~Reader() {
        stop = true;
        thread.join();
        ::close(ep);
    }
    std::string lastTick() {
        std::lock_guard lk(mu);
        return tick;
    }

private:
    void keepTick(std::string_view data) {
        partial.append(data);
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            if (partial.compare(start, TickStart.size(), TickStart) == 0) {
                std::lock_guard lk(mu);
                tick.assign(partial, start, nl + 1 - start);
            }
        }
        partial.erase(0, start);
    }
    void run() {
        std::vector<char> buf(1 << 16);
        epoll_event evs[64];
        while (!stop) {
            const int n = ::epoll_wait(ep, evs, 64, 20);
            for (int k = 0; k < n; ++k) {
                drain(static_cast<std::size_t>(evs[k].data.u64), buf);
            }
        }
    }
    void drain(std::size_t i, std::vector<char>& buf);

    const std::vector<int> all;
    int ep;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mu;
    std::string tick;
    std::string partial;
};

void Reader::drain(std::size_t i, std::vector<char>& buf) {
    for (;;) {
        const ssize_t got = ::recv(all[i], buf.data(), buf.size(), 0);
        if (got <= 0) {
            return;
        }
        if (i == 0) {
            keepTick(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        }
    }
}

// The descriptors of the room's accepted sockets, duplicated on its loop thread.
std::vector<int> roomSockets(Server& srv) {
    auto& room = srv.Internals();
    std::vector<int> out;
    room.call([&]() REQUIRES(tunelov::server::RoomThread) {
        for (auto& c : room.loop->conns) {
            out.push_back(::dup(c.wire->sock.native_handle()));
        }
    });
    return out;
}

// One writev of the tick to every socket each period; what a socket does not take is dropped,
// as a bare fan-out has no queue. Returns the thread's CPU seconds per tick.
double bareFanOut(const std::vector<int>& fds, const std::string& tick, double seconds,
                  std::size_t& ticks, std::size_t& shortWrites) {
    const double cpu0 = threadCpu();
    auto next = Clock::now() + 50ms;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (next < end) {
        std::this_thread::sleep_until(next);
        next += 50ms;
        for (const int fd : fds) {
            iovec v{const_cast<char*>(tick.data()), tick.size()};
            if (::writev(fd, &v, 1) != static_cast<ssize_t>(tick.size())) {
                ++shortWrites;
            }
        }
        ++ticks;
    }
    return (threadCpu() - cpu0) / static_cast<double>(ticks);
}

// One round of the room: its loop thread's CPU per tick once the round's start is sent. The
// round then ends, so that the room sends nothing while the bare fan-out runs.
double roomPhase(Server& srv, double seconds) {
    srv.Start();
    std::this_thread::sleep_for(500ms);
    auto& lateness = srv.Internals().loop->lateness;
    const std::uint64_t ticks0 = lateness.Count();
    const double cpu0 = namedThreadCpu("tunelov-loop");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = namedThreadCpu("tunelov-loop") - cpu0;
    const auto ticks = static_cast<double>(lateness.Count() - ticks0);
    srv.End();
    std::this_thread::sleep_for(300ms);
    return cpu / ticks;
}

} // namespace

int main(int argc, char** argv) {
    const int players = argc > 1 ? std::atoi(argv[1]) : 300;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2;
    const int phases = argc > 3 ? std::atoi(argv[3]) : 5;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    tunelov::server::Options o;
    o.gamePort = 0;
    o.probePort = 0;
    auto srv = Server::New("Lavice", "", o);
    srv->Log = [](std::string_view) {};
    if (auto r = srv->Listen(); !r.ok()) {
        std::fprintf(stderr, "listen: %s\n", r.error().text.c_str());
        return 1;
    }
    std::vector<int> peers;
    for (int i = 0; i < players; ++i) {
        peers.push_back(dial(srv->GamePort()));
        const std::string hello = R"({"t":"hello","name":"Hráč )" + std::to_string(i) +
                                  R"(","animal":"liska"})"
                                  "\n";
        ::send(peers.back(), hello.data(), hello.size(), MSG_NOSIGNAL);
    }
    auto reader = std::make_unique<Reader>(peers);
    while (srv->Status().second.size() < static_cast<std::size_t>(players)) {
        std::this_thread::sleep_for(10ms);
    }
    const std::vector<int> fds = roomSockets(*srv);
    std::vector<double> rooms;
    std::vector<double> bares;
    std::size_t shortWrites = 0;
    std::string tick;
    for (int phase = 0; phase < phases; ++phase) {
        rooms.push_back(roomPhase(*srv, seconds));
        tick = reader->lastTick();
        std::size_t bareTicks = 0;
        bares.push_back(bareFanOut(fds, tick, seconds, bareTicks, shortWrites));
    }
    std::sort(rooms.begin(), rooms.end());
    std::sort(bares.begin(), bares.end());
    std::printf("players %d, tick %zu bytes, %d phases of %.1f s each\n", players, tick.size(),
                phases, seconds);
    std::printf("room loop CPU per tick: best %.1f us, median %.1f us\n", rooms[0] * 1e6,
                rooms[rooms.size() / 2] * 1e6);
    std::printf("bare writev CPU per tick: best %.1f us, median %.1f us (%zu short writes)\n",
                bares[0] * 1e6, bares[bares.size() / 2] * 1e6, shortWrites);
    std::printf("ratio room/bare: best %.2f, median %.2f\n", rooms[0] / bares[0],
                rooms[rooms.size() / 2] / bares[bares.size() / 2]);
    for (const int fd : fds) {
        ::close(fd);
    }
    reader.reset();
    srv.reset();
    for (const int fd : peers) {
        ::close(fd);
    }
    return 0;
}
