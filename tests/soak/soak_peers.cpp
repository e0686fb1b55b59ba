/*
 * Loads a game room on a loopback port from four sides at once: one well-behaved player, a UDP
 * prober, threads that pour in malformed traffic, and a crowd of bots that keep joining and
 * leaving. Constructors start the threads, which loop until stop_ is set and are then joined, at
 * the latest in the destructor. The player turns the ticks it received into a ratio of those due,
 * while the others keep counters. The TCP clients share one dialer and exchange JSON lines ended
 * by a newline.
 */
#include "tests/soak/soak_peers.h"

#include "proto/lines.h"
#include "proto/msg.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunelov::soak {

namespace {

// The tick spacing the player expects from the room; dividing a round's length by it gives the
// ticks due, so 3 s makes 60.
constexpr auto Tick = 50ms;
constexpr std::int64_t MaxConnections = 2'000'000; // a bound on any storm, far above its pace

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Sends what it can without waiting: a garbage peer never blocks on a room that does not read.
void sendSome(int fd, std::string_view data) {
    (void)!::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The socket is a blocking one, so this waits when the peer reads slowly. One send may take just
// part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a false result instead
// of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string stepLine(const char* d, std::int64_t seq) {
    return std::string(R"({"t":"step","d":")") + d + R"(","seq":)" + std::to_string(seq) + "}\n";
}

// Joins 1 to 8 parts, some of them multi-byte UTF-8. No part holds a quote or backslash, so the
// name can go into a JSON string unescaped.
std::string randomName(std::mt19937_64& rng) {
    static const char* const parts[] = {"Ema", "Bob", "ž", "Ü", "<", "😀", "a", "Z", " ", "ě"};
    std::string s;
    for (std::uint64_t n = rng() % 8 + 1; n > 0; --n) {
        s += parts[rng() % std::size(parts)];
    }
    return s;
}

// Picks one kind of bad input; draws 5 and 6 both reach default, making that case twice as likely
// as any other.
std::string garbage(std::mt19937_64& rng) {
    switch (rng() % 7) {
    case 0: {
        // 1 to 3000 random bytes, which may themselves contain newlines and so arrive as several
        // lines.
        std::string s(rng() % 3000 + 1, '\0');
        for (char& c : s) {
            c = static_cast<char>(rng());
        }
        return s + "\n";
    }
    case 1:
        // Deep nesting that is never closed: 1000 to 20999 brackets, then 5000 braces on a line of
        // their own.
        return std::string(rng() % 20000 + 1000, '[') + "\n" + std::string(5000, '{') + "\n";
    case 2:
        // Numbers out of range: 30 to 429 nines overflow a 64-bit integer, and 1e999999 overflows
        // a double.
        return R"({"t":"step","d":"u","seq":)" + std::string(rng() % 400 + 30, '9') + "}\n" +
               R"({"t":"hello","name":1e999999})" + "\n";
    case 3:
        return std::string(70000, 'x') + "\n";
    case 4:
        // Well-formed messages in the wrong order, sent on a connection that has not said hello.
        return R"({"t":"step","d":"r","seq":1})"
               "\n"
               R"({"t":"start"})"
               "\n"
               R"({"t":"end"})"
               "\n";
    default:
        return R"({"t":"hello","name":")" + randomName(rng) + R"(","animal":"mys"})" + "\n" +
               stepLine("l", 1) + R"({"t":"start"})" + "\n";
    }
}

} // namespace

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int DialLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HonestPlayer::HonestPlayer(std::uint16_t port, std::string token)
    : fd_(DialLoopback(port)), token_(std::move(token)) {
    // Started in the body, when all members are already initialised, because run() uses them at
    // once.
    thread_ = std::thread([this] { run(); });
}

HonestPlayer::~HonestPlayer() {
    Finish();
}

// Joining first makes the plain counters safe to read here. A second call skips the join and the
// close and returns the same ratio; with no round played it is 0. For example, 57 ticks in a 3 s
// round give 57 / 60 = 0.95.
double HonestPlayer::Finish() {
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    return due_ > 0 ? static_cast<double>(got_) / due_ : 0;
}

void HonestPlayer::line(std::string_view l, Clock::time_point now) {
    if (l.starts_with(R"({"t":"tick")")) {
        // Ticks outside a round are ignored, since no time is counted as due for them.
        ticks_ += inRound_ ? 1 : 0;
        return;
    }
    if (l.starts_with(R"({"t":"welcome")")) {
        welcomed_ = true;
    } else if (l.starts_with(R"({"t":"start")")) {
        inRound_ = true;
        wantStart_ = false;
        roundFrom_ = now;
        ticks_ = 0;
        ++rounds_;
    } else if (l.starts_with(R"({"t":"end")") && inRound_) {
        inRound_ = false;
        wantStart_ = true;
        // A round enters the totals when it ends, its ticks and its duration together, so the
        // ratio compares the same span.
        got_ += ticks_;
        due_ += std::chrono::duration<double>(now - roundFrom_) / Tick;
    }
}

void HonestPlayer::run() {
    if (fd_ < 0 ||
        !sendAll(fd_, R"({"t":"hello","name":"Poctivec","token":")" + token_ + R"("})" + "\n")) {
        return;
    }
    proto::LineSplitter split(proto::ClientMaxLine);
    std::vector<char> buf(1 << 16);
    while (!stop_) {
        // The 10 ms timeout keeps the loop turning without input, so that stop_, the start request
        // and the steps are still handled on time.
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 10);
        const auto now = Clock::now();
        if (p.revents != 0) {
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            // Zero means the room closed the connection; EAGAIN just means there was nothing to
            // read after all.
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                break;
            }
            if (n > 0) {
                split.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                           [&](std::string_view l) { line(l, now); });
            }
        }
        // Asks for a new round at most once per 200 ms, until a start line clears wantStart_.
        if (welcomed_ && wantStart_ && now - lastStart_ > 200ms) {
            lastStart_ = now;
            sendAll(fd_, "{\"t\":\"start\"}\n");
        }
        if (inRound_ && now - lastStep_ >= 150ms) {
            lastStep_ = now;
            ++seq_;
            // seq_ is raised first, so step 1 goes right, step 2 left, and the player sways around
            // one spot.
            sendAll(fd_, stepLine(seq_ % 2 == 0 ? "l" : "r", seq_));
        }
    }
    // A round cut short by Finish() or a lost connection still counts, up to this moment.
    if (inRound_) {
        got_ += ticks_;
        due_ += std::chrono::duration<double>(Clock::now() - roundFrom_) / Tick;
    }
}

ProbeChecker::ProbeChecker(std::uint16_t port) {
    thread_ = std::thread([this, port] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(port);
        char buf[1024];
        // Each pass sends one probe and adds one to either answered_ or missed_. stop_ is looked
        // at just between passes, so destruction can wait for the 2 s deadline plus the 200 ms
        // pause.
        while (!stop_) {
            ::sendto(fd, "TUNELOV?", 8, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            const auto deadline = Clock::now() + 2s;
            bool got = false;
            while (!got && Clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    got = true;
                }
            }
            ++(got ? answered_ : missed_);
            std::this_thread::sleep_for(200ms);
        }
        ::close(fd);
    });
}

ProbeChecker::~ProbeChecker() {
    stop_ = true;
    thread_.join();
}

Storm::Storm(std::uint16_t port, int threads) : port_(port) {
    for (int i = 0; i < threads; ++i) {
        // A different fixed seed per thread (1, 7920, 15839...) gives each its own sequence, the
        // same on every run.
        threads_.emplace_back([this, i] { run(static_cast<std::uint64_t>(i) * 7919 + 1); });
    }
}

Storm::~Storm() {
    Stop();
}

void Storm::Stop() {
    stop_ = true;
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void Storm::run(std::uint64_t seed) {
    // A real attacker runs on other computers: on this one its threads yield the cores to the
    // room, so the test measures the room's fairness, not a fight for the CPU.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    std::mt19937_64 rng(seed);
    while (!stop_ && conns_.load() < MaxConnections) {
        const int fd = DialLoopback(port_);
        if (fd < 0) {
            // Pauses so that a refused dial does not become a busy loop; failed dials are not
            // counted in conns_.
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ++conns_;
        for (std::uint64_t n = rng() % 3 + 1; n > 0; --n) {
            sendSome(fd, garbage(rng));
        }
        if (rng() % 2 == 0) {
            linger hard{1, 0}; // a reset instead of an orderly close
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
}

Crowd::Crowd(std::uint16_t port, int bots, int threads) : port_(port) {
    // Rounds up so that no bot is left over. With 10 bots and 4 threads, per is 3 and the blocks
    // start at 0, 3, 6 and 9, the last holding 1 bot. With 5 bots, per is 2 and three threads
    // suffice.
    const int per = (bots + threads - 1) / threads;
    for (int first = 0, i = 0; first < bots; first += per, ++i) {
        threads_.emplace_back([this, first, per, bots, i] {
            run(first, std::min(per, bots - first), static_cast<std::uint64_t>(i) + 11);
        });
    }
}

Crowd::~Crowd() {
    Stop();
}

void Crowd::Stop() {
    stop_ = true;
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

// Each bot: dial, hello, wait for the welcome, step for a while reading everything, leave, and
// after a short pause come back under the same name.
void Crowd::run(int first, int count, std::uint64_t seed) {
    // An fd of -1 marks a bot that is away until backAt. The zero time points lie in the past, so
    // every bot dials on the first pass.
    struct Bot {
        int fd = -1;
        bool welcomed = false;
        Clock::time_point since{}, leaveAt{}, backAt{}, lastStep{};
        std::int64_t seq = 0;
        std::string pending;
    };
    std::mt19937_64 rng(seed);
    std::vector<Bot> bots(static_cast<std::size_t>(count));
    std::vector<char> buf(1 << 16);
    // The upper bound is exclusive: ms(50, 500) gives 50 to 499 ms.
    const auto ms = [&](int lo, int hi) {
        return std::chrono::milliseconds(lo + static_cast<int>(rng() % (hi - lo)));
    };
    while (!stop_) {
        const auto now = Clock::now();
        std::vector<pollfd> fds;
        for (std::size_t i = 0; i < bots.size(); ++i) {
            Bot& b = bots[i];
            if (b.fd < 0 && now >= b.backAt) {
                // Clears the previous visit, so the step numbers start again from 1 and no old
                // bytes remain in pending.
                b = Bot{};
                b.fd = DialLoopback(port_);
                b.since = now;
                // first shifts the index into this thread's block, keeping names distinct between
                // threads: first 3 and i 1 make "Robot 4".
                const std::string hello = R"({"t":"hello","name":"Robot )" +
                                          std::to_string(first + static_cast<int>(i)) + "\"}\n";
                if (b.fd < 0 || !sendAll(b.fd, hello)) {
                    ++unwelcomed_;
                    b.backAt = now + 100ms;
                    continue;
                }
            }
            if (b.fd < 0) {
                continue;
            }
            if (!b.welcomed && now - b.since > 5s) {
                ++unwelcomed_;
                b.leaveAt = now;
            }
            // leaveAt is still zero before the welcome, so the second condition stops a waiting
            // bot from leaving at once.
            if (now >= b.leaveAt && (b.welcomed || now - b.since > 5s)) {
                ::close(b.fd);
                b.fd = -1;
                b.backAt = now + ms(50, 500);
                continue;
            }
            if (b.welcomed && now - b.lastStep >= 150ms) {
                b.lastStep = now;
                static const char* const dirs[] = {"u", "d", "l", "r"};
                sendSome(b.fd, stepLine(dirs[rng() % 4], ++b.seq));
            }
            fds.push_back({b.fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 20);
        // The poll above serves just as a wait of up to 20 ms; its results are not consulted, as a
        // non-blocking recv on each open socket tells the same.
        for (Bot& b : bots) {
            if (b.fd < 0) {
                continue;
            }
            const ssize_t n = ::recv(b.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0 && !b.welcomed) {
                // TCP may split the welcome across reads, so bytes are gathered until the whole
                // prefix is found. Once welcomed, a bot reads and discards its data.
                b.pending.append(buf.data(), static_cast<std::size_t>(n));
                if (b.pending.find(R"({"t":"welcome")") != std::string::npos) {
                    b.welcomed = true;
                    ++joins_;
                    b.leaveAt = Clock::now() + ms(300, 3000);
                    // Swapping with an empty string releases the memory, which clear() would
                    // normally keep.
                    std::string().swap(b.pending);
                }
            } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
                ::close(b.fd);
                b.fd = -1;
                b.backAt = Clock::now() + 100ms;
            }
        }
    }
    for (Bot& b : bots) {
        if (b.fd >= 0) {
            ::close(b.fd);
        }
    }
}

} // namespace tunelov::soak
