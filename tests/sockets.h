#pragma once

// Blocking sockets for tests and benchmarks, on Asio: a test thread reads, writes, accepts and
// receives as with plain sockets, and Close() from any other thread wakes whatever is waiting
// (on Linux and Windows alike), because every operation really runs on one shared io thread
// that the calls hand their work to and then wait for. A dial or write that outlives its time-out
// fails with "i/o timeout"; anything after Close() fails with "use of closed network
// connection". The io thread lives until the program ends.

#include "base/result.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tunelov::testing {

inline constexpr std::string_view ClosedText = "use of closed network connection";

// The one io thread of every test socket.
inline asio::io_context& TestIo() {
    struct Loop {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread{[this] { io.run(); }};
        ~Loop() {
            work.reset();
            io.stop();
            thread.join();
        }
    };
    static Loop loop;
    return loop.io;
}

// Runs f on the io thread with a promise to fulfil from there (at once or from a completion)
// and waits at most timeout (zero: no limit) for it; nothing when the time ran out.
template <class T, class F> std::optional<T> OnIo(F f, std::chrono::milliseconds timeout = {}) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::post(TestIo(), [f = std::move(f), done]() mutable { f(done); });
    if (timeout.count() > 0 && result.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

inline std::string Why(const asio::error_code& ec, bool closed) {
    return closed ? std::string(ClosedText) : ec.message();
}

template <class Socket> struct Shared {
    explicit Shared(Socket s) : sock(std::move(s)) {}
    Socket sock;
    std::atomic<bool> closed{false};
};

class TcpConn {
public:
    using Ptr = std::shared_ptr<Shared<asio::ip::tcp::socket>>;
    TcpConn() = default;
    explicit TcpConn(asio::ip::tcp::socket s)
        : s_(std::make_shared<Ptr::element_type>(std::move(s))) {
        asio::error_code ec;
        const auto r = s_->sock.remote_endpoint(ec);
        remote_ = r.address().to_string() + ":" + std::to_string(r.port());
        const auto l = s_->sock.local_endpoint(ec);
        local_ = l.address().to_string() + ":" + std::to_string(l.port());
        s_->sock.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    TcpConn(TcpConn&&) noexcept = default;
    TcpConn& operator=(TcpConn&& o) noexcept {
        Close();
        s_ = std::move(o.s_);
        remote_ = std::move(o.remote_);
        local_ = std::move(o.local_);
        return *this;
    }
    ~TcpConn() { Close(); }

    bool Valid() const { return s_ != nullptr; }
    std::string RemoteAddr() const { return remote_; }
    std::string LocalAddr() const { return local_; }

    // Up to n bytes; 0 at the end of the stream.
    Result<std::size_t> Read(char* buf, std::size_t n) {
        if (!s_ || s_->closed) {
            return Error{std::string(ClosedText)};
        }
        const auto r = *OnIo<std::pair<asio::error_code, std::size_t>>([s = s_, buf, n](auto done) {
            s->sock.async_read_some(asio::buffer(buf, n), [done](auto ec, std::size_t got) {
                done->set_value({ec, got});
            });
        });
        if (r.first == asio::error::eof) {
            return std::size_t{0};
        }
        if (r.first) {
            return Error{Why(r.first, s_->closed)};
        }
        return r.second;
    }

    Result<void> Write(std::string_view data, std::chrono::milliseconds timeout) {
        if (!s_ || s_->closed) {
            return Error{std::string(ClosedText)};
        }
        auto copy = std::make_shared<std::string>(data);
        const auto r = OnIo<asio::error_code>(
            [s = s_, copy](auto done) {
                asio::async_write(s->sock, asio::buffer(*copy),
                                  [done, copy](auto ec, std::size_t) { done->set_value(ec); });
            },
            timeout);
        if (!r) {
            return Error{"write tcp " + remote_ + ": i/o timeout"};
        }
        if (*r) {
            return Error{Why(*r, s_->closed)};
        }
        return Ok();
    }

    // Shuts the connection down and closes it; any thread, any number of times.
    void Close() {
        if (s_ && !s_->closed.exchange(true)) {
            asio::post(TestIo(), [s = s_] {
                asio::error_code ignored;
                s->sock.shutdown(asio::socket_base::shutdown_both, ignored);
                s->sock.close(ignored);
            });
        }
    }

private:
    Ptr s_;
    std::string remote_;
    std::string local_;
};

// Connects to "a.b.c.d:port".
inline Result<TcpConn> Dial(std::string_view hostPort, std::chrono::milliseconds timeout) {
    const std::size_t colon = hostPort.rfind(':');
    asio::error_code ec;
    const auto ip = asio::ip::make_address_v4(std::string(hostPort.substr(0, colon)), ec);
    if (colon == std::string_view::npos || ec) {
        return Error{"dial tcp " + std::string(hostPort) + ": bad address"};
    }
    const asio::ip::tcp::endpoint to(
        ip, static_cast<std::uint16_t>(std::stoi(std::string(hostPort.substr(colon + 1)))));
    auto sock = std::make_shared<asio::ip::tcp::socket>(TestIo());
    const auto r = OnIo<asio::error_code>(
        [sock, to](auto done) { sock->async_connect(to, [done](auto e) { done->set_value(e); }); },
        timeout);
    if (!r || *r) {
        asio::post(TestIo(), [sock] {
            asio::error_code ignored;
            sock->close(ignored);
        });
        return Error{"dial tcp " + std::string(hostPort) + ": " +
                     (r ? r->message() : "i/o timeout")};
    }
    return *OnIo<TcpConn>([sock](auto done) { done->set_value(TcpConn(std::move(*sock))); });
}

// What the listener and the datagram socket share: the socket lives on the test thread, is closed
// there once (which wakes a waiting call on every system), and remembers its port.
template <class Socket> class OwnedSocket {
public:
    using Ptr = std::shared_ptr<Shared<Socket>>;
    OwnedSocket() = default;
    OwnedSocket(OwnedSocket&&) noexcept = default;
    OwnedSocket& operator=(OwnedSocket&& o) noexcept {
        Close();
        s_ = std::move(o.s_);
        port_ = o.port_;
        return *this;
    }
    ~OwnedSocket() { Close(); }

    void Close() {
        if (s_ && !s_->closed.exchange(true)) {
            asio::post(TestIo(), [s = s_] {
                asio::error_code ignored;
                s->sock.close(ignored);
            });
        }
    }
    std::uint16_t Port() const { return port_; }

protected:
    Ptr s_;
    std::uint16_t port_ = 0;
};

class TcpListener : public OwnedSocket<asio::ip::tcp::acceptor> {
public:
    // On all IPv4 addresses; port 0 lets the system choose.
    static Result<TcpListener> Listen(std::uint16_t port) {
        asio::ip::tcp::acceptor a(TestIo());
        const asio::ip::tcp::endpoint at(asio::ip::tcp::v4(), port);
        asio::error_code ec;
        a.open(at.protocol(), ec);
        if (!ec) {
            a.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            a.bind(at, ec);
        }
        if (!ec) {
            a.listen(asio::socket_base::max_listen_connections, ec);
        }
        TcpListener l;
        l.port_ = ec ? 0 : a.local_endpoint(ec).port();
        if (ec) {
            return Error{"listen tcp :" + std::to_string(port) + ": " + ec.message()};
        }
        l.s_ = std::make_shared<Ptr::element_type>(std::move(a));
        return l;
    }

    Result<TcpConn> Accept() {
        if (!s_ || s_->closed) {
            return Error{std::string(ClosedText)};
        }
        auto r = *OnIo<std::pair<asio::error_code, std::shared_ptr<TcpConn>>>([s = s_](auto done) {
            s->sock.async_accept([done](auto ec, asio::ip::tcp::socket c) {
                done->set_value({ec, ec ? nullptr : std::make_shared<TcpConn>(std::move(c))});
            });
        });
        if (r.first) {
            return Error{Why(r.first, s_->closed)};
        }
        return std::move(*r.second);
    }
};

struct Datagram {
    std::size_t size = 0;
    asio::ip::address_v4 from;
    std::uint16_t fromPort = 0;
};

class UdpSocket : public OwnedSocket<asio::ip::udp::socket> {
public:
    // On all IPv4 addresses, allowed to send to broadcast addresses; port 0: any.
    static Result<UdpSocket> Open(std::uint16_t port) {
        asio::ip::udp::socket u(TestIo());
        asio::error_code ec;
        u.open(asio::ip::udp::v4(), ec);
        if (!ec) {
            u.set_option(asio::socket_base::broadcast(true), ec);
        }
        if (!ec) {
            u.bind({asio::ip::udp::v4(), port}, ec);
        }
        UdpSocket s;
        s.port_ = ec ? 0 : u.local_endpoint(ec).port();
        if (ec) {
            return Error{"listen udp :" + std::to_string(port) + ": " + ec.message()};
        }
        s.s_ = std::make_shared<Ptr::element_type>(std::move(u));
        return s;
    }

    // The next datagram, cut to n bytes.
    Result<Datagram> Receive(char* buf, std::size_t n) {
        if (!s_ || s_->closed) {
            return Error{std::string(ClosedText)};
        }
        auto from = std::make_shared<asio::ip::udp::endpoint>();
        const auto r =
            *OnIo<std::pair<asio::error_code, std::size_t>>([s = s_, buf, n, from](auto done) {
                s->sock.async_receive_from(asio::buffer(buf, n), *from,
                                           [done, from](auto ec, std::size_t got) {
                                               done->set_value({ec, got});
                                           });
            });
        if (r.first && r.first != asio::error::message_size) {
            return Error{Why(r.first, s_->closed)};
        }
        return Datagram{r.second, from->address().to_v4(), from->port()};
    }

    Result<void> SendTo(std::string_view data, const asio::ip::address_v4& to, std::uint16_t port) {
        if (!s_ || s_->closed) {
            return Error{std::string(ClosedText)};
        }
        const auto ec =
            *OnIo<asio::error_code>([s = s_, copy = std::string(data), to, port](auto done) {
                asio::error_code e;
                s->sock.send_to(asio::buffer(copy), asio::ip::udp::endpoint(to, port), 0, e);
                done->set_value(e);
            });
        if (ec) {
            return Error{Why(ec, s_->closed)};
        }
        return Ok();
    }
};

// A loopback port where nothing listens: one the system just gave out and took back, so a dial
// there is refused at once. 0 when no port could be had.
inline std::uint16_t UnusedPort() {
    auto l = TcpListener::Listen(0);
    return l ? l->Port() : 0;
}

} // namespace tunelov::testing
