// The loop's life: Listen and Stop, accepting (with the connection cap and the refusal of one
// connection when descriptors run out), the discovery responder and the tick timer.

#include "server/loop.h"

#include "base/os.h"
#include "net/endpoint.h"
#include "net/quiet_udp.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <exception>
#include <future>
#include <new>

#ifdef __linux__
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tunelov::server {

namespace {

// The spare descriptor exists where the system has descriptors to spare (Linux); elsewhere -1.
int openSpare() {
#ifdef __linux__
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#else
    return -1;
#endif
}

void closeSpare(int& fd) {
#ifdef __linux__
    if (fd >= 0) {
        ::close(fd);
    }
#endif
    fd = -1;
}

bool outOfDescriptors(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

} // namespace

Server::Impl::Impl(Server& s, Options o)
    : self(s), opts(std::move(o)), clock(opts.clock ? opts.clock : RealSteadyClock()),
      logs(&s.Log) {}

Result<void> Server::Impl::Listen() {
    if (loop) {
        return Error{"server is already listening"};
    }
    auto l = std::make_unique<Loop>(*this);
    const auto game = l->listen(opts.gamePort);
    if (!game.ok()) {
        return game.error();
    }
    gamePort = game.value();
    logs.Start();
    if (const auto p = l->openProbes(opts.probePort); p.ok()) {
        probePort = p.value();
    } else {
        log("Hledání místností nepůjde (" + p.error().text + "), hráči musí napsat adresu ručně.");
    }
    startLoop(std::move(l));
    return Ok();
}

// From here on the loop's thread is the room's.
void Server::Impl::startLoop(std::unique_ptr<Loop> l) {
    loop = std::move(l);
    {
        OnRoomThread on(*this);
        loop->begin();
    }
    looping = true;
    loopThread = std::thread([this] {
        loopId = std::this_thread::get_id();
        // Named, so that top -H and the benchmarks can tell the room's loop from other threads.
        NameThisThread("tunelov-loop");
        loop->run();
    });
}

void Server::Impl::Stop() {
    if (loop) {
        asio::post(loop->io, [this] {
            OnRoomThread on(*this);
            loop->shutdown();
        });
        if (loopThread.joinable()) {
            loopThread.join();
        }
        looping = false;
        loopId = std::thread::id();
        loop.reset();
    }
    logs.Stop();
}

Server::Impl::~Impl() {
    Stop();
}

bool Server::Impl::onRoomThread() const {
    return !looping || loopId.load() == std::this_thread::get_id();
}

void Server::Impl::call(const std::function<void()>& f) {
    const auto run = [this, &f] {
        OnRoomThread on(*this);
        f();
        if (loop && !loop->stopping) {
            loop->flush();
        }
    };
    if (onRoomThread()) {
        run();
        return;
    }
    std::packaged_task<void()> task(run);
    auto done = task.get_future();
    asio::post(loop->io, [&task] { task(); });
    done.get();
}

OnRoomThread::OnRoomThread([[maybe_unused]] const Server::Impl& room) {
    assert(room.onRoomThread());
}

OnRoomThread::~OnRoomThread() = default;

Loop::Loop(Server::Impl& r) : room(r), spareFd(openSpare()) {}

Loop::~Loop() {
    OnRoomThread on(room); // the thread has ended, or never started
    conns.clear();
    ended.clear();
    closeSpare(spareFd);
}

Result<std::uint16_t> Loop::listen(std::uint16_t port) {
    asio::error_code ec;
    const asio::ip::tcp::endpoint at(asio::ip::tcp::v4(), port);
    acceptor.open(at.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(at, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    const auto local = ec ? asio::ip::tcp::endpoint() : acceptor.local_endpoint(ec);
    if (!ec) {
        return local.port();
    }
    return Error{"listen tcp :" + std::to_string(port) + ": " + net::Reason(ec)};
}

Result<std::uint16_t> Loop::openProbes(std::uint16_t port) {
    const std::string prefix = "listen udp :" + std::to_string(port) + ": ";
    asio::error_code ec;
    const asio::ip::udp::endpoint at(asio::ip::udp::v4(), port);
    probes.open(at.protocol(), ec);
    if (!ec) {
        probes.bind(at, ec);
    }
    if (!ec) {
        net::IgnorePortUnreachable(probes);
        const auto local = probes.local_endpoint(ec);
        if (!ec) {
            return local.port();
        }
    }
    asio::error_code ignored;
    probes.close(ignored);
    return Error{prefix + net::Reason(ec)};
}

void Loop::begin() {
    admits = room.opts.admitsPerTick;
    nextTick = std::chrono::steady_clock::now() + TickEvery;
    nextSweep = nextTick;
    accept();
    if (probes.is_open()) {
        receiveProbe();
    }
    armTicker();
}

void Loop::run() {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            room.log(std::string("Chyba serveru, místnost běží dál (") + e.what() + ").");
        } catch (...) {
            room.log("Chyba serveru, místnost běží dál (neznámá chyba).");
        }
    }
}

// The room forgets every connection before their records go.
void Loop::shutdown() {
    stopping = true;
    asio::error_code ec;
    acceptor.close(ec);
    probes.close(ec);
    ticker.cancel();
    acceptPause.cancel();
    for (Client& c : conns) {
        c.wire->open = false;
        c.wire->sock.close(ec);
    }
    ended.splice(ended.end(), conns);
    anonymous.clear();
    waitingAdmission.clear();
    room.clients.clear();
    room.watchers.clear();
    room.dirty.clear();
    open = 0;
}

void Loop::accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
        OnRoomThread on(room);
        onAccept(ec, std::move(s));
    });
}

void Loop::onAccept(const asio::error_code& ec, asio::ip::tcp::socket s) {
    if (stopping || ec == asio::error::operation_aborted) {
        return;
    }
    maybeTick();
    if (outOfDescriptors(ec) && refuseOne(ec)) {
        // refused; the listener goes on at once
    } else if (outOfDescriptors(ec) || ec == asio::error::no_buffer_space ||
               ec == asio::error::no_memory) {
        pauseAccepting(ec);
        return;
    } else if (!ec) {
        try {
            adopt(std::move(s));
        } catch (const std::bad_alloc&) {
            room.log("Nové spojení nejde přijmout (nedostatek paměti).");
        }
    }
    accept();
}

void Loop::pauseAccepting(const asio::error_code& ec) {
    room.log("Nové spojení nejde přijmout (" + net::Reason(ec) + ").");
    acceptPause.expires_after(AcceptRetry);
    acceptPause.async_wait([this](const asio::error_code& e) {
        OnRoomThread on(room);
        if (!e && !stopping) {
            accept();
        }
    });
}

// Out of descriptors: the pending connection would make the listener ready forever, so one
// spare descriptor is given up to accept it and close it at once. Where the system has no spare
// (Windows), false: the listener waits a moment instead, as for a lack of memory.
bool Loop::refuseOne(const asio::error_code& why) {
#ifdef __linux__
    room.log("Nové spojení nejde přijmout (" + net::Reason(why) + "), odmítám ho.");
    closeSpare(spareFd);
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
    spareFd = openSpare();
    return true;
#else
    (void)why;
    return false;
#endif
}

void Loop::limitUnsent(asio::ip::tcp::socket& s) {
#ifdef TCP_NOTSENT_LOWAT
    // Without it the send buffer holds some twenty seconds of ticks for a 200 kbit/s link, all
    // of them past merging; where the option is missing the link only lags longer.
    asio::error_code ec;
    s.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(UnsentInKernel), ec);
#else
    (void)s;
#endif
}

void Loop::tune(asio::ip::tcp::socket& s) {
    asio::error_code ec;
    s.non_blocking(true, ec);
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    s.set_option(asio::socket_base::send_buffer_size(SendBuffer), ec);
    limitUnsent(s);
}

void Loop::adopt(asio::ip::tcp::socket s) {
    asio::error_code ec;
    const auto peer = s.remote_endpoint(ec);
    if (ec) {
        return; // the peer is already gone
    }
    std::string remote = net::EndpointText(peer);
    if (conns.size() >= room.opts.connCap && !makeRoom(remote)) {
        s.close(ec);
        return;
    }
    tune(s);
    conns.emplace_front(std::move(remote), std::move(s));
    Client& c = conns.front();
    c.wire->all = conns.begin();
    anonymous.push_back(&c);
    c.wire->anonymous = std::prev(anonymous.end());
    ++open;
    arm(c);
}

// At the connection cap the oldest connection that has not said hello goes; false when every
// connection has said it, and the new one is refused.
bool Loop::makeRoom(const std::string& remote) {
    const std::string count = std::to_string(conns.size());
    if (anonymous.empty()) {
        room.log("Příliš mnoho spojení (" + count + "): odmítám nové spojení z " + remote + ".");
        return false;
    }
    Client& oldest = *anonymous.front();
    room.log("Příliš mnoho spojení (" + count +
             "): zavírám nejstarší spojení, které se nepředstavilo (" + oldest.remote + ").");
    end(oldest);
    return true;
}

void Loop::receiveProbe() {
    probes.async_receive_from(asio::buffer(probeBuf), probeFrom,
                              [this](const asio::error_code& ec, std::size_t n) {
                                  OnRoomThread on(room);
                                  if (stopping || ec == asio::error::operation_aborted) {
                                      return;
                                  }
                                  maybeTick();
                                  if (!ec) {
                                      answerProbe(n);
                                  }
                                  receiveProbe();
                              });
}

void Loop::answerProbe(std::size_t n) {
    if (const auto reply = room.probeReply(std::string_view(probeBuf.data(), n))) {
        asio::error_code ignored;
        probes.send_to(asio::buffer(*reply), probeFrom, 0, ignored);
    }
}

void Loop::armTicker() {
    ticker.expires_at(nextTick);
    ticker.async_wait([this](const asio::error_code& ec) {
        OnRoomThread on(room);
        if (stopping || ec == asio::error::operation_aborted) {
            return;
        }
        maybeTick();
        armTicker();
    });
}

// Every handler calls this first, so a tick that has fallen due never waits behind readers.
void Loop::maybeTick() {
    const Time now = std::chrono::steady_clock::now();
    if (now < nextTick) {
        return;
    }
    lateness.Add(now - nextTick);
    if (room.opts.tickLoop) {
        room.tick();
    }
    advance(now);
    admitWaiting();
    flush();
    if (now >= nextSweep) {
        sweep(now);
        nextSweep = now + SweepEvery;
    }
}

// Ticks missed while the loop ran late are dropped, not caught up.
void Loop::advance(Time now) {
    nextTick += TickEvery;
    if (nextTick <= now) {
        nextTick = now + TickEvery;
    }
}

// A new admission period: the hellos that waited longest get their turns first.
void Loop::admitWaiting() {
    admits = room.opts.admitsPerTick;
    for (std::size_t n = 0; n < admits && !waitingAdmission.empty(); ++n) {
        Client& c = *waitingAdmission.front();
        waitingAdmission.pop_front();
        if (settle(c)) {
            post(c);
        }
    }
}

void TickLateness::Add(std::chrono::steady_clock::duration late) {
    const auto steps = static_cast<std::size_t>(late / Step);
    counts_[std::min(steps, Steps - 1)].fetch_add(1, std::memory_order_relaxed);
}

void TickLateness::Clear() {
    for (auto& c : counts_) {
        c.store(0, std::memory_order_relaxed);
    }
}

std::uint64_t TickLateness::Count() const {
    std::uint64_t n = 0;
    for (const auto& c : counts_) {
        n += c.load(std::memory_order_relaxed);
    }
    return n;
}

std::chrono::microseconds TickLateness::Quantile(double q) const {
    const std::uint64_t total = Count();
    if (total == 0) {
        return {};
    }
    const auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < Steps; ++i) {
        seen += counts_[i].load(std::memory_order_relaxed);
        if (seen >= std::max<std::uint64_t>(want, 1)) {
            return Step * static_cast<std::int64_t>(i + 1);
        }
    }
    return Step * static_cast<std::int64_t>(Steps);
}

// A write that has made no progress within the deadline ends its connection.
void Loop::sweep(Time now) {
    std::vector<Client*> late;
    for (Client& c : conns) {
        if (!c.wire->inflight.empty() && now - c.wire->writeSince > WriteDeadline) {
            late.push_back(&c);
        }
    }
    for (Client* c : late) {
        end(*c);
    }
}

} // namespace tunelov::server
