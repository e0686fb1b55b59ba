#include "client/finder.h"

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "client/client.h"
#include "net/quiet_udp.h"
#include "proto/msg.h"

#include <asio.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace tunelov::client {

namespace {

constexpr std::size_t ReplyBuffer = 1024;
constexpr std::chrono::seconds ProbeEvery{1};
constexpr std::chrono::seconds Fresh{4};

using Ipv4 = asio::ip::address_v4;

// The IPv4 address in ip, in 4-byte or IPv4-mapped 16-byte form.
std::optional<Ipv4> ipv4Of(const std::vector<std::uint8_t>& ip) {
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Ipv4::bytes_type out{};
    if (ip.size() == 4) {
        std::copy(ip.begin(), ip.end(), out.begin());
        return Ipv4(out);
    }
    if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, mappedPrefix)) {
        std::copy(ip.begin() + 12, ip.end(), out.begin());
        return Ipv4(out);
    }
    return std::nullopt;
}

// Receive errors after which the socket still works: a datagram longer than the buffer (Windows
// reports the cut), a port-unreachable notice that got through, an interrupted call.
bool passing(const asio::error_code& ec) {
    return ec == asio::error::message_size || ec == asio::error::connection_refused ||
           ec == asio::error::connection_reset || ec == asio::error::would_block ||
           ec == asio::error::interrupted;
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

// The address and its mask with every host bit set; nothing for an address that is not IPv4.
std::optional<Ipv4> directedBroadcast(const net::IfAddr& a) {
    const auto ip = ipv4Of(a.ip);
    if (!ip || (a.mask.size() != 4 && a.mask.size() != 16)) {
        return std::nullopt;
    }
    const std::size_t m0 = a.mask.size() - 4; // a 16-byte mask gives its last 4 bytes
    Ipv4::bytes_type b = ip->to_bytes();
    for (std::size_t k = 0; k < 4; ++k) {
        b[k] = static_cast<std::uint8_t>(b[k] | ~a.mask[m0 + k]);
    }
    return Ipv4(b);
}

} // namespace

std::vector<Ipv4> broadcastAddrs(const std::vector<net::Interface>& ifs) {
    std::vector<Ipv4> out = {Ipv4::broadcast(), Ipv4::loopback()};
    for (const net::Interface& i : ifs) {
        if (!i.up || !i.broadcast) {
            continue;
        }
        for (const net::IfAddr& a : i.addrs) {
            if (const auto b = directedBroadcast(a)) {
                out.push_back(*b);
            }
        }
    }
    return out;
}

std::vector<std::string> localIPs(const std::vector<net::Interface>& ifs) {
    std::vector<std::string> out;
    for (const net::Interface& i : ifs) {
        for (const net::IfAddr& a : i.addrs) {
            if (const auto ip = ipv4Of(a.ip)) {
                out.push_back(ip->to_string());
            }
        }
    }
    return out;
}

// The finder's socket, its loop thread and the rooms heard. The loop inserts under mu, Rooms
// reads under mu on the window's thread; the socket, the buffer and the timer are the loop's own.
struct Finder::Impl {
    struct Found {
        proto::RoomInfo info;
        SteadyTime at;
    };

    FinderOptions opts;
    asio::io_context io{1};
    asio::ip::udp::socket sock{io};
    asio::steady_timer probeTimer{io};
    std::uint16_t port = 0; // fixed before the loop starts; 0 when the socket did not open
    std::array<char, ReplyBuffer> reply{};
    asio::ip::udp::endpoint from;
    Mutex mu;
    std::map<std::string, Found> rooms GUARDED_BY(mu); // at most MaxRooms
    // What Rooms() last answered, made from the table and the own addresses at that time. It
    // holds until the table changes (changed), the own addresses differ, or listedUntil, when
    // some entry's age crosses 4 s.
    std::vector<proto::RoomInfo> listed GUARDED_BY(mu);
    std::vector<std::string> listedOwn GUARDED_BY(mu);
    SteadyTime listedUntil GUARDED_BY(mu){};
    bool changed GUARDED_BY(mu) = true;
    // Set by Close at once: the socket closes on the loop thread, and a reply already taken in
    // by then is not listed.
    bool closed GUARDED_BY(mu) = false;
    std::thread loop;

    std::vector<net::Interface> interfaces() const {
        auto r = opts.interfaces();
        return r ? std::move(r.value()) : std::vector<net::Interface>{};
    }
    Result<void> open(std::uint16_t at);
    asio::error_code bindTo(std::uint16_t at);
    // On the loop thread: the next datagram, a round of probes, the end.
    void receive(Finder& f);
    void probe();
    void closeNow();
    // A plausible reply, heard at now.
    void note(proto::RoomInfo info, SteadyTime now) REQUIRES(mu);
    void add(proto::RoomInfo info, SteadyTime now) REQUIRES(mu);
    void evict(SteadyTime now) REQUIRES(mu);
    void relist(SteadyTime now, std::vector<std::string> own) REQUIRES(mu);
    bool heardOwn(SteadyTime now, const std::vector<std::string>& own) const REQUIRES(mu);
};

Result<void> Finder::Impl::open(std::uint16_t at) {
    if (const asio::error_code ec = bindTo(at)) {
        asio::error_code ignored;
        sock.close(ignored);
        port = 0;
        return Error{ec.message()};
    }
    net::IgnorePortUnreachable(sock);
    return Ok();
}

asio::error_code Finder::Impl::bindTo(std::uint16_t at) {
    asio::error_code ec;
    sock.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        sock.set_option(asio::socket_base::broadcast(true), ec);
    }
    if (!ec) {
        sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), at), ec);
    }
    if (!ec) {
        port = sock.local_endpoint(ec).port();
    }
    return ec;
}

void Finder::Impl::receive(Finder& f) {
    sock.async_receive_from(
        asio::buffer(reply), from, [this, &f](const asio::error_code& ec, std::size_t n) {
            if (ec && !passing(ec)) {
                return; // closed, or a socket that no longer works
            }
            if (n > 0 && from.address().is_v4()) {
                f.heard(std::string_view(reply.data(), std::min(n, reply.size())),
                        from.address().to_v4());
            }
            receive(f);
        });
}

void Finder::Impl::probe() {
    for (const Ipv4& to : broadcastAddrs(interfaces())) {
        asio::error_code ignored; // a network that is down only loses this probe
        sock.send_to(asio::buffer(proto::ProbeMagic), asio::ip::udp::endpoint(to, opts.probePort),
                     0, ignored);
    }
    probeTimer.expires_after(ProbeEvery);
    probeTimer.async_wait([this](const asio::error_code& ec) {
        if (!ec && sock.is_open()) {
            probe();
        }
    });
}

void Finder::Impl::closeNow() {
    asio::error_code ignored;
    sock.close(ignored);
    probeTimer.cancel();
}

void Finder::heard(std::string_view datagram, const asio::ip::address_v4& from) {
    auto info = proto::DecodeRoomInfo(datagram);
    if (!info || !plausible(*info)) {
        return;
    }
    info->Name = CutText(info->Name);
    info->Addr = from.to_string() + ":" + std::to_string(info->Port);
    const SteadyTime now = impl_->opts.clock();
    Impl& impl = *impl_;
    MutexLock lk(impl.mu);
    if (!impl.closed) {
        impl.note(std::move(*info), now);
    }
}

void Finder::Impl::note(proto::RoomInfo info, SteadyTime now) {
    auto it = rooms.find(info.Addr);
    if (it == rooms.end()) {
        add(std::move(info), now);
        return;
    }
    // A fresh room answering again changes nothing listed; the time it is listed until only
    // moves later, and the next relisting finds that out.
    if (!(it->second.info == info) || now - it->second.at >= Fresh) {
        changed = true;
    }
    it->second = Found{std::move(info), now};
}

void Finder::Impl::add(proto::RoomInfo info, SteadyTime now) {
    if (rooms.size() >= MaxRooms) {
        evict(now);
    }
    if (rooms.size() >= MaxRooms) {
        return; // a flood of addresses waits until older entries expire
    }
    std::string addr = info.Addr;
    rooms.emplace(std::move(addr), Found{std::move(info), now});
    changed = true;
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
    const bool ownHeard = heardOwn(now, own);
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

bool Finder::Impl::heardOwn(SteadyTime now, const std::vector<std::string>& own) const {
    const std::set<std::string> ownSet(own.begin(), own.end());
    return std::any_of(rooms.begin(), rooms.end(), [&](const auto& e) {
        return now - e.second.at < Fresh && ownSet.contains(hostPart(e.first));
    });
}

Finder::Finder() : impl_(std::make_unique<Impl>()) {}

Finder::~Finder() {
    Close();
    if (impl_->loop.joinable()) {
        impl_->loop.join();
    }
}

std::unique_ptr<Finder> NewFinder(FinderOptions opts) {
    return NewFinderOn(std::move(opts), std::uint16_t{0});
}

std::unique_ptr<Finder> NewFinderOn(FinderOptions opts, Result<std::uint16_t> port) {
    std::unique_ptr<Finder> f(new Finder());
    Finder::Impl& impl = *f->impl_;
    impl.opts = std::move(opts);
    if (!impl.opts.clock) {
        impl.opts.clock = RealSteadyClock();
    }
    if (!impl.opts.interfaces) {
        impl.opts.interfaces = cachedInterfaces();
    }
    if (!port || !impl.open(*port)) {
        return f; // finds nothing
    }
    impl.receive(*f);
    if (impl.opts.prober) {
        asio::post(impl.io, [&impl] { impl.probe(); });
    }
    impl.loop = std::thread([&impl] { impl.io.run(); });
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
    {
        MutexLock lk(impl_->mu);
        impl_->closed = true;
    }
    asio::post(impl_->io, [&impl = *impl_] { impl.closeNow(); });
}

std::uint16_t Finder::Port() const {
    return impl_->port;
}

} // namespace tunelov::client
