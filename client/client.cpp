#include "client/client.h"

#include "client/client_impl.h"
#include "client/dial.h"
#include "proto/lines.h"

#include <chrono>
#include <utility>

namespace tunelov::client {

namespace {

// Bytes queued for a room that does not take them: far more than a player sends in the seconds
// of an outage (steps stop while MaxQueuedSteps wait for the room). A message beyond it is lost,
// as one that could not be written in time always was; the reader notices a dead connection.
constexpr std::size_t MaxUnsent = 64 * 1024;
constexpr std::string_view ClosedText = "use of closed network connection";
constexpr std::chrono::milliseconds WalkPeriod{10};
constexpr std::size_t ReadChunk = 65536;
constexpr std::string_view LostText = "spojení se serverem se přerušilo";
constexpr std::string_view LineTooLong = "řádek je příliš dlouhý";
constexpr std::string_view NoWelcome = "místnost se neozvala";

proto::Msg act(std::string_view t) {
    proto::Msg m;
    m.T = std::string(t);
    return m;
}

} // namespace

Client::Client() : impl_(std::make_unique<Impl>(*this, RealSteadyClock())) {}

Client::~Client() {
    // Closing first ends the pending read and any stalled write, so both joins are prompt.
    Close();
    impl_->walker.request_stop();
    if (impl_->reader.joinable()) {
        impl_->reader.join();
    }
    if (impl_->walker.joinable()) {
        impl_->walker.join();
    }
}

std::unique_ptr<Client> Client::Detached(SteadyClock clock) {
    std::unique_ptr<Client> c(new Client());
    if (clock) {
        c->impl_ = std::make_unique<Impl>(*c, std::move(clock));
    }
    return c;
}

Result<std::unique_ptr<Client>> Client::Dial(std::string_view addr, std::string_view name,
                                             std::string_view animal, std::string_view token,
                                             DialOptions opts) {
    const auto began = std::chrono::steady_clock::now();
    std::string target(addr);
    if (target.find(':') == std::string::npos) {
        target += ":" + std::to_string(proto::GamePort);
    }
    std::unique_ptr<Client> c(new Client());
    if (opts.clock) {
        c->impl_ = std::make_unique<Impl>(*c, std::move(opts.clock));
    }
    Impl& impl = *c->impl_;
    auto sock = DialTcp(impl.io, target, opts.timeout);
    if (!sock) {
        return sock.error();
    }
    impl.canHost = std::move(opts.canHost);
    impl.sock = std::move(sock.value());
    asio::error_code ec;
    const auto peer = impl.sock.remote_endpoint(ec);
    impl.remote = ec ? target : EndpointText(peer);
    impl.connected = true;
    KeepAlive(impl.sock);
    impl.io.restart(); // DialTcp ran it to completion

    proto::Msg hello;
    hello.T = "hello";
    hello.Name = name;
    hello.Animal = animal;
    hello.Token = token;
    hello.Watch = opts.watch;
    impl.send(hello);

    impl.reader = std::jthread([&impl] { impl.run(); });
    if (opts.walker) {
        impl.walker = std::jthread([&impl](std::stop_token st) { impl.walk(st); });
    }
    if (opts.welcome.count() > 0 && !impl.awaitWelcome(began + opts.welcome)) {
        std::string why(NoWelcome);
        {
            MutexLock lk(c->Mu);
            if (c->Removed && c->Err) {
                return Error{*c->Err, true}; // the room's own words, for the window to show
            }
            if (c->Err) {
                why = *c->Err;
            }
        }
        return Error{"dial tcp " + target + ": " + why}; // the client closes and joins here
    }
    return Result<std::unique_ptr<Client>>(std::move(c));
}

bool Client::Impl::awaitWelcome(SteadyTime deadline) {
    MutexLock lk(c.Mu);
    while (!welcomed && !c.Err) {
        if (greeted.wait_until(lk, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    return welcomed;
}

void Client::Start() {
    proto::Msg m;
    m.T = "start";
    impl_->send(m);
}

void Client::End() {
    proto::Msg m;
    m.T = "end";
    impl_->send(m);
}

void Client::Pause() {
    impl_->send(act("pause"));
}

void Client::Resume() {
    impl_->send(act("resume"));
}

void Client::SetLimit(std::int64_t seconds) {
    proto::Msg m = act("limit");
    m.Limit = seconds;
    impl_->send(m);
}

void Client::Rename(std::int64_t id, std::string_view name) {
    proto::Msg m = act("rename");
    m.ID = id;
    m.Name = name;
    impl_->send(m);
}

void Client::Kick(std::int64_t id) {
    proto::Msg m = act("kick");
    m.ID = id;
    impl_->send(m);
}

void Client::Allow(std::string_view name) {
    proto::Msg m = act("allow");
    m.Name = name;
    impl_->send(m);
}

void Client::Lock(bool locked) {
    impl_->send(act(locked ? "lock" : "unlock"));
}

void Client::Close() {
    asio::post(impl_->io, [&impl = *impl_] { impl.closeNow(); });
}

std::string Client::Addr() const {
    return impl_->connected ? impl_->remote : "";
}

void Client::Impl::send(const proto::Msg& m) {
    if (!connected) {
        return;
    }
    asio::post(io, [this, line = proto::EncodeLine(m)]() mutable { queue(std::move(line)); });
}

void Client::Impl::queue(std::string line) {
    if (closing || outBytes + line.size() > MaxUnsent) {
        return;
    }
    outBytes += line.size();
    outq.push_back(std::move(line));
    if (!writing) {
        writeNext();
    }
}

void Client::Impl::writeNext() {
    writing = !outq.empty() && !closing;
    if (!writing) {
        return;
    }
    asio::async_write(sock, asio::buffer(outq.front()),
                      [this](const asio::error_code& ec, std::size_t) {
                          outBytes -= outq.front().size();
                          outq.pop_front();
                          if (ec) {
                              // The rest cannot follow a message cut short; the reader notices the
                              // dead connection.
                              outq.clear();
                              outBytes = 0;
                          }
                          writeNext();
                      });
}

// Closing (not only shutting down) is what ends a pending read on every system.
void Client::Impl::closeNow() {
    if (closing) {
        return;
    }
    closing = true;
    asio::error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
}

void Client::Impl::run() {
    buf.resize(ReadChunk);
    readNext();
    io.run();
}

void Client::Impl::readNext() {
    sock.async_read_some(asio::buffer(buf),
                         [this](const asio::error_code& ec, std::size_t n) { onRead(ec, n); });
}

void Client::Impl::onRead(const asio::error_code& ec, std::size_t n) {
    const auto onLine = [this](std::string_view line) {
        if (c.applyLine(line)) {
            answerHeir();
        }
    };
    if (!ec) {
        if (!split.Feed(std::string_view(buf.data(), n), onLine)) {
            ended(std::string(LineTooLong));
            return;
        }
        readNext();
    } else if (ec == asio::error::eof) {
        std::string last;
        if (split.Finish(last)) {
            onLine(last);
        }
        ended("");
    } else {
        ended(closing ? std::string(ClosedText) : "read tcp " + remote + ": " + Reason(ec));
    }
}

// The stream is over: the socket goes, so that queued writes end and the io_context runs out.
void Client::Impl::ended(std::string why) {
    closeNow();
    MutexLock lk(c.Mu);
    if (!c.Removed) { // the teacher's words stay: they say why the room closed the stream
        c.Err = why.empty() ? std::string(LostText) : std::string(LostText) + " (" + why + ")";
    }
    greeted.notify_all();
}

void Client::Impl::answerHeir() {
    std::int64_t gen = 0;
    {
        MutexLock lk(c.Mu);
        gen = std::exchange(heirAsked, 0);
    }
    if (gen == 0 || !canHost) {
        return;
    }
    proto::Msg m;
    m.T = "heir";
    m.Gen = gen;
    m.Port = canHost(); // binds and releases the game's ports: no lock may be held
    send(m);
}

void Client::Impl::walk(std::stop_token st) {
    using std::chrono::steady_clock;
    auto due = steady_clock::now();
    for (;;) {
        // Like a ticker that drops missed ticks: a slow pump delays the next tick, never doubles
        // it.
        due = std::max(due + WalkPeriod, steady_clock::now());
        {
            std::unique_lock lk(sleepMu);
            wake.wait_until(lk, st, due, [] { return false; });
        }
        if (st.stop_requested()) {
            return;
        }
        {
            MutexLock lk(c.Mu);
            if (c.Err) {
                return;
            }
        }
        c.pump();
    }
}

} // namespace tunelov::client
