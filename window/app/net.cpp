// The operations that tie the screens to the network: founding a room, joining one, leaving it,
// and the environment presets of start-up.

#include "window/app/app.h"

#include "base/os.h"
#include "base/utf8.h"
#include "client/finder.h"
#include "net/lan.h"
#include "proto/records.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <utility>

namespace tunelov::app {

namespace {

std::string_view animalKey(int animal) {
    const auto row = static_cast<std::size_t>(animal);
    return row < proto::Animals.size() ? proto::Animals[row].Key : proto::Animals[0].Key;
}

} // namespace

std::string newToken() {
    std::array<std::uint8_t, 8> bytes{};
    SystemRandom(bytes);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string token;
    for (const std::uint8_t b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0x0F];
    }
    return token;
}

void ensureFinder(Game& g) {
    if (!g.finder) {
        g.finder =
            g.opts.newFinder ? g.opts.newFinder(g.opts.finder) : client::NewFinder(g.opts.finder);
    }
}

void host(Game& g) {
    if (!g.srv) {
        g.token = newToken();
        server::Options o = g.opts.server;
        o.heirs = true; // a window's room goes on at an heir's when the founder's computer goes
        auto srv = server::Server::New("Místnost – " + ToUtf8(trimSpace(g.name)), g.token, o);
        srv->Log = [](std::string_view) {};
        if (!srv->Listen()) {
            g.err = "Místnost nejde založit – na tomhle počítači už jedna běží?";
            return;
        }
        g.srv = std::move(srv);
    }
    join(g, g.opts.hostAddr ? g.opts.hostAddr(*g.srv) : "127.0.0.1", g.token);
}

namespace {

// The dial's options: the given time-out instead of the options' own, observing when asked, and
// by default the check whether this computer could run the room should it be named heir.
client::DialOptions dialOptions(const Options& opts, std::chrono::milliseconds timeout,
                                bool watch) {
    client::DialOptions dial = opts.dial;
    if (timeout.count() > 0) {
        dial.timeout = timeout;
    }
    dial.watch = dial.watch || watch;
    if (!dial.canHost) {
        dial.canHost = [game = opts.server.gamePort, probe = opts.server.probePort] {
            return listenablePort(game, probe);
        };
    }
    return dial;
}

} // namespace

PendingDial::PendingDial(const Options& opts, std::string addr_, std::string name,
                         std::string animal, std::string token_, std::chrono::milliseconds timeout,
                         bool watch)
    : addr(std::move(addr_)), token(std::move(token_)) {
    worker_ = std::thread([this, dialer = opts.dialer, dialOpts = dialOptions(opts, timeout, watch),
                           name = std::move(name), animal = std::move(animal)] {
        auto cl = dialer ? dialer(addr, name, animal, token, dialOpts)
                         : client::Client::Dial(addr, name, animal, token, dialOpts);
        const MutexLock lock(mu_);
        out_.emplace(std::move(cl));
    });
}

PendingDial::~PendingDial() {
    worker_.join();
}

bool PendingDial::Done() {
    const MutexLock lock(mu_);
    return out_.has_value();
}

Result<std::unique_ptr<client::Client>> PendingDial::Take() {
    const MutexLock lock(mu_);
    if (!out_) {
        return Error{"the dial has not finished"};
    }
    auto cl = std::move(*out_);
    out_.reset();
    return cl;
}

void join(Game& g, const std::string& address, const std::string& token, bool typed,
          std::chrono::milliseconds timeout, bool watch) {
    if (g.dialing) {
        return; // one dial at a time; the child sees it connecting
    }
    watch = watch || g.watch;
    // An observer of a room founded elsewhere is the teacher when given that room's token.
    const std::string& use = watch && token.empty() ? g.hostToken : token;
    g.dialing =
        std::make_unique<PendingDial>(g.opts, address, ToUtf8(trimSpace(g.name)),
                                      std::string(animalKey(g.animal)), use, timeout, watch);
    g.joined = WayBack{address, use, typed, watch};
}

void joinNow(Game& g, const std::string& address, const std::string& token) {
    const std::string name = ToUtf8(trimSpace(g.name));
    const std::string animal(animalKey(g.animal));
    client::DialOptions opts = g.opts.dial;
    opts.watch = opts.watch || g.watch;
    const std::string& use = g.watch && token.empty() ? g.hostToken : token;
    auto cl = g.opts.dialer ? g.opts.dialer(address, name, animal, use, opts)
                            : client::Client::Dial(address, name, animal, use, opts);
    finishJoin(g, std::move(cl), address, use, true);
    if (g.joined) {
        g.joined->watch = g.watch;
    }
}

namespace {

// A dial that failed. The message of a break stays while the window keeps trying the lost room (a
// refusal means that nothing listens there any more); a room that turned the hello down (a
// removed name, a locked room) says why itself.
void joinFailed(Game& g, const Error& e, const std::string& address) {
    if (g.rejoin && g.back && (g.back->addr == address || address == g.handFrom)) {
        g.backClosed = e.text.find("refused") != std::string::npos;
        return;
    }
    g.err = e.refused ? e.text
                      : "Na adresu " + address + " se nejde připojit. Je správně? Běží tam server?";
}

} // namespace

void finishJoin(Game& g, Result<std::unique_ptr<client::Client>> cl, const std::string& address,
                const std::string& token, bool typed) {
    if (cl && !keepHandedOver(g, **cl, address)) {
        cl = Error{"refused: another generation"};
    }
    if (!cl) {
        joinFailed(g, cl.error(), address);
        return;
    }
    g.cl = std::move(cl).value();
    g.scr = Page::Play;
    g.err.clear();
    g.ask = false;
    g.back.reset();
    g.rejoin = false;
    g.lostAt.reset();
    const bool watch = g.joined && g.joined->watch;
    g.joined = WayBack{address, token, typed, watch};
}

void cancelJoin(Game& g) {
    if (g.dialing) {
        g.abandoned.push_back(std::move(g.dialing));
    }
}

void leave(Game& g, const std::string& message) {
    if (g.cl) {
        g.cl->Close();
        g.cl.reset();
    }
    g.standby.reset(); // a room held ready for a round this window no longer plays
    g.scr = Page::Rooms;
    g.err = message;
    g.ask = false;
    g.teacher = TeacherList{};
    ensureFinder(g);
}

void refreshAddresses(Game& g) {
    auto list = g.opts.interfaces ? g.opts.interfaces() : net::Interfaces();
    if (!list) {
        g.lan.clear();
        g.ownIPs.clear();
        return;
    }
    g.lan = net::LanAddressesOf(*list);
    g.ownIPs = client::localIPs(*list);
}

bool isOwnRoom(const Game& g, const std::string& address) {
    if (!g.srv) {
        return false;
    }
    const std::size_t colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const std::string port = colon == std::string::npos ? "4747" : address.substr(colon + 1);
    if (port != std::to_string(g.srv->GamePort())) {
        return false;
    }
    return host == "localhost" || host.starts_with("127.") ||
           std::find(g.ownIPs.begin(), g.ownIPs.end(), host) != g.ownIPs.end();
}

std::string ownToken(const Game& g, const std::string& address) {
    return isOwnRoom(g, address) ? g.token : "";
}

void ApplyWatchPreset(Game& g) {
    g.watch = true;
    if (trimSpace(g.name).empty()) {
        g.name = U"Pozorovatel";
    }
    g.scr = Page::Rooms;
    g.sel = 0;
    ensureFinder(g);
}

void ApplyPresets(Game& g, std::string_view jmeno, std::string_view adresa) {
    if (!jmeno.empty()) {
        g.name = ToU32(jmeno);
    }
    if (g.watch) {
        ApplyWatchPreset(g);
    }
    if (!adresa.empty() && !g.name.empty()) {
        joinNow(g, std::string(adresa), "");
    }
}

} // namespace tunelov::app
