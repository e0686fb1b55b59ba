#pragma once

// The one module that knows the operating system's sockets. Every socket is a move-only owner of
// its descriptor. Close()/Shutdown() may be called from another thread while one thread is blocked
// reading: the read then returns an error. The descriptor itself is released only by the
// destructor, so a concurrent reader never sees a reused descriptor.

#include "base/result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::net {

struct Ipv4 {
    std::array<std::uint8_t, 4> b{};
    std::string Text() const; // dotted decimal
    bool operator==(const Ipv4&) const = default;
};

// Parses dotted decimal ("192.168.1.5").
Result<Ipv4> ParseIpv4(std::string_view text);

// A TCP connection. Game connections have TCP_NODELAY set.
class TcpConn {
public:
    TcpConn() = default;
    explicit TcpConn(int fd);
    TcpConn(TcpConn&& o) noexcept;
    TcpConn& operator=(TcpConn&& o) noexcept;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;
    ~TcpConn();

    bool Valid() const { return fd_ >= 0; }
    // The descriptor, for socket options its owner sets (the client's keep-alive timings).
    int Fd() const { return fd_; }

    // Up to n bytes; 0 at the end of the stream. After Close() it fails with
    // "use of closed network connection".
    Result<std::size_t> Read(char* buf, std::size_t n);

    // Writes all of data or fails; the whole write must finish within timeout ("i/o timeout"
    // otherwise; a timeout of zero or less waits without limit).
    Result<void> Write(std::string_view data, std::chrono::milliseconds timeout);

    // Shuts the connection down in both directions; safe from any thread, any number of times.
    void Close();

    // "address:port" of the peer and of this end; IPv6 addresses in square brackets.
    std::string RemoteAddr() const;
    std::string LocalAddr() const;

private:
    int fd_ = -1;
    std::atomic<bool> closed_{false};
    // Taken when the connection is made: after a shutdown the system may no longer tell them.
    std::string remote_;
    std::string local_;
};

// Connects to "host:port" (a host name or IPv4 address), waiting at most timeout (zero or less:
// no limit). Errors read like "dial tcp 10.0.0.1:4747: connection refused".
Result<TcpConn> Dial(std::string_view hostPort, std::chrono::milliseconds timeout);

// Keep-alive timings for a connection to a room, so that a room whose computer vanished is noticed
// without any data to send: probes after 3 s of silence, every 2 s, and the connection given up
// after DeadAfter without an answer. The classroom's Wi-Fi drops out for seconds at a time, so
// DeadAfter is well above such an outage: the first probe after the link returns is answered, or
// reset at once when the room has dropped us meanwhile. Failures only lose the early warning.
inline constexpr std::chrono::seconds DeadAfter{30};
void KeepAlive(int fd);

// A TCP listener on all IPv4 addresses.
class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&& o) noexcept;
    TcpListener& operator=(TcpListener&& o) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // port 0 lets the system choose; Port() tells which.
    static Result<TcpListener> Listen(std::uint16_t port);

    // Blocks for the next connection; fails after Close().
    Result<TcpConn> Accept();
    void Close();
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> closed_{false};
};

struct Datagram {
    std::size_t size = 0;
    Ipv4 from;
    std::uint16_t fromPort = 0;
};

// A UDP socket on all IPv4 addresses, allowed to send to broadcast addresses. An earlier send's
// port-unreachable notice never shows up as a receive error.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // port 0 lets the system choose; Port() tells which.
    static Result<UdpSocket> Open(std::uint16_t port);

    // Blocks for the next datagram (cut to n bytes). Fails after Close() with a text that
    // contains "closed".
    Result<Datagram> Receive(char* buf, std::size_t n);
    // Fails after Close() with a text that contains "closed".
    Result<void> SendTo(std::string_view data, Ipv4 to, std::uint16_t port);
    void Close();
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> closed_{false};
};

// One address of an interface: 4 bytes, or 16 for IPv6 (IPv4-mapped addresses included).
struct IfAddr {
    std::vector<std::uint8_t> ip;
    std::vector<std::uint8_t> mask; // same length as ip; empty when the system gave none
};

struct Interface {
    std::string name;
    bool up = false;
    bool broadcast = false;
    bool loopback = false;
    std::vector<IfAddr> addrs;
};

// The machine's interfaces in the order the system lists them.
Result<std::vector<Interface>> Interfaces();

} // namespace tunelov::net
