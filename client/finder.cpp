#include "client/finder.h"

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "client/client.h"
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

bool utf8(std::string_view text) {
    bool valid = true;
    for (std::size_t i = 0; i < text.size() && valid;) {
        DecodeUtf8At(text, i, &valid);
    }
    return valid;
}

// A reply a room could really have sent. A port outside 1-65535 would wrap when dialled (70283
// reaches 4747 of some other machine), and a count outside 0-MaxPlayers no room can have.
bool plausible(const proto::RoomInfo& r) {
    return r.Port >= 1 && r.Port <= 65535 && r.Players >= 0 &&
           r.Players <= static_cast<std::int64_t>(MaxPlayers) && utf8(r.Name);
}

// The system's interface list, asked again only once a second: listing it costs far more than
// the rest of a Rooms() call, which runs every frame.
std::function<Result<std::vector<net::Interface>>()> cachedInterfaces() {
    struct Cache {
        Mutex mu;
        std::optional<std::chrono::steady_clock::time_point> at GUARDED_BY(mu);
        std::vector<net::Interface> ifs GUARDED_BY(mu);
    };
    auto cache = std::make_shared<Cache>();
    return [cache]() -> Result<std::vector<net::Interface>> {
        const auto now = std::chrono::steady_clock::now();
        MutexLock lk(cache->mu);
        if (!cache->at || now - *cache->at >= ProbeEvery) {
            auto r = net::Interfaces();
            cache->ifs = r ? std::move(r.value()) : std::vector<net::Interface>{};
            cache->at = now;
        }
        return cache->ifs;
    };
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
    std::map<std::string, Found> rooms GUARDED_BY(mu); // at most MaxRooms
    // What Rooms() last answered, made from the table and the own addresses at that time. It
    // holds until the table changes (changed), the own addresses differ, or listedUntil, when
    // some entry's age crosses 4 s.
    std::vector<proto::RoomInfo> listed GUARDED_BY(mu);
    std::vector<std::string> listedOwn GUARDED_BY(mu);
    SteadyTime listedUntil GUARDED_BY(mu){};
    bool changed GUARDED_BY(mu) = true;
    std::mutex sleepMu; // only for the prober's interruptible sleep
    std::condition_variable_any wake;
    std::jthread listener;
    std::jthread prober;

    std::vector<net::Interface> interfaces() const {
        auto r = opts.interfaces();
        return r ? std::move(r.value()) : std::vector<net::Interface>{};
    }
    void listen(Finder& f);
    void probe(std::stop_token st);
    void evict(SteadyTime now) REQUIRES(mu);
    void relist(SteadyTime now, std::vector<std::string> own) REQUIRES(mu);
};

void Finder::Impl::listen(Finder& f) {
    char buf[ReplyBuffer];
    for (;;) {
        auto d = pc->Receive(buf, sizeof buf);
        if (!d) {
            return;
        }
        f.heard(std::string_view(buf, std::min(d->size, sizeof buf)), d->from);
    }
}

void Finder::heard(std::string_view datagram, net::Ipv4 from) {
    auto info = proto::DecodeRoomInfo(datagram);
    if (!info || !plausible(*info)) {
        return;
    }
    info->Name = CutText(info->Name);
    info->Addr = from.Text() + ":" + std::to_string(info->Port);
    const SteadyTime now = impl_->opts.clock();
    Impl& impl = *impl_;
    MutexLock lk(impl.mu);
    auto it = impl.rooms.find(info->Addr);
    if (it == impl.rooms.end()) {
        if (impl.rooms.size() >= MaxRooms) {
            impl.evict(now);
        }
        if (impl.rooms.size() >= MaxRooms) {
            return; // a flood of addresses waits until older entries expire
        }
        std::string addr = info->Addr;
        impl.rooms.emplace(std::move(addr), Impl::Found{std::move(*info), now});
        impl.changed = true;
        return;
    }
    // A fresh room answering again changes nothing listed; the time it is listed until only
    // moves later, and the next relisting finds that out.
    if (!(it->second.info == *info) || now - it->second.at >= Fresh) {
        impl.changed = true;
    }
    it->second = Impl::Found{std::move(*info), now};
}

void Finder::Impl::evict(SteadyTime now) {
    const auto erased =
        std::erase_if(rooms, [now](const auto& e) { return now - e.second.at > Fresh; });
    changed = changed || erased > 0;
}

// The listing rules: every entry heard at most 4 s ago, except 127.0.0.1 while a room on one of
// the own addresses was heard less than 4 s ago; sorted by address as bytes (the map's order).
void Finder::Impl::relist(SteadyTime now, std::vector<std::string> own) {
    evict(now);
    const std::set<std::string> ownSet(own.begin(), own.end());
    bool ownHeard = false;
    for (const auto& [addr, f] : rooms) {
        if (now - f.at < Fresh && ownSet.contains(hostPart(addr))) {
            ownHeard = true;
        }
    }
    listed.clear();
    listedUntil = SteadyTime::max();
    for (const auto& [addr, f] : rooms) {
        if (!(ownHeard && hostPart(addr) == "127.0.0.1")) {
            listed.push_back(f.info); // every entry left is at most 4 s old
        }
        // At 4 s an entry stops counting as an own room heard; just after, it stops being listed.
        const SteadyTime flips =
            now < f.at + Fresh ? f.at + Fresh : f.at + Fresh + SteadyTime::duration(1);
        listedUntil = std::min(listedUntil, flips);
    }
    listedOwn = std::move(own);
    changed = false;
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
        impl.opts.interfaces = cachedInterfaces();
    }
    if (!sock) {
        return f;
    }
    impl.pc = std::move(sock.value());
    Finder& finder = *f;
    impl.listener = std::jthread([&impl, &finder] { impl.listen(finder); });
    if (impl.opts.prober) {
        impl.prober = std::jthread([&impl](std::stop_token st) { impl.probe(st); });
    }
    return f;
}

std::vector<proto::RoomInfo> Finder::Rooms() {
    auto own = localIPs(impl_->interfaces());
    const SteadyTime now = impl_->opts.clock();
    Impl& impl = *impl_;
    MutexLock lk(impl.mu);
    if (impl.changed || now >= impl.listedUntil || own != impl.listedOwn) {
        impl.relist(now, std::move(own));
    }
    return impl.listed;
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
