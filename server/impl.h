#pragma once

// The server's private parts, shared by its source files (connections and lobby in server.cpp,
// per-connection threads in conn.cpp, rounds in round.cpp) and by its tests and benchmarks.

#include "base/thread_annotations.h"
#include "game/world.h"
#include "net/net.h"
#include "proto/msg.h"
#include "server/server.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tunelov::server {

// One encoded message, shared by every connection it is queued to.
using Bytes = std::shared_ptr<const std::string>;

// One queued step: its direction (already checked) and the counter the client sent with it.
struct Step {
    proto::Dir d;
    std::int64_t seq = 0;
};

// One player the room knows, online or not: its roster entry and its part in the round. Lives in
// Impl::players, guarded by Impl::mu.
struct Player : proto::PlayerInfo {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::deque<Step> steps;
    std::int64_t seq = 0;
    std::int64_t got = 0;
    bool inGame = false;

    const proto::PlayerInfo& Info() const { return *this; }
};

// The bounded queue between the room, which fills it under Impl::mu, and one connection's writer
// thread, which drains it. It has its own small mutex, always taken after Impl::mu and never
// held while writing to the socket, so filling it never waits on a peer.
class Outbox {
public:
    explicit Outbox(std::size_t cap) : cap_(cap) {}

    // False when the queue already holds cap messages (the message is not queued). A closed
    // queue takes nothing and reports success.
    bool Push(Bytes b);
    // After Close, Pop hands out what is left and then nothing.
    void Close();
    // Blocks for the next message; nothing once the queue is closed and empty.
    Bytes Pop();
    // Drops everything queued (benchmarks drain with it).
    std::size_t Clear();

private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Bytes> q_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    const std::size_t cap_;
};

// One accepted TCP connection. id is guarded by Impl::mu; the socket may be closed from any
// thread; out is the writer's queue.
struct Client : std::enable_shared_from_this<Client> {
    Client(net::TcpConn conn, std::size_t cap) : c(std::move(conn)), out(cap) {}

    std::int64_t id = 0; // GUARDED_BY(Impl::mu)
    net::TcpConn c;
    Outbox out;
};

// The two threads of one connection. The reader runs serve and, once the connection is done,
// joins the writer and raises done; whoever reaps the task then joins the reader at its end.
struct ConnTask {
    std::shared_ptr<Client> client;
    std::thread writer;
    std::thread reader;
    std::atomic<bool> done{false};

    ~ConnTask();
};

struct Server::Impl {
    Impl(Server& self, Options opts);

    Server& self;
    const Options opts;
    SteadyClock clock;

    std::mutex mu;
    std::map<std::int64_t, Player> players GUARDED_BY(mu);
    std::map<std::int64_t, std::shared_ptr<Client>> clients GUARDED_BY(mu);
    std::int64_t nextID GUARDED_BY(mu) = 0;
    std::int64_t hostID GUARDED_BY(mu) = 0;
    std::string phase GUARDED_BY(mu) = "lobby";
    std::optional<game::World> world GUARDED_BY(mu);
    SteadyTime started GUARDED_BY(mu);
    std::vector<proto::Change> changes GUARDED_BY(mu);
    std::vector<proto::Meet> meets GUARDED_BY(mu);
    std::set<std::pair<std::int64_t, std::int64_t>> met GUARDED_BY(mu);

    // Sockets and threads. The ports are written by Listen before any thread starts.
    net::TcpListener listener;
    net::UdpSocket probes;
    std::uint16_t gamePort = 0;
    std::uint16_t probePort = 0;
    bool listening = false;
    std::thread acceptThread;
    std::thread probeThread;
    std::thread tickThread;

    // The tick loop sleeps on this until its next deadline or until the server stops.
    std::mutex tickMu;
    std::condition_variable tickWake;
    bool stopping GUARDED_BY(tickMu) = false;

    // Every connection's threads, finished or not, until they are reaped.
    std::mutex connMu;
    std::list<std::unique_ptr<ConnTask>> conns GUARDED_BY(connMu);

    Result<void> Listen();
    void Stop();

    // Tasks.
    Result<void> answerProbes();
    void acceptLoop();
    void spawn(net::TcpConn conn);
    void reap();
    void serve(ConnTask& task);
    void writeLoop(Client& cl);
    void disconnect(Client& cl);
    void loop();

    // Messages and the lobby.
    void handle(Client& cl, const proto::Msg& m);
    void queueStep(Client& cl, const proto::Msg& m) REQUIRES(mu);
    void join(Client& cl, const proto::Msg& m) REQUIRES(mu);
    Player& admit(std::string_view name) REQUIRES(mu);
    static Bytes encode(const proto::Msg& m);
    void push(Client& cl, const Bytes& b) REQUIRES(mu);
    void send(Client& cl, const proto::Msg& m) REQUIRES(mu);
    void sendTo(std::int64_t id, const proto::Msg& m) REQUIRES(mu);
    void broadcast(const proto::Msg& m) REQUIRES(mu);
    void broadcastLobby() REQUIRES(mu);
    std::vector<proto::PlayerInfo> infos() const REQUIRES(mu);
    std::int64_t online() const REQUIRES(mu);
    void log(const std::string& line) const;

    // Rounds.
    void start() REQUIRES(mu);
    void place(Player& p) REQUIRES(mu);
    proto::Msg startMsg() const REQUIRES(mu);
    std::vector<proto::Pos> positions() const REQUIRES(mu);
    void step() REQUIRES(mu);
    void move(Player& p, proto::Dir d) REQUIRES(mu);
    void dig(std::int64_t x, std::int64_t y) REQUIRES(mu);
    void meet() REQUIRES(mu);
    std::int64_t elapsedSecs() const REQUIRES(mu);
};

// The player's name as the room admits it: Unicode white space trimmed at both ends, empty
// becomes "Bezejmenný", cut to 16 code points. Invalid UTF-8 bytes become U+FFFD.
std::string CleanName(std::string_view raw);
// Whether two names are equal under Unicode simple case folding.
bool SameName(std::string_view a, std::string_view b);

} // namespace tunelov::server
