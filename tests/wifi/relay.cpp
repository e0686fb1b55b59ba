// wifi_relay (a test tool): a stretch of classroom Wi-Fi between two veth ends. It reads every
// Ethernet frame that arrives on one end through a raw packet socket and writes it out of the
// other end after a delay with jitter, unless the frame is lost or falls into an outage. This
// machine's kernel has no netem, so the wifi test puts this program where netem would sit.
//
// One thread waits in poll on the two packet sockets, a timerfd armed for the earliest frame due
// and a signalfd for SIGINT and SIGTERM; it never spins. Frames wait in one heap ordered by the
// moment they are due; each direction may hold at most MaxQueued of them, and a frame that finds
// its direction full is dropped, as a full radio queue drops it. On a stop signal it prints what
// each direction did and exits 0.
//
// Usage: wifi_relay --a IF --b IF [--delay MS] [--jitter MS] [--loss PCT] [--reorder PCT]
//                   [--rate KBIT] [--outage-at S --outage-for S]... [--seed N]
// Each of --delay, --jitter, --loss, --reorder and --rate sets both directions; --ab-delay,
// --ba-loss and so on set one direction (a to b, b to a). --reorder is the share of frames whose
// jitter is their own, so that they may overtake earlier frames; the others keep their order.
//        wifi_relay --plain IF
// turns off checksum and segmentation offloads on IF (in the caller's namespace), so that frames
// leave it whole, no longer than its MTU and with their checksums filled in, and exits.

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::size_t MaxQueued = 1024; // frames waiting in one direction
constexpr std::size_t MaxFrame = 2048;  // bytes: a whole frame of a 1500-byte MTU fits
constexpr int MaxBurst = 64;            // frames read from one socket per wake, for fairness

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct Impair {
    double delay = 0;   // ms
    double jitter = 0;  // ms, either side of the delay
    double loss = 0;    // share of frames lost
    double reorder = 0; // share of frames whose jitter may overtake earlier frames
    double rate = 0;    // kbit/s the radio carries; 0 for no limit
};

struct Outage {
    double at = 0; // seconds after start
    double span = 0;
};

struct Args {
    std::string a, b, plain;
    Impair ab, ba;
    std::vector<Outage> outages;
    std::uint64_t seed = 1;
};

struct Counts {
    std::uint64_t got = 0, sent = 0, lost = 0, outage = 0, full = 0, big = 0, failed = 0;
    std::uint64_t bytes = 0; // sent
};

struct Way {
    const char* name = "";
    Impair imp;
    int in = -1, out = -1;
    Clock::time_point lastDue{};
    Clock::time_point busyUntil{}; // the radio sends one frame at a time at the rate
    std::size_t queued = 0;
    Counts n;
};

struct Frame {
    Clock::time_point due;
    std::uint64_t order = 0;
    Way* way = nullptr;
    std::vector<std::uint8_t> bytes;
};

// The heap keeps the frame due first on top; equal moments leave in arrival order.
bool later(const Frame& x, const Frame& y) {
    return x.due != y.due ? x.due > y.due : x.order > y.order;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "wifi_relay: %s\n", why.c_str());
    std::exit(2);
}

double number(std::string_view flag, std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < 0) {
        fail(std::string(flag) + " wants a number that is not negative");
    }
    return v;
}

// Sets one impairment of the directions the flag names: --X both, --ab-X and --ba-X one.
bool impairFlag(Args& a, std::string_view flag, double v) {
    std::vector<Impair*> ways{&a.ab, &a.ba};
    if (flag.starts_with("--ab-") || flag.starts_with("--ba-")) {
        ways = {flag[3] == 'a' ? &a.ab : &a.ba};
        flag.remove_prefix(5);
    } else {
        flag.remove_prefix(2);
    }
    double Impair::*field = nullptr;
    if (flag == "delay") {
        field = &Impair::delay;
    } else if (flag == "jitter") {
        field = &Impair::jitter;
    } else if (flag == "rate") {
        field = &Impair::rate;
    } else if (flag == "loss" || flag == "reorder") {
        field = flag == "loss" ? &Impair::loss : &Impair::reorder;
        v = std::min(v, 100.0) / 100;
    } else {
        return false;
    }
    for (Impair* w : ways) {
        w->*field = v;
    }
    return true;
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            fail(std::string(flag) + " wants a value");
        }
        const std::string_view v = argv[i + 1];
        if (flag == "--a" || flag == "--b" || flag == "--plain") {
            (flag == "--a" ? a.a : flag == "--b" ? a.b : a.plain) = v;
        } else if (flag == "--outage-at") {
            a.outages.push_back({number(flag, v), 0});
        } else if (flag == "--outage-for") {
            if (a.outages.empty()) {
                fail("--outage-for comes after its --outage-at");
            }
            a.outages.back().span = number(flag, v);
        } else if (flag == "--seed") {
            a.seed = static_cast<std::uint64_t>(number(flag, v));
        } else if (!impairFlag(a, flag, number(flag, v))) {
            fail("unknown option " + std::string(flag));
        }
    }
    if (a.plain.empty() && (a.a.empty() || a.b.empty())) {
        fail("usage: wifi_relay --a IF --b IF [options], or wifi_relay --plain IF");
    }
    return a;
}

// Offloads off, one at a time; a feature the device does not have is no failure.
int plain(const std::string& ifname) {
    const Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (const std::uint32_t cmd : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO, ETHTOOL_STXCSUM}) {
        ethtool_value v{};
        v.cmd = cmd;
        ifreq r{};
        std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname.c_str());
        r.ifr_data = reinterpret_cast<char*>(&v);
        if (ioctl(s.get(), SIOCETHTOOL, &r) != 0 && errno != EOPNOTSUPP) {
            fail(ifname + ": offloads: " + std::strerror(errno));
        }
    }
    return 0;
}

// A packet socket that hears only frames arriving on ifname: bound before it takes any protocol,
// so nothing from another interface slips in, and deaf to the frames it sends itself.
Fd packetSocket(const std::string& ifname) {
    Fd s(socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const unsigned index = if_nametoindex(ifname.c_str());
    if (s.get() < 0 || index == 0) {
        fail(ifname + ": " + std::strerror(errno));
    }
    const int one = 1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(index);
    if (setsockopt(s.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
        bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        fail(ifname + ": " + std::strerror(errno));
    }
    return s;
}

class Relay {
public:
    Relay(const Args& args, int a, int b)
        : outages_(args.outages), rng_(args.seed), start_(Clock::now()) {
        ways_[0].name = "a>b";
        ways_[0].imp = args.ab;
        ways_[1].name = "b>a";
        ways_[1].imp = args.ba;
        ways_[0].in = ways_[1].out = a;
        ways_[1].in = ways_[0].out = b;
    }

    Clock::time_point Start() const { return start_; }
    void Read(int i);
    void SendDue();
    std::optional<Clock::time_point> NextDue() const {
        return heap_.empty() ? std::nullopt : std::optional(heap_.front().due);
    }
    void Report() const;

private:
    bool inOutage(Clock::time_point t) const;
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }
    Clock::time_point dueFor(Way& w, Clock::time_point now, std::size_t bytes);
    void take(Way& w, std::vector<std::uint8_t> bytes, Clock::time_point now);

    std::array<Way, 2> ways_{};
    std::vector<Outage> outages_;
    std::vector<Frame> heap_;
    std::uint64_t order_ = 0;
    std::mt19937_64 rng_;
    Clock::time_point start_;
};

bool Relay::inOutage(Clock::time_point t) const {
    const double s = std::chrono::duration<double>(t - start_).count();
    return std::any_of(outages_.begin(), outages_.end(),
                       [s](const Outage& o) { return s >= o.at && s < o.at + o.span; });
}

// A limited rate first holds the frame until the radio has sent the frames before it. Jitter
// spreads the delay evenly; a frame that keeps its order waits at least as long as the frame
// before it in its direction.
Clock::time_point Relay::dueFor(Way& w, Clock::time_point now, std::size_t bytes) {
    if (w.imp.rate > 0) {
        const double airtime = static_cast<double>(bytes) * 8 / w.imp.rate; // ms
        w.busyUntil =
            std::max(w.busyUntil, now) + std::chrono::duration_cast<Clock::duration>(Ms(airtime));
        now = w.busyUntil;
    }
    double ms = w.imp.delay;
    if (w.imp.jitter > 0) {
        ms += std::uniform_real_distribution<>(-w.imp.jitter, w.imp.jitter)(rng_);
    }
    Clock::time_point due =
        now + std::chrono::duration_cast<Clock::duration>(Ms(std::max(ms, 0.0)));
    if (!chance(w.imp.reorder)) {
        due = std::max(due, w.lastDue);
    }
    w.lastDue = std::max(w.lastDue, due);
    return due;
}

void Relay::take(Way& w, std::vector<std::uint8_t> bytes, Clock::time_point now) {
    ++w.n.got;
    if (inOutage(now)) {
        ++w.n.outage;
    } else if (chance(w.imp.loss)) {
        ++w.n.lost;
    } else if (w.queued >= MaxQueued) {
        ++w.n.full;
    } else {
        ++w.queued;
        const Clock::time_point due = dueFor(w, now, bytes.size());
        heap_.push_back(Frame{due, order_++, &w, std::move(bytes)});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
}

void Relay::Read(int i) {
    Way& w = ways_[i];
    std::array<std::uint8_t, MaxFrame> buf{};
    for (int k = 0; k < MaxBurst; ++k) {
        const ssize_t n = recv(w.in, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            return; // drained (EAGAIN) or a passing error; poll wakes us again
        }
        if (static_cast<std::size_t>(n) > buf.size()) {
            ++w.n.big; // an offloaded giant: the sender's offloads are still on
            continue;
        }
        take(w, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), Clock::now());
    }
}

void Relay::SendDue() {
    const Clock::time_point now = Clock::now();
    while (!heap_.empty() && heap_.front().due <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        Frame f = std::move(heap_.back());
        heap_.pop_back();
        Way& w = *f.way;
        --w.queued;
        if (inOutage(now)) {
            ++w.n.outage; // in the air when the link went
        } else if (send(w.out, f.bytes.data(), f.bytes.size(), MSG_DONTWAIT) < 0) {
            ++w.n.failed;
        } else {
            ++w.n.sent;
            w.n.bytes += f.bytes.size();
        }
    }
}

void Relay::Report() const {
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    for (const Way& w : ways_) {
        std::printf("relay %s got %llu sent %llu (%llu bytes) lost %llu outage %llu full %llu "
                    "big %llu failed %llu\n",
                    w.name, u(w.n.got), u(w.n.sent), u(w.n.bytes), u(w.n.lost), u(w.n.outage),
                    u(w.n.full), u(w.n.big), u(w.n.failed));
    }
}

void arm(int timer, std::optional<Clock::time_point> due) {
    itimerspec when{}; // all zero disarms
    if (due) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
        when.it_value.tv_sec = ns / 1'000'000'000;
        when.it_value.tv_nsec = std::max<long long>(ns % 1'000'000'000, 1);
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

int run(const Args& args) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const Fd sig(signalfd(-1, &stop, SFD_CLOEXEC));
    // The steady clock is CLOCK_MONOTONIC, so the timer and the frames' due moments agree.
    const Fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    const Fd a = packetSocket(args.a);
    const Fd b = packetSocket(args.b);
    Relay relay(args, a.get(), b.get());
    const auto started = std::chrono::duration<double>(relay.Start().time_since_epoch());
    std::printf("relay start %.6f\n", started.count());
    std::fflush(stdout);
    std::array<pollfd, 4> fds{{{a.get(), POLLIN, 0},
                               {b.get(), POLLIN, 0},
                               {timer.get(), POLLIN, 0},
                               {sig.get(), POLLIN, 0}}};
    while (true) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[3].revents != 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents != 0) {
                relay.Read(i);
            }
        }
        std::uint64_t ticks = 0;
        (void)read(timer.get(), &ticks, sizeof ticks); // clears a fired timer; EAGAIN otherwise
        relay.SendDue();
        arm(timer.get(), relay.NextDue());
    }
    relay.Report();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    return args.plain.empty() ? run(args) : plain(args.plain);
}
