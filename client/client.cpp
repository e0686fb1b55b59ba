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

proto::Msg act(proto::Kind t) {
    proto::Msg m;
    m.T = t;
    return m;
}

proto::Msg hello(std::string_view name, std::string_view animal, std::string_view token,
                 const DialOptions& opts) {
    proto::Msg m = act(proto::Kind::Hello);
    m.Name = name;
    m.Animal = animal;
    m.Token = token;
    m.Key = opts.key;
    m.Watch = opts.watch;
    return m;
}

// Without a colon the address names the host alone, at the game port.
std::string withPort(std::string_view addr) {
    std::string target(addr);
    if (target.find(':') == std::string::npos) {
        target += ":" + std::to_string(proto::GamePort);
    }
    return target;
}

} // namespace

Client::Client(SteadyClock clock)
    : mirror_(std::make_unique<Mirror>(clock ? std::move(clock) : RealSteadyClock())),
      impl_(std::make_unique<Impl>(*this)) {}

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
    return std::unique_ptr<Client>(new Client(std::move(clock)));
}

Result<std::unique_ptr<Client>> Client::Dial(std::string_view addr, std::string_view name,
                                             std::string_view animal, std::string_view token,
                                             DialOptions opts) {
    const auto began = std::chrono::steady_clock::now();
    const std::string target = withPort(addr);
    std::unique_ptr<Client> c(new Client(std::move(opts.clock)));
    Impl& impl = *c->impl_;
    if (auto opened = impl.open(target, opts.timeout); !opened) {
        return opened.error();
    }
    impl.canHost = std::move(opts.canHost);
    impl.send(hello(name, animal, token, opts));
    impl.startThreads(opts.walker);
    if (opts.welcome.count() > 0 && !impl.awaitWelcome(began + opts.welcome, opts.settled)) {
        return impl.unwelcome(target); // the client closes and joins here
    }
    return Result<std::unique_ptr<Client>>(std::move(c));
}

Result<void> Client::Impl::open(const std::string& target, std::chrono::milliseconds timeout) {
    auto dialled = DialTcp(io, target, timeout);
    if (!dialled) {
        return dialled.error();
    }
    sock = std::move(dialled.value());
    asio::error_code ec;
    const auto peer = sock.remote_endpoint(ec);
    remote = ec ? target : EndpointText(peer);
    connected = true;
    KeepAlive(sock);
    io.restart(); // DialTcp ran it to completion
    return Ok();
}

void Client::Impl::startThreads(bool withWalker) {
    reader = std::jthread([this] { run(); });
    if (withWalker) {
        walker = std::jthread([this](std::stop_token st) { walk(st); });
    }
}

bool Client::Impl::awaitWelcome(SteadyTime deadline, bool settled) {
    MutexLock lk(c.Mu);
    const Mirror& m = *c.mirror_;
    while (!(m.welcomed && (m.phased || !settled)) && !c.Err) {
        if (c.mirror_->greeted.wait_until(lk, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    return m.welcomed && (m.phased || !settled);
}

Error Client::Impl::unwelcome(const std::string& target) {
    std::string why(NoWelcome);
    {
        MutexLock lk(c.Mu);
        if (c.Removed && c.Err) {
            return Error{*c.Err, true}; // the room's own words, for the window to show
        }
        if (c.Err) {
            why = *c.Err;
        }
    }
    return Error{"dial tcp " + target + ": " + why};
}

void Client::Start() {
    impl_->send(act(proto::Kind::Start));
}

void Client::End() {
    impl_->send(act(proto::Kind::End));
}

void Client::Pause() {
    impl_->send(act(proto::Kind::Pause));
}

void Client::Resume() {
    impl_->send(act(proto::Kind::Resume));
}

void Client::SetLimit(std::int64_t seconds) {
    proto::Msg m = act(proto::Kind::Limit);
    m.Limit = seconds;
    impl_->send(m);
}

void Client::Rename(std::int64_t id, std::string_view name) {
    proto::Msg m = act(proto::Kind::Rename);
    m.ID = id;
    m.Name = name;
    impl_->send(m);
}

void Client::Kick(std::int64_t id) {
    proto::Msg m = act(proto::Kind::Kick);
    m.ID = id;
    impl_->send(m);
}

void Client::Allow(std::string_view name) {
    proto::Msg m = act(proto::Kind::Allow);
    m.Name = name;
    impl_->send(m);
}

void Client::Lock(bool locked) {
    impl_->send(act(locked ? proto::Kind::Lock : proto::Kind::Unlock));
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
    if (ec && closing) {
        // Our own Close, however the read saw it: on some systems the shutdown before the close
        // ends the pending read as the end of the stream.
        ended(std::string(ClosedText));
    } else if (ec == asio::error::eof) {
        atEnd();
    } else if (ec) {
        ended("read tcp " + remote + ": " + Reason(ec));
    } else if (!split.Feed(std::string_view(buf.data(), n),
                           [this](std::string_view line) { onLine(line); })) {
        ended(std::string(LineTooLong));
    } else {
        readNext();
    }
}

void Client::Impl::onLine(std::string_view line) {
    if (c.applyLine(line)) {
        answerHeir();
    }
}

// A last line without its newline still counts.
void Client::Impl::atEnd() {
    std::string last;
    if (split.Finish(last)) {
        onLine(last);
    }
    ended("");
}

// The stream is over: the socket goes, so that queued writes end and the io_context runs out.
void Client::Impl::ended(std::string why) {
    closeNow();
    MutexLock lk(c.Mu);
    if (!c.Removed) { // the teacher's words stay: they say why the room closed the stream
        c.Err = why.empty() ? std::string(LostText) : std::string(LostText) + " (" + why + ")";
    }
    c.mirror_->greeted.notify_all();
}

void Client::Impl::answerHeir() {
    std::int64_t gen = 0;
    {
        MutexLock lk(c.Mu);
        gen = std::exchange(c.mirror_->heirAsked, 0);
    }
    if (gen == 0 || !canHost) {
        return;
    }
    proto::Msg m;
    m.T = proto::Kind::Heir;
    m.Gen = gen;
    m.Port = canHost(); // binds and releases the game's ports: no lock may be held
    send(m);
}

void Client::Impl::walk(std::stop_token st) {
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        // Like a ticker that drops missed ticks: a slow pump delays the next tick, never doubles
        // it.
        due = std::max(due + WalkPeriod, std::chrono::steady_clock::now());
        if (!nap(st, due) || failed()) {
            return;
        }
        c.pump();
    }
}

bool Client::Impl::nap(std::stop_token st, std::chrono::steady_clock::time_point due) {
    {
        std::unique_lock lk(sleepMu);
        wake.wait_until(lk, st, due, [] { return false; });
    }
    return !st.stop_requested();
}

bool Client::Impl::failed() {
    MutexLock lk(c.Mu);
    return c.Err.has_value();
}

} // namespace tunelov::client
