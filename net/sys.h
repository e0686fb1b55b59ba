#pragma once

// Helpers shared by the socket files of this module; not part of its public interface.

#include "base/result.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

namespace tunelov::net::sys {

// The one text every operation on a closed socket fails with; callers look for "closed" in it.
inline constexpr std::string_view ClosedText = "use of closed network connection";

// The system's description of errno value e, starting with a small letter so that it reads well
// after a colon ("connection refused").
std::string errnoText(int e);

// "prefix: <errno text>".
Error errnoError(std::string_view prefix, int e);

// "a.b.c.d:port" or "[v6]:port"; empty for other families.
std::string sockaddrText(const sockaddr* sa, socklen_t len);

// The address of the peer of fd (or of this end), as sockaddrText; empty when the system has none.
std::string addrText(int fd, bool peer);

// A socket of type (SOCK_STREAM or SOCK_DGRAM) on port of all IPv4 addresses, with the socket
// option SOL_SOCKET/option switched on before binding, and the port it got.
struct Bound {
    int fd = -1;
    std::uint16_t port = 0;
};
Result<Bound> bindAny(int type, int option, std::uint16_t port, std::string_view prefix);

// Closes fd if it is open and marks it closed.
void closeFd(int& fd);

// Owns a descriptor until it is handed over, so that every early return closes it.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() { closeFd(fd_); }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The move of a socket owner: the target releases its own descriptor and takes the source's.
inline void moveSocket(int& fd, std::uint16_t& port, std::atomic<bool>& closed, int& fromFd,
                       std::uint16_t fromPort, const std::atomic<bool>& fromClosed) {
    closeFd(fd);
    fd = std::exchange(fromFd, -1);
    port = fromPort;
    closed.store(fromClosed.load());
}

inline Error closedError() {
    return Error{std::string(ClosedText)};
}

// Sets TCP_NODELAY; game messages are small and must not wait for more bytes to fill a segment.
void setNoDelay(int fd);

} // namespace tunelov::net::sys
