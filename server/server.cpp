// The room: its life (Listen, the accept loop, the discovery responder, stopping), the messages
// of the game stream, joining and the lobby.

#include "server/impl.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace tunelov::server {

namespace {

// The default log sink: one line on stderr, after the local date and time.
void logToStderr(std::string_view line) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out(stamp, n);
    out.append(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

} // namespace

Server::Impl::Impl(Server& s, Options o)
    : self(s), opts(std::move(o)), clock(opts.clock ? opts.clock : RealSteadyClock()) {}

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
    std::lock_guard lk(impl_->mu);
    impl_->start();
}

std::pair<std::string, std::vector<std::string>> Server::Status() {
    std::lock_guard lk(impl_->mu);
    std::vector<std::string> lines;
    for (const auto& [id, p] : impl_->players) {
        if (p.Online) {
            lines.push_back(std::string(proto::AnimalByKey(p.Animal).Emoji) + " " + p.Name);
        }
    }
    return {impl_->phase, std::move(lines)};
}

std::uint16_t Server::GamePort() const {
    return impl_->gamePort;
}

std::uint16_t Server::ProbePort() const {
    return impl_->probePort;
}

void Server::Tick() {
    std::lock_guard lk(impl_->mu);
    if (impl_->phase == "game") {
        impl_->step();
    }
}

bool Server::WaitGot(std::int64_t id, std::int64_t seq, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lk(impl_->mu);
            const auto it = impl_->players.find(id);
            if (it != impl_->players.end() && it->second.got == seq) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<void> Server::Impl::Listen() {
    if (listening) {
        return Error{"server is already listening"};
    }
    auto l = net::TcpListener::Listen(opts.gamePort);
    if (!l.ok()) {
        return l.error();
    }
    listening = true;
    listener = std::move(l.value());
    gamePort = listener.Port();
    if (const auto r = answerProbes(); !r.ok()) {
        log("Hledání místností nepůjde (" + r.error().text + "), hráči musí napsat adresu ručně.");
    }
    if (opts.tickLoop) {
        tickThread = std::thread([this] { loop(); });
    }
    acceptThread = std::thread([this] { acceptLoop(); });
    return Ok();
}

void Server::Impl::Stop() {
    listener.Close();
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    probes.Close();
    if (probeThread.joinable()) {
        probeThread.join();
    }
    {
        std::lock_guard lk(tickMu);
        stopping = true;
    }
    tickWake.notify_all();
    if (tickThread.joinable()) {
        tickThread.join();
    }
    // No thread adds connections any more: close them all, then join them.
    std::list<std::unique_ptr<ConnTask>> all;
    {
        std::lock_guard lk(connMu);
        for (const auto& t : conns) {
            t->client->c.Close();
        }
        all.swap(conns);
    }
}

Result<void> Server::Impl::answerProbes() {
    auto u = net::UdpSocket::Open(opts.probePort);
    if (!u.ok()) {
        return u.error();
    }
    probes = std::move(u.value());
    probePort = probes.Port();
    probeThread = std::thread([this] {
        char buf[64];
        for (;;) {
            const auto d = probes.Receive(buf, sizeof buf);
            if (!d.ok()) {
                return;
            }
            if (std::string_view(buf, d->size) != proto::ProbeMagic) {
                continue;
            }
            proto::RoomInfo info;
            info.Name = self.Room;
            info.Port = gamePort;
            {
                std::lock_guard lk(mu);
                info.Players = online();
                info.Phase = phase;
            }
            (void)probes.SendTo(proto::EncodeRoomInfo(info), d->from, d->fromPort);
        }
    });
    return Ok();
}

void Server::Impl::acceptLoop() {
    for (;;) {
        auto conn = listener.Accept();
        if (!conn.ok()) {
            return;
        }
        reap();
        spawn(std::move(conn.value()));
    }
}

void Server::Impl::handle(Client& cl, const proto::Msg& m) {
    std::lock_guard lk(mu);
    if (m.T == "step") {
        queueStep(cl, m);
    } else if (m.T == "hello") {
        if (cl.id == 0) {
            join(cl, m);
        }
    } else if (m.T == "start") {
        if (cl.id != 0 && cl.id == hostID) {
            start();
        }
    }
}

void Server::Impl::queueStep(Client& cl, const proto::Msg& m) {
    const auto it = players.find(cl.id);
    if (cl.id == 0 || it == players.end()) {
        return;
    }
    Player& p = it->second;
    p.got = m.Seq;
    const auto d = proto::DirByLetter(m.D);
    if (d && phase == "game" && p.inGame && p.steps.size() < 16) {
        p.steps.push_back({*d, m.Seq});
    }
}

Player& Server::Impl::admit(std::string_view name) {
    for (auto& [id, p] : players) {
        if (!p.Online && SameName(p.Name, name)) {
            return p;
        }
    }
    ++nextID;
    Player& p = players[nextID];
    p.ID = nextID;
    p.Name = std::string(name);
    p.Group = nextID;
    return p;
}

void Server::Impl::join(Client& cl, const proto::Msg& m) {
    Player& p = admit(CleanName(m.Name));
    const proto::Animal& animal = proto::AnimalByKey(m.Animal);
    p.Animal = std::string(animal.Key);
    p.Online = true;
    p.steps.clear();
    p.seq = 0;
    p.got = 0;
    cl.id = p.ID;
    clients[p.ID] = cl.shared_from_this();
    if (!self.Token.empty() && m.Token == self.Token) {
        hostID = p.ID;
    } else if (hostID == p.ID) {
        hostID = 0;
    }
    log("Přišel: " + std::string(animal.Emoji) + " " + p.Name + " (" + cl.c.RemoteAddr() + ")");
    proto::Msg welcome;
    welcome.T = "welcome";
    welcome.ID = p.ID;
    welcome.Host = p.ID == hostID;
    welcome.Room = self.Room;
    send(cl, welcome);
    if (phase != "lobby") {
        if (!p.inGame) {
            place(p);
        }
        send(cl, startMsg());
    }
    broadcastLobby();
}

Bytes Server::Impl::encode(const proto::Msg& m) {
    return std::make_shared<const std::string>(proto::EncodeLine(m));
}

void Server::Impl::push(Client& cl, const Bytes& b) {
    if (!cl.out.Push(b)) {
        // A peer this far behind is dropped; its reader then runs the disconnect steps.
        cl.c.Close();
    }
}

void Server::Impl::send(Client& cl, const proto::Msg& m) {
    push(cl, encode(m));
}

void Server::Impl::sendTo(std::int64_t id, const proto::Msg& m) {
    const auto it = clients.find(id);
    if (it != clients.end()) {
        send(*it->second, m);
    }
}

void Server::Impl::broadcast(const proto::Msg& m) {
    const Bytes b = encode(m);
    for (const auto& [id, cl] : clients) {
        push(*cl, b);
    }
}

void Server::Impl::broadcastLobby() {
    proto::Msg m;
    m.T = "lobby";
    m.Room = self.Room;
    m.Phase = phase;
    m.Players = infos();
    broadcast(m);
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
    std::int64_t n = 0;
    for (const auto& [id, p] : players) {
        n += p.Online ? 1 : 0;
    }
    return n;
}

void Server::Impl::log(const std::string& line) const {
    if (self.Log) {
        self.Log(line);
    }
}

} // namespace tunelov::server
