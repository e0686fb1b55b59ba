#include "client/dial.h"

#include <charconv>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/tcp.h>
#endif

namespace tunelov::client {

namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::ip::tcp::socket;
using Found = asio::ip::tcp::resolver::results_type;

struct Target {
    std::string host;
    std::string port;
};

// "host:port" split, the port a number 1-65535; the host may be in square brackets.
Result<Target> split(std::string_view hostPort) {
    const std::string whole(hostPort);
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
        return Error{"dial tcp " + whole + ": missing port in address"};
    }
    Target t{std::string(hostPort.substr(0, colon)), std::string(hostPort.substr(colon + 1))};
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    if (t.port.empty() || ec != std::errc{} || end != t.port.data() + t.port.size() || port == 0 ||
        port > 65535) {
        return Error{"dial tcp " + whole + ": invalid port"};
    }
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
        t.host = t.host.substr(1, t.host.size() - 2);
    }
    return t;
}

// Keep-alive probes after 3 s of silence, every 2 s. Failures only lose the early warning.
void probeSoon(asio::ip::tcp::socket& s) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    using asio::detail::socket_option::integer;
    asio::error_code ec;
    s.set_option(integer<IPPROTO_TCP, TCP_KEEPIDLE>(3), ec);
    s.set_option(integer<IPPROTO_TCP, TCP_KEEPINTVL>(2), ec);
    s.set_option(integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ec);
#elif defined(_WIN32)
    // No per-socket probe count here: Windows sends ten probes, which gives up after 23 s.
    tcp_keepalive vals{1, 3000, 2000};
    DWORD got = 0;
    (void)WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &got,
                   nullptr, nullptr);
#else
    (void)s;
#endif
}

// Also bounds how long sent data may stay unacknowledged, and overrides the probe count.
void giveUpAfter(asio::ip::tcp::socket& s, std::chrono::milliseconds after) {
#ifdef TCP_USER_TIMEOUT
    asio::error_code ec;
    s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(
                     static_cast<int>(after.count())),
                 ec);
#else
    (void)s;
    (void)after;
#endif
}

// Closes s at by (if any), which ends a pending attempt on every system, unless the timer is
// cancelled first; late says that it fired.
void closeAt(asio::steady_timer& timer, asio::ip::tcp::socket& s,
             const std::optional<Clock::time_point>& by, bool& late) {
    if (!by) {
        return;
    }
    timer.expires_at(*by);
    timer.async_wait([&s, &late](const asio::error_code& ec) {
        if (!ec) {
            late = true;
            asio::error_code ignored;
            s.close(ignored);
        }
    });
}

// One connection attempt, bounded by the deadline: the timer closes the socket when it fires,
// which ends the attempt on every system.
asio::error_code connectTo(asio::io_context& io, asio::ip::tcp::socket& s,
                           const asio::ip::tcp::endpoint& to, std::optional<Clock::time_point> by) {
    asio::error_code result = asio::error::would_block;
    bool late = false;
    asio::steady_timer timer(io);
    s.async_connect(to, [&](const asio::error_code& ec) {
        result = ec;
        timer.cancel();
    });
    closeAt(timer, s, by, late);
    io.restart();
    io.run();
    return late ? asio::error::timed_out : result;
}

// Each address found in turn, until one takes the connection; the last failure otherwise.
Result<Socket> connectAny(asio::io_context& io, const Found& found, std::string_view hostPort,
                          std::optional<Clock::time_point> by) {
    Result<Socket> last = Error{"dial tcp " + std::string(hostPort) + ": no address"};
    for (const auto& entry : found) {
        const std::string prefix = "dial tcp " + EndpointText(entry.endpoint()) + ": ";
        asio::ip::tcp::socket s(io);
        asio::error_code ec = connectTo(io, s, entry.endpoint(), by);
        if (ec == asio::error::timed_out) {
            return Error{prefix + "i/o timeout"};
        }
        if (!ec) {
            s.set_option(asio::ip::tcp::no_delay(true), ec);
            return Result<Socket>(std::move(s));
        }
        last = Error{prefix + Reason(ec)};
    }
    return last;
}

} // namespace

Result<asio::ip::tcp::socket> DialTcp(asio::io_context& io, std::string_view hostPort,
                                      std::chrono::milliseconds timeout) {
    const std::optional<Clock::time_point> by =
        timeout.count() > 0 ? std::optional(Clock::now() + timeout) : std::nullopt;
    auto target = split(hostPort);
    if (!target) {
        return target.error();
    }
    asio::ip::tcp::resolver resolver(io);
    asio::error_code ec;
    const auto found = resolver.resolve(asio::ip::tcp::v4(), target->host, target->port,
                                        asio::ip::resolver_base::numeric_service, ec);
    if (ec) {
        return Error{"dial tcp: lookup " + std::string(hostPort) + ": " + Reason(ec)};
    }
    return connectAny(io, found, hostPort, by);
}

bool Answers(std::string_view hostPort, std::chrono::milliseconds timeout) {
    asio::io_context io(1);
    auto s = DialTcp(io, hostPort, timeout);
    if (!s) {
        return false;
    }
    asio::error_code ignored;
    s->close(ignored);
    return true;
}

namespace {

// The first IPv4 address of "host:port", or nothing.
std::optional<asio::ip::tcp::endpoint> endpointOf(asio::ip::tcp::resolver& resolver,
                                                  std::string_view hostPort) {
    auto target = split(hostPort);
    if (!target) {
        return std::nullopt;
    }
    asio::error_code ec;
    const auto found = resolver.resolve(asio::ip::tcp::v4(), target->host, target->port,
                                        asio::ip::resolver_base::numeric_service, ec);
    if (ec || found.empty()) {
        return std::nullopt;
    }
    return found.begin()->endpoint();
}

} // namespace

namespace {

// Connection attempts side by side, all ended by one timer.
struct Looker {
    asio::io_context io{1};
    asio::steady_timer timer{io};
    std::vector<std::unique_ptr<Socket>> socks;
    std::vector<Reach> out;
    std::size_t pending = 0;

    void attempt(std::size_t i, const asio::ip::tcp::endpoint& to) {
        socks.push_back(std::make_unique<Socket>(io));
        ++pending;
        socks.back()->async_connect(to, [this, i](const asio::error_code& ec) {
            if (!ec) {
                out[i] = Reach::Accepts;
            } else if (ec == asio::error::connection_refused) {
                out[i] = Reach::Refuses;
            }
            if (--pending == 0) {
                timer.cancel();
            }
        });
    }

    void run(std::chrono::milliseconds timeout) {
        timer.expires_after(timeout);
        // Fires at the time-out, or at once when cancelled because every attempt is answered.
        timer.async_wait([this](const asio::error_code&) {
            for (auto& s : socks) {
                asio::error_code ignored;
                s->close(ignored); // ends the attempts still waiting, and the connections made
            }
        });
        io.run();
    }
};

} // namespace

std::vector<Reach> Look(const std::vector<std::string>& hostPorts,
                        std::chrono::milliseconds timeout) {
    Looker look;
    look.out.assign(hostPorts.size(), Reach::Silent);
    asio::ip::tcp::resolver resolver(look.io);
    std::vector<std::optional<asio::ip::tcp::endpoint>> to;
    for (const std::string& hp : hostPorts) {
        to.push_back(endpointOf(resolver, hp)); // first, so every attempt gets the whole time
    }
    for (std::size_t i = 0; i < to.size(); ++i) {
        if (to[i]) {
            look.attempt(i, *to[i]);
        }
    }
    if (look.pending > 0) {
        look.run(timeout);
    }
    return look.out;
}

void KeepAlive(asio::ip::tcp::socket& s) {
    asio::error_code ec;
    s.set_option(asio::socket_base::keep_alive(true), ec);
    probeSoon(s);
    giveUpAfter(s, DeadAfter);
}

} // namespace tunelov::client
