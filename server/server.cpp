// The room: the public calls, the messages of the game stream, joining, the roster's bounds and
// the lobby. The sockets are the loop's (loop.cpp); everything here only queues bytes.

#include "server/impl.h"

#include "base/os.h"
#include "game/rules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>

namespace tunelov::server {

namespace {

// The default log sink: one line on stderr, after the local date and time.
void logToStderr(std::string_view line) {
    const std::tm tm = LocalTime(std::time(nullptr));
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out(stamp, n);
    out.append(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    // Windows' C library buffers stderr when it is a pipe or a file: a teacher's log must show
    // each line as it happens.
    std::fflush(stderr);
}

} // namespace

Server::Server(Options opts) : impl_(std::make_unique<Impl>(*this, std::move(opts))) {}

std::unique_ptr<Server> Server::New(std::string room, std::string token, Options opts) {
    std::unique_ptr<Server> s(new Server(std::move(opts)));
    s->Room = std::move(room);
    s->Token = std::move(token);
    s->Log = logToStderr;
    return s;
}

Server::~Server() {
    impl_->Stop();
}

Result<void> Server::Listen() {
    return impl_->Listen();
}

void Server::Start() {
    impl_->call([this]() REQUIRES(RoomThread) { impl_->start(); });
}

std::pair<proto::Phase, std::vector<std::string>> Server::Status() {
    std::pair<proto::Phase, std::vector<std::string>> out;
    impl_->call([&]() REQUIRES(RoomThread) { out = impl_->status(); });
    return out;
}

std::pair<proto::Phase, std::vector<std::string>> Server::Impl::status() const {
    std::vector<std::string> lines;
    for (const auto& [id, p] : players) {
        if (p.Online) {
            lines.push_back(std::string(proto::AnimalByKey(p.Animal).Emoji) + " " + p.Name);
        }
    }
    return {phase, std::move(lines)};
}

std::uint16_t Server::GamePort() const {
    return impl_->gamePort;
}

std::uint16_t Server::ProbePort() const {
    return impl_->probePort;
}

void Server::Tick() {
    impl_->call([this]() REQUIRES(RoomThread) { impl_->tick(); });
}

bool Server::WaitGot(std::int64_t id, std::int64_t seq, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool got = false;
        impl_->call([&]() REQUIRES(RoomThread) {
            const auto it = impl_->players.find(id);
            got = it != impl_->players.end() && it->second.got == seq;
        });
        if (got) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Server::Impl::tick() {
    OnRoomThread on(*this);
    heirTimeout();
    payLobby();
    if (phase != proto::Phase::Game) {
        return;
    }
    if (frozen()) {
        // A still round sends nothing: every tick would repeat the last one.
        if (endAsked) {
            finish(false);
        }
        return;
    }
    ++ticks;
    ticking = true;
    step();
    ticking = false;
}

bool Server::Impl::relevant(const proto::Msg& m, bool admitted) {
    using K = proto::Kind;
    static constexpr K AfterHello[] = {K::Step,   K::Start, K::End,   K::Pause, K::Resume, K::Limit,
                                       K::Rename, K::Kick,  K::Allow, K::Lock,  K::Unlock, K::Heir};
    if (!admitted) {
        return m.T == K::Hello;
    }
    return std::find(std::begin(AfterHello), std::end(AfterHello), m.T) != std::end(AfterHello);
}

bool Server::Impl::handleAll(Client& cl, std::span<const proto::Msg> msgs) {
    OnRoomThread on(*this);
    for (const proto::Msg& m : msgs) {
        if (cl.doomed || cl.closing) {
            break;
        }
        handle(cl, m);
    }
    return cl.id != 0 || watching(cl);
}

void Server::Impl::handle(Client& cl, const proto::Msg& m) {
    if (m.T == proto::Kind::Step) {
        queueStep(cl, m);
    } else if (m.T == proto::Kind::Hello) {
        hello(cl, m);
    } else if (m.T == proto::Kind::Heir) {
        answerHeir(cl, m);
    } else if (!isHost(cl)) {
        return; // every other act is the host's
    } else if (m.T == proto::Kind::Start) {
        start();
    } else if (m.T == proto::Kind::End) {
        endRound();
    } else {
        handleTeacher(m);
    }
}

// Only the first hello of a connection counts.
void Server::Impl::hello(Client& cl, const proto::Msg& m) {
    if (cl.id != 0 || watching(cl)) {
        return;
    }
    if (m.Watch) {
        watch(cl, m);
    } else {
        join(cl, m);
    }
}

void Server::Impl::disconnect(Client& cl) {
    OnRoomThread on(*this);
    cl.out.clear();
    cl.doomed = true; // nothing more is queued to it
    if (cl.dirty) {
        std::erase(dirty, &cl);
        cl.dirty = false;
    }
    leave(cl);
}

// An admitted connection's player goes offline, or its observer leaves.
void Server::Impl::leave(const Client& cl) {
    if (std::erase_if(watchers, [&cl](const Watcher& w) { return w.cl == &cl; }) != 0) {
        log("Odešel divák (" + cl.remote + ").");
        return;
    }
    const auto it = clients.find(cl.id);
    if (cl.id == 0 || it == clients.end() || it->second != &cl) {
        return; // never admitted, or already removed by the teacher
    }
    clients.erase(it);
    const auto p = players.find(cl.id);
    if (p != players.end()) {
        p->second.Online = false;
        p->second.offlineSince = ++offlineCount;
        log("Odpojil se: " + p->second.Name);
    }
    rosterChanged();
    declined.erase(cl.id);
    pickHeir();
}

std::optional<std::string> Server::Impl::probeReply(std::string_view datagram) {
    if (datagram != proto::ProbeMagic) {
        return std::nullopt;
    }
    proto::RoomInfo info;
    info.Name = self.Room;
    info.Port = gamePort;
    OnRoomThread on(*this);
    info.Players = online();
    info.Phase = phase;
    return proto::EncodeRoomInfo(info);
}

void Server::Impl::queueStep(Client& cl, const proto::Msg& m) {
    const auto it = players.find(cl.id);
    if (cl.id == 0 || it == players.end()) {
        return;
    }
    Player& p = it->second;
    p.got = m.Seq;
    if (m.Round != 0 && m.Round != round) {
        return; // sent before a new round began; counted as had, so the sender forgets it
    }
    const auto d = proto::DirByLetter(m.D);
    if (d && phase == proto::Phase::Game && p.inGame && p.steps.size() < game::MaxQueuedSteps &&
        !frozen()) {
        p.steps.push_back({*d, m.Seq});
    }
}

Player& Server::Impl::addPlayer(const std::string& name, std::string folded) {
    ++nextID;
    Player& p = players[nextID];
    p.ID = nextID;
    p.Name = name;
    p.Group = nextID;
    p.folded = std::move(folded);
    p.key = newSeatKey();
    byName.emplace(p.folded, p.ID);
    return p;
}

void Server::Impl::removePlayer(std::map<std::int64_t, Player>::iterator it) {
    forgetName(it->second);
    players.erase(it);
}

void Server::Impl::forgetName(const Player& p) {
    for (auto [b, e] = byName.equal_range(p.folded); b != e; ++b) {
        if (b->second == p.ID) {
            byName.erase(b);
            return;
        }
    }
}

Player* Server::Impl::admit(const std::string& name) {
    std::string folded = FoldName(name);
    for (auto [b, e] = byName.equal_range(folded); b != e; ++b) {
        Player& p = players.at(b->second);
        if (!p.Online) {
            return &p;
        }
    }
    if (players.size() >= opts.rosterCap && !makeRoomFor(name)) {
        return nullptr;
    }
    return &addPlayer(name, std::move(folded));
}

// A full roster gives up the player offline longest; false when every player is online.
bool Server::Impl::makeRoomFor(const std::string& name) {
    auto oldest = players.end();
    for (auto it = players.begin(); it != players.end(); ++it) {
        if (!it->second.Online &&
            (oldest == players.end() || it->second.offlineSince < oldest->second.offlineSince)) {
            oldest = it;
        }
    }
    if (oldest == players.end()) {
        log("Místnost je plná (nejvýš " + std::to_string(opts.rosterCap) + " hráčů): pro hráče " +
            name + " už není místo.");
        return false;
    }
    log("Místnost je plná: " + name + " dostává místo hráče " + oldest->second.Name +
        ", který byl nejdéle odpojený.");
    removePlayer(oldest);
    return true;
}

void Server::Impl::join(Client& cl, const proto::Msg& m) {
    if (Player* p = keyed(m.Key)) {
        takeSeat(cl, *p, m);
        return;
    }
    const std::string name = CleanName(m.Name);
    if (!mayEnter(cl, m, name)) {
        return;
    }
    Player* admitted = admit(name);
    if (admitted == nullptr) {
        doom(cl);
        return;
    }
    Player& p = *admitted;
    seat(cl, p, m);
    log("Přišel: " + std::string(proto::AnimalByKey(m.Animal).Emoji) + " " + p.Name + " (" +
        cl.remote + ")");
    greet(cl, p);
}

std::string Server::Impl::newSeatKey() const {
    return opts.seatKey ? opts.seatKey() : RandomHex(SeatKeyBytes);
}

Player* Server::Impl::keyed(std::string_view key) {
    if (key.empty()) {
        return nullptr;
    }
    for (auto& [id, p] : players) {
        if (p.key == key) {
            return &p;
        }
    }
    return nullptr;
}

// The seat moves to this connection. The old one, silent behind an outage that has ended, is
// closed without a leave: the round sees nobody go, and the player keeps its id, place, crystals
// and group. It is the same seat, so neither a lock nor the roster's size stands in the way.
void Server::Impl::takeSeat(Client& cl, Player& p, const proto::Msg& m) {
    // Steps the old connection brought that are still queued go with it: the welcome names the
    // last one taken, and the window sends the later ones again on the new connection.
    const std::int64_t had = p.seq;
    if (const auto old = clients.find(p.ID); old != clients.end()) {
        Client& was = *old->second;
        clients.erase(old);
        doom(was);
    }
    seat(cl, p, m);
    log("Přešel na nové spojení: " + p.Name + " (" + cl.remote + ")");
    greet(cl, p, had);
}

// The player comes online on this connection; the host's token makes it the host.
void Server::Impl::seat(Client& cl, Player& p, const proto::Msg& m) {
    p.Animal = std::string(proto::AnimalByKey(m.Animal).Key);
    p.Online = true;
    p.steps.clear();
    p.seq = 0;
    p.got = 0;
    p.token = m.Token;
    cl.id = p.ID;
    cl.joined = ++joins;
    clients[p.ID] = &cl;
    if (!self.Token.empty() && m.Token == self.Token) {
        hostID = p.ID;
        hostIP = AddressOf(cl.remote);
    } else if (hostID == p.ID) {
        hostID = 0;
    }
}

// What a player that came in is sent: welcome, the round when one runs, and the rest of the room.
void Server::Impl::greet(Client& cl, Player& p, std::int64_t had) {
    send(cl, welcomeMsg(p, had));
    if (phase != proto::Phase::Lobby) {
        if (!p.inGame) {
            place(p);
        }
        send(cl, startMsg());
    }
    rosterChanged();
    if (p.ID == hostID && !bans.empty()) {
        send(cl, bannedMsg());
    }
    if (opts.heirs && heirID != 0) {
        send(cl, heirMsg());
    }
    pickHeir();
}

proto::Msg Server::Impl::welcomeMsg(const Player& p, std::int64_t had) const {
    proto::Msg welcome;
    welcome.T = proto::Kind::Welcome;
    welcome.ID = p.ID;
    welcome.Host = p.ID == hostID;
    welcome.Room = self.Room;
    welcome.Gen = gen;
    welcome.Key = p.key;
    welcome.Seq = had;
    return welcome;
}

Bytes Server::Impl::encode(const proto::Msg& m) {
    return std::make_shared<const std::string>(proto::EncodeLine(m));
}

void Server::Impl::doom(Client& cl) {
    cl.doomed = true;
    cl.out.clear();
    if (!cl.dirty) {
        cl.dirty = true;
        dirty.push_back(&cl);
    }
}

void Server::Impl::push(Client& cl, const Bytes& b, bool lobby, Kind kind) {
    if (cl.doomed) {
        return;
    }
    if (lobby && !cl.out.empty() && cl.out.back().lobby) {
        // A peer that is behind skips the stale roster it has not been sent yet.
        cl.bytes -= cl.out.back().size;
        cl.out.back().b = b;
        cl.out.back().size = b->size();
        cl.bytes += b->size();
        return;
    }
    queue(cl, Outgoing{b, lobby, true, kind, nullptr, b->size()});
}

void Server::Impl::send(Client& cl, const proto::Msg& m) {
    push(cl, encode(m), false, kindOf(m.T));
}

void Server::Impl::sendTo(std::int64_t id, const proto::Msg& m) {
    const auto it = clients.find(id);
    if (it != clients.end()) {
        send(*it->second, m);
    }
}

void Server::Impl::broadcast(const proto::Msg& m, bool lobby) {
    if (clients.empty() && watchers.empty()) {
        return;
    }
    const Bytes b = encode(m);
    for (const auto& [id, cl] : clients) {
        push(*cl, b, lobby, kindOf(m.T));
    }
    for (const Watcher& w : watchers) {
        push(*w.cl, b, lobby, kindOf(m.T));
    }
}

void Server::Impl::broadcastLobby() {
    lobbySent = std::chrono::steady_clock::now();
    lobbyOwed = false;
    broadcast(lobbyMsg(), true);
}

void Server::Impl::rosterChanged() {
    if (opts.tickLoop && std::chrono::steady_clock::now() - lobbySent < LobbyEvery) {
        lobbyOwed = true; // without the tick loop nothing would pay it, so tests see every one
        return;
    }
    broadcastLobby();
}

void Server::Impl::payLobby() {
    if (lobbyOwed && std::chrono::steady_clock::now() - lobbySent >= LobbyEvery) {
        broadcastLobby();
    }
}

proto::Msg Server::Impl::lobbyMsg() const {
    proto::Msg m;
    m.T = proto::Kind::Lobby;
    m.Room = self.Room;
    m.Phase = phase;
    m.Players = infos();
    m.Limit = limit;
    m.Locked = locked;
    m.Paused = paused;
    return m;
}

std::vector<proto::PlayerInfo> Server::Impl::infos() const {
    std::vector<proto::PlayerInfo> out;
    out.reserve(players.size());
    for (const auto& [id, p] : players) {
        out.push_back(p.Info());
    }
    return out;
}

std::int64_t Server::Impl::online() const {
    return static_cast<std::int64_t>(clients.size());
}

void Server::Impl::log(std::string line) {
    logs.Write(std::move(line));
}

} // namespace tunelov::server
