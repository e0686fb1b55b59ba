#include "net/net.h"
#include "net/sys.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <unistd.h>

namespace tunelov::net {

TcpListener::TcpListener(TcpListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), closed_(o.closed_.load()) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        sys::closeFd(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
        closed_.store(o.closed_.load());
    }
    return *this;
}

TcpListener::~TcpListener() {
    sys::closeFd(fd_);
}

Result<TcpListener> TcpListener::Listen(std::uint16_t port) {
    const std::string prefix = "listen tcp :" + std::to_string(port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return sys::errnoError(prefix, errno);
    }
    sys::FdGuard guard(fd);
    // A restarted server must get its port back while old connections linger in TIME_WAIT.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        return sys::errnoError(prefix, errno);
    }
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return sys::errnoError(prefix, errno);
    }
    TcpListener l;
    l.fd_ = guard.release();
    l.port_ = ntohs(addr.sin_port);
    return l;
}

Result<TcpConn> TcpListener::Accept() {
    for (;;) {
        if (fd_ < 0 || closed_.load()) {
            return sys::closedError();
        }
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (closed_.load()) {
                ::close(fd);
                return sys::closedError();
            }
            sys::setNoDelay(fd);
            return TcpConn(fd);
        }
        // A connection reset before it was taken is the peer's problem, not the listener's.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        const int e = errno;
        // Running out of descriptors or memory passes once connections end; a server whose
        // accept loop stopped for good would take nobody new.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (closed_.load()) {
            return sys::closedError();
        }
        return sys::errnoError("accept tcp :" + std::to_string(port_), e);
    }
}

// On Linux shutdown() of a listening socket wakes a blocked accept() with EINVAL; the
// descriptor stays open until the destructor so that no other thread sees it reused.
void TcpListener::Close() {
    closed_.store(true);
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
    }
}

} // namespace tunelov::net
