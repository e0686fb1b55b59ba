// Going on without the founder: when the room's connection ends and the room had named an heir,
// the heir's window starts the room again from what its mirror holds, and every other window
// dials the heir by itself. Only the address the room itself named is dialled, and a room is
// only kept when its welcome carries the generation that naming gave: a window never follows a
// peer to an address it chose, and two rooms of one generation never split the class.

#include "window/app/app.h"

#include "base/utf8.h"
#include "client/dial.h"

#include <asio.hpp>

#include <algorithm>

namespace tunelov::app {

namespace {

// What the lost room said about its heir, read under the client's lock.
struct Succession {
    bool go = false; // an heir was named for the next generation and the room did not say bye
    bool me = false; // this window is the heir
    std::string addr;
    std::int64_t gen = 0;
    std::string note; // "Místnost teď běží u Evy"
    std::string room;
    proto::Phase phase = proto::Phase::None;
    std::int64_t players = 0;
    server::RoomState state; // only when me
};

// The roster with each player's score and group as the latest tick gave them: a lobby message
// comes only when the roster changes, so its figures are those of the round's start.
std::vector<proto::PlayerInfo> currentRoster(const client::Client& c) REQUIRES(c.Mu) {
    std::vector<proto::PlayerInfo> out = c.Players;
    for (proto::PlayerInfo& p : out) {
        if (const auto it = c.Pos.find(p.ID); it != c.Pos.end()) {
            p.Score = it->second.Score;
            p.Group = it->second.Group;
        }
    }
    return out;
}

// What a round adds to the room's state: the map, the players' places, the meetings and the time.
void roundState(const client::Client& c, server::RoomState& st) REQUIRES(c.Mu) {
    st.W = c.W;
    st.H = c.H;
    st.cells = c.Cells;
    for (const auto& [id, p] : c.Pos) {
        st.pos.push_back(p);
    }
    st.meets = c.Meets;
    st.elapsed = c.RoundSeconds();
    st.paused = c.Paused;
}

server::RoomState stateOf(const client::Client& c) REQUIRES(c.Mu) {
    server::RoomState st;
    st.room = c.Room;
    st.gen = c.HeirGen;
    st.phase = c.Phase;
    st.players = currentRoster(c);
    st.limit = c.Limit;
    st.locked = c.Locked;
    if (c.Phase != proto::Phase::Lobby) {
        roundState(c, st);
    }
    return st;
}

// withState: also the room's state when this window is the heir (a copy of the whole map).
Succession successionOf(client::Client& c, bool withState = true) {
    Succession s;
    const std::lock_guard lock(c.Mu);
    if (c.Bye || c.HeirID == 0 || c.HeirGen != c.Gen + 1 || c.HeirAddr.empty()) {
        return s;
    }
    s.go = true;
    s.me = c.HeirID == c.ID && !c.Watching;
    s.addr = c.HeirAddr;
    s.gen = c.HeirGen;
    s.note = "Místnost teď běží u " + c.Player(c.HeirID).Name;
    s.room = c.Room;
    s.phase = c.Phase;
    s.players = std::count_if(c.Players.begin(), c.Players.end(),
                              [](const proto::PlayerInfo& p) { return p.Online; });
    if (s.me && withState) {
        s.state = stateOf(c);
    }
    return s;
}

// The heir's room, listening; nothing when the state is refused or the ports are taken.
std::unique_ptr<server::Server> startRoom(Game& g, server::RoomState st, const std::string& token) {
    server::Options o = g.opts.server;
    o.heirs = true;
    auto made = server::Server::NewFrom(std::move(st), token, o);
    if (!made) {
        return nullptr;
    }
    std::unique_ptr<server::Server> srv = std::move(made).value();
    srv->Log = [](std::string_view) {};
    if (!srv->Listen()) {
        return nullptr;
    }
    return srv;
}

} // namespace

namespace {

asio::error_code listenOn(asio::ip::tcp::acceptor& tcp, std::uint16_t port) {
    asio::error_code ec;
    tcp.open(asio::ip::tcp::v4(), ec);
    if (!ec) {
        tcp.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        tcp.bind({asio::ip::tcp::v4(), port}, ec);
    }
    if (!ec) {
        tcp.listen(asio::socket_base::max_listen_connections, ec);
    }
    return ec;
}

asio::error_code bindOn(asio::ip::udp::socket& udp, std::uint16_t port) {
    asio::error_code ec;
    udp.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        udp.bind({asio::ip::udp::v4(), port}, ec);
    }
    return ec;
}

} // namespace

std::int64_t listenablePort(std::uint16_t gamePort, std::uint16_t probePort) {
    asio::io_context io;
    asio::ip::tcp::acceptor tcp(io);
    asio::error_code ec = listenOn(tcp, gamePort);
    asio::ip::udp::socket udp(io);
    if (!ec) {
        ec = bindOn(udp, probePort);
    }
    return ec ? 0 : gamePort; // both close here
}

// The founder's room still takes connections: only this window's link broke.
bool stillThere(const Game& g) {
    return g.joined && client::Answers(g.joined->addr.find(':') == std::string::npos
                                           ? g.joined->addr + ":" + std::to_string(proto::GamePort)
                                           : g.joined->addr,
                                       StillThereDial);
}

namespace {

// The heir takes over with its room: leaves the founder's and dials its own.
void takeOver(Game& g, const Succession& s, std::unique_ptr<server::Server> srv,
              std::string token) {
    leave(g, s.note);
    g.handNote = s.note;
    g.handPhase = s.phase;
    g.handGen = s.gen;
    g.srv = std::move(srv);
    g.token = std::move(token);
    g.handAddr = g.opts.hostAddr ? g.opts.hostAddr(*g.srv) : "127.0.0.1";
    join(g, g.handAddr, g.token);
}

// Every other window dials the heir, and the lost room in turn (see rejoinAddress).
void goToHeir(Game& g, const Succession& s, const std::string& why) {
    const std::string from = g.joined ? g.joined->addr : "";
    leave(g, why);
    g.handNote = s.note;
    g.handPhase = s.phase;
    g.handGen = s.gen;
    g.handAddr = s.addr;
    g.handFrom = from;
    g.handTurn = false;
    lost(g, WayBack{s.addr, "", false}, s.room, s.players);
}

bool someoneCame(server::Server& srv) {
    const std::vector<proto::PlayerInfo> players = srv.Players();
    return std::any_of(players.begin(), players.end(),
                       [](const proto::PlayerInfo& p) { return p.Online; });
}

// The heir's window while the founder's room is silent. It starts the room from its mirror only
// when the founder's computer does not answer a dial, and keeps it in standby: a window whose own
// link broke would otherwise run a room of its own. The first other window to arrive shows that
// the class lost the founder too; the heir then takes over.
bool standBy(Game& g, const Succession& s) {
    if (g.standby) {
        if (!someoneCame(*g.standby)) {
            return false;
        }
        std::unique_ptr<server::Server> srv = std::move(g.standby);
        takeOver(g, s, std::move(srv), g.standbyToken);
        return true;
    }
    const SteadyTime now = steadyNow(g);
    if (g.standbyLooked && now - *g.standbyLooked < StandbyLookEvery) {
        return false;
    }
    g.standbyLooked = now;
    if (!stillThere(g)) {
        g.standbyToken = newToken();
        g.standby = startRoom(g, s.state, g.standbyToken);
    }
    return false;
}

} // namespace

namespace {

// The heir's own window starts the room from its mirror (or takes the one held ready) and dials
// it; false while the founder's room still answers, or when no room can start here.
bool startAsHeir(Game& g, const Succession& s) {
    if (g.srv || (!g.standby && stillThere(g))) {
        return false;
    }
    std::string token = g.standby ? g.standbyToken : newToken();
    std::unique_ptr<server::Server> srv =
        g.standby ? std::move(g.standby) : startRoom(g, s.state, token);
    if (!srv) {
        return false;
    }
    takeOver(g, s, std::move(srv), std::move(token));
    return true;
}

} // namespace

bool handOver(Game& g, const std::string& why) {
    if (!g.cl) {
        return false;
    }
    Succession s = successionOf(*g.cl);
    if (!s.go) {
        return false; // as before: the way back to the lost room
    }
    if (!s.me) {
        goToHeir(g, s, why.empty() ? s.note : why);
        return true;
    }
    return startAsHeir(g, s);
}

namespace {

// Notes the heir the room names now; true when nobody else is online in its running round.
bool aloneInRound(Game& g, std::string& room) {
    const std::lock_guard lock(g.cl->Mu);
    const client::Client& c = *g.cl;
    client::HeldAs(g.cl, c);
    if (c.HeirID != 0 && c.HeirGen == c.Gen + 1 && !c.HeirAddr.empty() && !c.Bye) {
        g.namedAddr = c.HeirAddr;
        g.namedGen = c.HeirGen;
        g.namedName = c.Player(c.HeirID).Name;
    }
    room = c.Room;
    const std::int64_t me = c.ID;
    return c.Phase == proto::Phase::Game &&
           std::none_of(c.Players.begin(), c.Players.end(),
                        [me](const proto::PlayerInfo& p) { return p.Online && p.ID != me; });
}

} // namespace

namespace {

// Whether the founder's window has been alone this long; the wait starts again when it is not.
bool aloneLongEnough(Game& g, bool alone) {
    const SteadyTime now = steadyNow(g);
    if (!alone || g.namedAddr.empty()) {
        g.aloneSince.reset();
        return false;
    }
    if (!g.aloneSince) {
        g.aloneSince = now;
    }
    if (now - *g.aloneSince < FounderGoneAfter) {
        return false;
    }
    g.aloneSince.reset();
    return true;
}

// The heir the room named last, as a hand-over of the running round.
Succession namedHeir(const Game& g, std::string room) {
    Succession s;
    s.addr = g.namedAddr;
    s.gen = g.namedGen;
    s.note = "Místnost teď běží u " + g.namedName;
    s.room = std::move(room);
    s.phase = proto::Phase::Game;
    return s;
}

} // namespace

bool followHeir(Game& g) {
    if (!g.srv || !g.cl) {
        return false;
    }
    std::string room;
    const bool alone = aloneInRound(g, room);
    if (!aloneLongEnough(g, alone)) {
        return false;
    }
    goToHeir(g, namedHeir(g, std::move(room)), "Místnost neodpovídá.");
    g.handFollow = true;
    return true;
}

FounderLook::FounderLook(std::string heirAddr, std::string founderAddr) {
    worker_ = std::thread([this, heir = std::move(heirAddr), founder = std::move(founderAddr)] {
        const std::vector<client::Reach> r = client::Look({heir, founder}, FounderLookFor);
        const MutexLock lock(mu_);
        gone_ = r[0] != client::Reach::Silent && r[1] != client::Reach::Accepts;
    });
}

FounderLook::~FounderLook() {
    worker_.join();
}

bool FounderLook::Done() {
    const MutexLock lock(mu_);
    return gone_.has_value();
}

bool FounderLook::Gone() {
    const MutexLock lock(mu_);
    return gone_.value_or(false);
}

namespace {

void retireLook(Game& g) {
    if (g.founderLook) {
        g.oldLooks.push_back(std::move(g.founderLook));
    }
    std::erase_if(g.oldLooks, [](const std::unique_ptr<FounderLook>& l) { return l->Done(); });
}

// Looks again and again while the round is silent; true when the last finished look found the
// founder's computer gone.
bool founderGone(Game& g, const Succession& s) {
    if (g.founderLook && g.founderLook->Done()) {
        g.founderGone = g.founderLook->Gone();
        retireLook(g);
    }
    if (!g.founderLook) {
        g.founderLook = std::make_unique<FounderLook>(s.addr, g.cl->Addr());
    }
    return g.founderGone;
}

} // namespace

namespace {

// What a silence no longer holds once the ticks are back: the look at the founder after the first
// second, the room held ready after the second.
void calm(Game& g, bool quiet, bool silent) {
    if (!quiet) {
        retireLook(g);
        g.founderGone = false;
    }
    if (!silent) {
        g.standby.reset(); // the founder's ticks are back: the room held ready goes
        g.standbyLooked.reset();
    }
}

} // namespace

bool updateSilence(Game& g, bool quiet, bool silent) {
    if (followHeir(g)) {
        return true;
    }
    calm(g, quiet, silent);
    if (!quiet || !g.cl || g.srv) {
        return false;
    }
    Succession s = successionOf(*g.cl, silent);
    if (!s.go) {
        return false;
    }
    if (s.me) {
        return silent && standBy(g, s);
    }
    // A child whose own link is down stays on the map: its seat is taken over once the link is
    // back (resumeSeat). Only a founder's computer that is gone sends it to the heir.
    if (!founderGone(g, s) || !silent) {
        return false;
    }
    goToHeir(g, s, "Místnost neodpovídá.");
    return true;
}

std::string rejoinAddress(Game& g) {
    if (g.handGen == 0 || g.handFrom.empty() || g.back->addr != g.handAddr) {
        return g.back->addr;
    }
    g.handTurn = !g.handTurn;
    return g.handTurn ? g.back->addr : g.handFrom;
}

namespace {

// The lost room is still there: only this window's link broke, nobody took over. Kept when it is
// the generation that was lost.
bool keepLostRoom(Game& g, const client::Client& cl) REQUIRES(cl.Mu) {
    const bool same = cl.Gen == g.handGen - 1;
    g.handGen = same ? 0 : g.handGen;
    if (same && g.handFollow) {
        g.handFollow = false;
        g.namedAddr.clear(); // the heir runs nothing: no second look until one is named
    }
    return same;
}

// At the heir's address only the room that was named is kept; a dial that reached another keeps
// dialling the named address.
bool keepHeirRoom(Game& g, const client::Client& cl) REQUIRES(cl.Mu) {
    if (cl.Gen != g.handGen) {
        return false;
    }
    g.handGen = 0;
    g.handShow = true;
    if (g.handFollow) {
        // The founder's window is a player at the heir's now; its own room, empty, goes.
        g.handFollow = false;
        g.srv.reset();
        g.token.clear();
    }
    return true;
}

} // namespace

bool keepHandedOver(Game& g, client::Client& cl, const std::string& address) {
    if (g.handGen == 0 || (address != g.handAddr && address != g.handFrom)) {
        return true;
    }
    const std::lock_guard lock(cl.Mu);
    if (address == g.handFrom && address != g.handAddr) {
        return keepLostRoom(g, cl);
    }
    return keepHeirRoom(g, cl);
}

void showHandNote(Game& g) {
    if (!g.handShow || !g.cl) {
        return;
    }
    const std::lock_guard lock(g.cl->Mu);
    // A round's start message clears the lines, and it comes right after the welcome.
    if (g.handPhase == proto::Phase::Lobby || g.cl->W > 0) {
        g.cl->Log.push_back(g.handNote);
        g.handShow = false;
    }
}

} // namespace tunelov::app
