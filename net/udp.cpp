#include "net/net.h"
#include "net/sys.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <unistd.h>

namespace tunelov::net {

UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), closed_(o.closed_.load()) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        sys::closeFd(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
        closed_.store(o.closed_.load());
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    sys::closeFd(fd_);
}

// IP_RECVERR stays off: an unconnected Linux UDP socket then never reports the ICMP
// port-unreachable that a probe to a silent port brings back.
Result<UdpSocket> UdpSocket::Open(std::uint16_t port) {
    const std::string prefix = "listen udp :" + std::to_string(port);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return sys::errnoError(prefix, errno);
    }
    sys::FdGuard guard(fd);
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        return sys::errnoError(prefix, errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return sys::errnoError(prefix, errno);
    }
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return sys::errnoError(prefix, errno);
    }
    UdpSocket s;
    s.fd_ = guard.release();
    s.port_ = ntohs(addr.sin_port);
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
