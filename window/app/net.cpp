// The operations that tie the screens to the network: founding a room, joining one, leaving it,
// and the environment presets of start-up.

#include "window/app/app.h"

#include "base/os.h"
#include "base/utf8.h"
#include "client/finder.h"
#include "net/lan.h"
#include "proto/records.h"

#include <algorithm>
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
    return RandomHex(8);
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
                         bool watch, std::string key)
    : addr(std::move(addr_)), token(std::move(token_)) {
    client::DialOptions dialOpts = dialOptions(opts, timeout, watch);
    dialOpts.key = std::move(key);
    worker_ = std::thread([this, dialer = opts.dialer, dialOpts = std::move(dialOpts),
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
    const auto key = g.seatKeys.find(address);
    g.dialing = std::make_unique<PendingDial>(g.opts, address, ToUtf8(trimSpace(g.name)),
                                              std::string(animalKey(g.animal)), use, timeout, watch,
                                              key == g.seatKeys.end() ? "" : key->second);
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

// The seat key the room gave this connection, for a dial back to the same address.
void keepSeatKey(Game& g, const std::string& address) {
    std::string key;
    {
        const std::lock_guard lock(g.cl->Mu);
        key = g.cl->Key;
    }
    if (key.empty()) {
        g.seatKeys.erase(address);
        return;
    }
    if (g.seatKeys.size() >= MaxSeatKeys && !g.seatKeys.contains(address)) {
        g.seatKeys.clear(); // a window that sat in this many rooms keeps only the newest
    }
    g.seatKeys[address] = std::move(key);
}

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
    keepSeatKey(g, address);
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
    stopResume(g);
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

namespace {

// The connection that took the seat over replaces the silent one; the room has already closed
// that one's other end. The steps the room never took go again on the new one, so the animal
// walks on from where the child sees it.
void playOn(Game& g, std::unique_ptr<client::Client> cl) {
    cl->CarrySteps(*g.cl);
    g.cl->Close();
    g.cl = std::move(cl);
    g.sound.seen = false; // the same room: no cue of its own (its step count starts anew)
    keepSeatKey(g, g.joined->addr);
}

client::Seat seatOf(const Game& g, const std::string& key) {
    client::Seat seat;
    seat.addr = g.joined->addr;
    seat.name = ToUtf8(trimSpace(g.name));
    seat.animal = std::string(animalKey(g.animal));
    seat.token = g.joined->token;
    seat.opts = dialOptions(g.opts, {}, g.joined->watch);
    seat.opts.key = key;
    return seat;
}

} // namespace

void stopResume(Game& g) {
    g.resumeBroken.reset();
    if (g.resume) {
        g.resume->Stop();
        g.resumesStopped.push_back(std::move(g.resume));
    }
}

namespace {

// The seat taker under way: its connection swapped in once there; true when that, or waiting for
// the dial that will bring it, used up the tick.
bool followResume(Game& g, bool silent, bool broken) {
    if (std::unique_ptr<client::Client> cl = g.resume->Take()) {
        playOn(g, std::move(cl));
        stopResume(g);
        return true;
    }
    if (broken) {
        // The room closes the old connection as it welcomes the new one, or closed it in a long
        // outage: the dials go on for ResumeAfterBreak, then the one under way is waited for.
        const SteadyTime now = steadyNow(g);
        g.resumeBroken = g.resumeBroken.value_or(now);
        if (now - *g.resumeBroken < client::ResumeAfterBreak && !g.resume->Over()) {
            return true;
        }
        g.resume->Stop();
        if (!g.resume->Over()) {
            return true;
        }
    }
    if (broken || !silent || g.resume->Over()) {
        stopResume(g); // the ticks came back on their own, or the room refused
    }
    return false;
}

} // namespace

bool resumeSeat(Game& g, bool silent, bool stuck, bool broken) {
    if (!g.cl || !g.joined) {
        return false;
    }
    if (g.resume) {
        return followResume(g, silent || stuck, broken);
    }
    if (broken && std::ranges::any_of(g.resumesStopped, [](const auto& r) { return !r->Over(); })) {
        return true; // the seat a stopped dial takes closes the old connection: see pollResumes
    }
    const auto key = g.seatKeys.find(g.joined->addr);
    if (silent && !broken && key != g.seatKeys.end()) {
        g.resume = std::make_unique<client::Resume>(seatOf(g, key->second), g.opts.dialer);
    }
    return false;
}

void pollResumes(Game& g) {
    for (const std::unique_ptr<client::Resume>& r : g.resumesStopped) {
        // A seat taken after the ticks came back: the room has closed the old connection.
        std::unique_ptr<client::Client> cl = r->Take();
        if (cl && g.cl && g.joined && g.scr == Page::Play) {
            playOn(g, std::move(cl));
        }
    }
    std::erase_if(g.resumesStopped,
                  [](const std::unique_ptr<client::Resume>& r) { return r->Over(); });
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
