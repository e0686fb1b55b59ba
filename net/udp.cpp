#include "net/net.h"
#include "net/sys.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <unistd.h>

namespace tunelov::net {

UdpSocket::UdpSocket(UdpSocket&& o) noexcept {
    *this = std::move(o);
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        sys::moveSocket(fd_, port_, closed_, o.fd_, o.port_, o.closed_);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    sys::closeFd(fd_);
}

// IP_RECVERR stays off: an unconnected Linux UDP socket then never reports the ICMP
// port-unreachable that a probe to a silent port brings back.
Result<UdpSocket> UdpSocket::Open(std::uint16_t port) {
    auto bound =
        sys::bindAny(SOCK_DGRAM, SO_BROADCAST, port, "listen udp :" + std::to_string(port));
    if (!bound.ok()) {
        return bound.error();
    }
    UdpSocket s;
    s.fd_ = bound->fd;
    s.port_ = bound->port;
    return s;
}

Result<Datagram> UdpSocket::Receive(char* buf, std::size_t n) {
    for (;;) {
        if (fd_ < 0 || closed_.load()) {
            return sys::closedError();
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC is left out: recvfrom then reports the bytes copied, the datagram cut to n.
        const ssize_t got = recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // shutdown() from Close() wakes recvfrom with 0 bytes; it is not a datagram.
        if (closed_.load()) {
            return sys::closedError();
        }
        if (got >= 0) {
            Datagram d;
            d.size = static_cast<std::size_t>(got);
            std::memcpy(d.from.b.data(), &from.sin_addr, 4);
            d.fromPort = ntohs(from.sin_port);
            return d;
        }
        // A stray port-unreachable may still arrive as ECONNREFUSED on some kernels.
        if (errno == EINTR || errno == ECONNREFUSED || errno == EAGAIN) {
            continue;
        }
        return sys::errnoError("read udp :" + std::to_string(port_), errno);
    }
}

Result<void> UdpSocket::SendTo(std::string_view data, Ipv4 to, std::uint16_t port) {
    const std::string prefix = "write udp " + to.Text() + ":" + std::to_string(port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, to.b.data(), 4);
    addr.sin_port = htons(port);
    for (;;) {
        if (fd_ < 0 || closed_.load()) {
            return sys::closedError();
        }
        const ssize_t sent = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (sent >= 0) {
            return Ok();
        }
        const int e = errno;
        if (closed_.load()) {
            return sys::closedError();
        }
        if (e == EINTR || e == ECONNREFUSED) {
            continue;
        }
        return sys::errnoError(prefix, e);
    }
}

void UdpSocket::Close() {
    closed_.store(true);
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
    }
}

} // namespace tunelov::net
