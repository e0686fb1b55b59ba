#include "net/net.h"
#include "net/sys.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <unistd.h>

namespace tunelov::net {

TcpListener::TcpListener(TcpListener&& o) noexcept {
    *this = std::move(o);
}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        sys::moveSocket(fd_, port_, closed_, o.fd_, o.port_, o.closed_);
    }
    return *this;
}

TcpListener::~TcpListener() {
    sys::closeFd(fd_);
}

// SO_REUSEADDR: a restarted server must get its port back while old connections linger in
// TIME_WAIT.
Result<TcpListener> TcpListener::Listen(std::uint16_t port) {
    const std::string prefix = "listen tcp :" + std::to_string(port);
    auto bound = sys::bindAny(SOCK_STREAM, SO_REUSEADDR, port, prefix);
    if (!bound.ok()) {
        return bound.error();
    }
    sys::FdGuard guard(bound->fd);
    if (listen(bound->fd, SOMAXCONN) != 0) {
        return sys::errnoError(prefix, errno);
    }
    TcpListener l;
    l.fd_ = guard.release();
    l.port_ = bound->port;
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
