#include "client/finder.h"

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "proto/msg.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

namespace tunelov::client {

namespace {

constexpr std::size_t ReplyBuffer = 1024;
constexpr std::chrono::seconds ProbeEvery{1};
constexpr std::chrono::seconds Fresh{4};

// The IPv4 address in ip, in 4-byte or IPv4-mapped 16-byte form.
std::optional<net::Ipv4> ipv4Of(const std::vector<std::uint8_t>& ip) {
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    net::Ipv4 out;
    if (ip.size() == 4) {
        std::copy(ip.begin(), ip.end(), out.b.begin());
        return out;
    }
    if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, mappedPrefix)) {
        std::copy(ip.begin() + 12, ip.end(), out.b.begin());
        return out;
    }
    return std::nullopt;
}

std::string hostPart(const std::string& addr) {
    const auto colon = addr.rfind(':');
    return colon == std::string::npos ? addr : addr.substr(0, colon);
}

} // namespace

std::vector<net::Ipv4> broadcastAddrs(const std::vector<net::Interface>& ifs) {
    std::vector<net::Ipv4> out = {net::Ipv4{{255, 255, 255, 255}}, net::Ipv4{{127, 0, 0, 1}}};
    for (const net::Interface& i : ifs) {
        if (!i.up || !i.broadcast) {
            continue;
        }
        for (const net::IfAddr& a : i.addrs) {
            const auto ip = ipv4Of(a.ip);
            if (!ip || (a.mask.size() != 4 && a.mask.size() != 16)) {
                continue;
            }
            const std::size_t m0 = a.mask.size() - 4; // a 16-byte mask gives its last 4 bytes
            net::Ipv4 b = *ip;
            for (std::size_t k = 0; k < 4; ++k) {
                b.b[k] = static_cast<std::uint8_t>(b.b[k] | ~a.mask[m0 + k]);
            }
            out.push_back(b);
        }
    }
    return out;
}

std::vector<std::string> localIPs(const std::vector<net::Interface>& ifs) {
    std::vector<std::string> out;
    for (const net::Interface& i : ifs) {
        for (const net::IfAddr& a : i.addrs) {
            if (const auto ip = ipv4Of(a.ip)) {
                out.push_back(ip->Text());
            }
        }
    }
    return out;
}

// The finder's socket, its two threads and the rooms heard. The listener inserts under mu, Rooms
// reads under mu on the window's thread; the prober only sends on the socket.
struct Finder::Impl {
    struct Found {
        proto::RoomInfo info;
        SteadyTime at;
    };

    FinderOptions opts;
    std::optional<net::UdpSocket> pc; // absent when it could not be opened
    Mutex mu;
    std::map<std::string, Found> rooms GUARDED_BY(mu);
    std::mutex sleepMu; // only for the prober's interruptible sleep
    std::condition_variable_any wake;
    std::jthread listener;
    std::jthread prober;

    std::vector<net::Interface> interfaces() const {
        auto r = opts.interfaces();
        return r ? std::move(r.value()) : std::vector<net::Interface>{};
    }
    void listen();
    void probe(std::stop_token st);
};

void Finder::Impl::listen() {
    char buf[ReplyBuffer];
    for (;;) {
        auto d = pc->Receive(buf, sizeof buf);
        if (!d) {
            return;
        }
        auto info = proto::DecodeRoomInfo(std::string_view(buf, std::min(d->size, sizeof buf)));
        if (!info) {
            continue;
        }
        info->Addr = d->from.Text() + ":" + std::to_string(info->Port);
        const SteadyTime now = opts.clock();
        std::lock_guard lk(mu);
        rooms[info->Addr] = Found{*info, now};
    }
}

void Finder::Impl::probe(std::stop_token st) {
    for (;;) {
        for (const net::Ipv4& to : broadcastAddrs(interfaces())) {
            auto r = pc->SendTo(proto::ProbeMagic, to, opts.probePort);
            if (!r && r.error().text.find("closed") != std::string::npos) {
                return;
            }
        }
        std::unique_lock lk(sleepMu);
        wake.wait_for(lk, st, ProbeEvery, [] { return false; });
        if (st.stop_requested()) {
            return;
        }
    }
}

Finder::Finder() : impl_(std::make_unique<Impl>()) {}

Finder::~Finder() {
    Close();
    impl_->prober.request_stop();
    if (impl_->listener.joinable()) {
        impl_->listener.join();
    }
    if (impl_->prober.joinable()) {
        impl_->prober.join();
    }
}

std::unique_ptr<Finder> NewFinder(FinderOptions opts) {
    return NewFinderOn(std::move(opts), net::UdpSocket::Open(0));
}

std::unique_ptr<Finder> NewFinderOn(FinderOptions opts, Result<net::UdpSocket> sock) {
    std::unique_ptr<Finder> f(new Finder());
    Finder::Impl& impl = *f->impl_;
    impl.opts = std::move(opts);
    if (!impl.opts.clock) {
        impl.opts.clock = RealSteadyClock();
    }
    if (!impl.opts.interfaces) {
        impl.opts.interfaces = [] { return net::Interfaces(); };
    }
    if (!sock) {
        return f;
    }
    impl.pc = std::move(sock.value());
    impl.listener = std::jthread([&impl] { impl.listen(); });
    if (impl.opts.prober) {
        impl.prober = std::jthread([&impl](std::stop_token st) { impl.probe(st); });
    }
    return f;
}

std::vector<proto::RoomInfo> Finder::Rooms() {
    std::lock_guard lk(impl_->mu);
    const SteadyTime now = impl_->opts.clock();
    const auto own = localIPs(impl_->interfaces());
    const std::set<std::string> ownSet(own.begin(), own.end());
    bool ownHeard = false;
    for (const auto& [addr, f] : impl_->rooms) {
        if (now - f.at < Fresh && ownSet.contains(hostPart(addr))) {
            ownHeard = true;
        }
    }
    std::vector<proto::RoomInfo> out;
    for (const auto& [addr, f] : impl_->rooms) {
        if (now - f.at <= Fresh && !(ownHeard && hostPart(addr) == "127.0.0.1")) {
            out.push_back(f.info);
        }
    }
    // The map's keys are the addresses, so the result is already in byte order.
    return out;
}

void Finder::Close() {
    if (impl_->pc) {
        impl_->pc->Close();
    }
}

std::uint16_t Finder::Port() const {
    return impl_->pc ? impl_->pc->Port() : 0;
}

} // namespace tunelov::client
