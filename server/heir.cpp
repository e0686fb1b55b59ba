// Naming the heir: the player whose window will run the room on if the founder's computer goes.
// The choice is stable: the candidate is the admitted player connected longest on another
// computer than the host's, and once it has said it can listen it stays the heir while it is
// online. Everything here runs with mu held and only queues messages.

#include "server/impl.h"

namespace tunelov::server {

namespace {

constexpr std::int64_t MaxPort = 65535;

} // namespace

std::string AddressOf(std::string_view remote) {
    const std::size_t colon = remote.rfind(':');
    return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

proto::Msg Server::Impl::heirMsg() const {
    proto::Msg m;
    m.T = proto::Kind::Heir;
    m.ID = heirID;
    m.Addr = heirAddr;
    m.Gen = gen + 1;
    return m;
}

// Another computer than the host's: compared by the address the room sees, so a founder on
// loopback makes every other address another computer. A room without a host (a headless one)
// has every player on another computer.
bool Server::Impl::eligible(const Client& cl) const {
    return cl.id != hostID && !declined.contains(cl.id) && AddressOf(cl.remote) != hostIP;
}

void Server::Impl::pickHeir() {
    if (!opts.heirs || keepHeir()) {
        return;
    }
    if (const auto it = clients.find(asked); it != clients.end() && eligible(*it->second)) {
        return; // its answer is awaited (a seat taken over may have become the host's meanwhile)
    }
    asked = 0;
    const Client* best = candidate();
    if (best == nullptr) {
        return;
    }
    asked = best->id;
    askedAt = clock();
    proto::Msg q;
    q.T = proto::Kind::HeirAsk;
    q.Gen = gen + 1;
    sendTo(asked, q);
}

// The heir named stays while it is online; one that left is unnamed, so that nobody dials a window
// that is gone. False when there is no heir now.
bool Server::Impl::keepHeir() {
    if (heirID == 0) {
        return false;
    }
    const auto it = clients.find(heirID);
    if (it != clients.end() && eligible(*it->second)) {
        return true;
    }
    heirID = 0;
    heirAddr.clear();
    broadcast(heirMsg());
    return false;
}

// The eligible connection that has been here longest.
const Client* Server::Impl::candidate() const {
    const Client* best = nullptr;
    for (const auto& [id, cl] : clients) {
        if (eligible(*cl) && (best == nullptr || cl->joined < best->joined)) {
            best = cl;
        }
    }
    return best;
}

void Server::Impl::answerHeir(const Client& cl, const proto::Msg& m) {
    if (!opts.heirs || cl.id == 0 || cl.id != asked || m.Gen != gen + 1 || !eligible(cl)) {
        return; // unasked, an answer to an older question, or from the host's computer now
    }
    asked = 0;
    if (m.Port <= 0 || m.Port > MaxPort) {
        declined.insert(cl.id);
        log("Hráč č. " + std::to_string(cl.id) + " nemůže místnost převzít.");
        pickHeir();
        return;
    }
    heirID = cl.id;
    heirAddr = AddressOf(cl.remote) + ":" + std::to_string(m.Port);
    log("Místnost by převzal hráč č. " + std::to_string(heirID) + " (" + heirAddr + ").");
    broadcast(heirMsg());
}

// A window that does not know the question never answers it: it is passed over after a while.
void Server::Impl::heirTimeout() {
    if (asked == 0 || clock() - askedAt < proto::HeirAskFor) {
        return;
    }
    declined.insert(asked);
    asked = 0;
    pickHeir();
}

} // namespace tunelov::server
