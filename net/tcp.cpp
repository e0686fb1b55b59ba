/*
 * Carries TCP connections over plain POSIX sockets: Dial resolves a name and tries its addresses
 * through connectTo, and TcpConn then reads, writes and closes. Time limits all become one
 * absolute deadline, which waitFor and pollWait turn into poll calls. The atomic closed_ flag is
 * set by Close before it shuts the socket down, so a Read or Write woken by that reports a closed
 * connection and not a network error. The descriptor itself is released only by the destructor or
 * by move assignment.
 */
#include "net/net.h"
#include "net/sys.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace tunelov::net {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(): -1 (wait forever) without a deadline, 0 once it
// has passed, rounded up so that a wait never wakes just before the deadline.
int pollWait(bool limited, Clock::time_point deadline) {
    if (!limited) {
        return -1;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // With 0.3 ms left this gives 1, not 0, which waitFor would take as expired. The cap below
    // keeps the value within int; waking early is harmless, as waitFor loops and works out the
    // rest again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits until fd is ready for events; false when the deadline passed first.
bool waitFor(int fd, short events, bool limited, Clock::time_point deadline) {
    for (;;) {
        const int wait = pollWait(limited, deadline);
        if (wait == 0) {
            return false;
        }
        pollfd p{.fd = fd, .events = events, .revents = 0};
        const int n = poll(&p, 1, wait);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return true; // let the following call report the real error
        }
    }
}

} // namespace

// Both addresses are read once here, so they can still be reported after the connection has ended.
TcpConn::TcpConn(int fd)
    : fd_(fd), remote_(sys::addrText(fd, true)), local_(sys::addrText(fd, false)) {}

// The source keeps fd -1, so its destructor closes nothing and its Read fails as closed.
TcpConn::TcpConn(TcpConn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), closed_(o.closed_.load()), remote_(std::move(o.remote_)),
      local_(std::move(o.local_)) {}

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
    // Without this test a self-move would close the connection's own descriptor.
    if (this != &o) {
        sys::closeFd(fd_);
        fd_ = std::exchange(o.fd_, -1);
        closed_.store(o.closed_.load());
        remote_ = std::move(o.remote_);
        local_ = std::move(o.local_);
    }
    return *this;
}

TcpConn::~TcpConn() {
    sys::closeFd(fd_);
}

// Blocks until some bytes arrive and may return fewer than n. For a nonzero n, 0 means the peer
// has finished sending.
Result<std::size_t> TcpConn::Read(char* buf, std::size_t n) {
    if (fd_ < 0 || closed_.load()) {
        return sys::closedError();
    }
    for (;;) {
        const ssize_t got = recv(fd_, buf, n, 0);
        // A shutdown from Close() wakes recv with 0 or an error; either way it is not the peer's.
        if (closed_.load()) {
            return sys::closedError();
        }
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return sys::errnoError("read tcp " + remote_, errno);
        }
    }
}

// The timeout covers the whole of data, not each send, and zero or less means no limit. After an
// error, part of data may already have gone out.
Result<void> TcpConn::Write(std::string_view data, std::chrono::milliseconds timeout) {
    const bool limited = timeout.count() > 0;
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        if (fd_ < 0 || closed_.load()) {
            return sys::closedError();
        }
        // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that
        // would end the process. MSG_DONTWAIT makes only this call non-blocking, so a full send
        // buffer is waited out in poll, where the deadline applies.
        const ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int e = errno;
            return closed_.load() ? sys::closedError() : sys::errnoError("write tcp " + remote_, e);
        }
        if (!waitFor(fd_, POLLOUT, limited, deadline)) {
            return Error{"write tcp " + remote_ + ": i/o timeout"};
        }
    }
    return Ok();
}

// Shuts down without closing, because another thread may still be inside recv or poll on this
// descriptor and its number must not be reused under it. The flag goes first so that the woken
// thread sees it.
void TcpConn::Close() {
    closed_.store(true);
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
    }
}

std::string TcpConn::RemoteAddr() const {
    return remote_;
}
std::string TcpConn::LocalAddr() const {
    return local_;
}

namespace {

// One connection attempt to one resolved address, bounded by the deadline.
Result<TcpConn> connectTo(const addrinfo& ai, bool limited, Clock::time_point deadline) {
    const std::string target = sys::sockaddrText(ai.ai_addr, ai.ai_addrlen);
    const std::string prefix = "dial tcp " + target;
    // Non-blocking so that connect returns at once and the wait can be bounded by the deadline.
    const int fd = socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return sys::errnoError(prefix, errno);
    }
    sys::FdGuard guard(fd);
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            return sys::errnoError(prefix, errno);
        }
        if (!waitFor(fd, POLLOUT, limited, deadline)) {
            return Error{prefix + ": i/o timeout"};
        }
        // Being writable only says the attempt is over; SO_ERROR tells whether it succeeded (0) or
        // why it failed.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
        if (err != 0) {
            return sys::errnoError(prefix, err);
        }
    }
    // Back to blocking mode, since Read relies on recv waiting and would otherwise fail with
    // EAGAIN.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    sys::setNoDelay(fd);
    return TcpConn(guard.release());
}

} // namespace

Result<TcpConn> Dial(std::string_view hostPort, std::chrono::milliseconds timeout) {
    const bool limited = timeout.count() > 0;
    // One deadline is shared by all addresses tried, and time spent in the lookup counts against
    // it.
    const auto deadline = Clock::now() + timeout;
    // The last colon separates the port: "host:80" gives "host" and "80".
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
        return Error{"dial tcp " + std::string(hostPort) + ": missing port in address"};
    }
    std::string host(hostPort.substr(0, colon));
    const std::string port(hostPort.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An empty host, as in ":80", is passed as null, which getaddrinfo resolves to the loopback
    // address without AI_PASSIVE.
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the real reason is in errno; other codes have their own text.
        const std::string why = rc == EAI_SYSTEM ? sys::errnoText(errno) : gai_strerror(rc);
        return Error{"dial tcp: lookup " + std::string(hostPort) + ": " + why};
    }
    Result<TcpConn> last = Error{"dial tcp " + std::string(hostPort) + ": no address"};
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // The first address that connects wins; if none does, the caller gets the error of the
        // last one tried.
        last = connectTo(*ai, limited, deadline);
        if (last.ok()) {
            break;
        }
    }
    freeaddrinfo(found);
    return last;
}

// Probing starts after 3 s of silence and repeats every 2 s. Results are ignored, so a refused
// option just leaves the system's setting in place.
void KeepAlive(int fd) {
    const int on = 1;
    const int idle = 3;
    const int interval = 2;
    const int probes = 3;
    const auto userTimeoutMs = static_cast<unsigned int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(DeadAfter).count());
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // Also bounds how long sent data may stay unacknowledged, and overrides the probe count.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

} // namespace tunelov::net
