// The operations that tie the screens to the network: founding a room, joining one, leaving it,
// and the environment presets of start-up.

#include "cmd/tunelov-dovu/app/app.h"

#include "base/utf8.h"
#include "proto/records.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <span>
#include <utility>

namespace tunelov::app {

namespace {

// The cast turns a negative row into a huge one, so the single comparison catches both ends: -1
// and a row past the table both give the first animal's key.
std::string_view animalKey(int animal) {
    const auto row = static_cast<std::size_t>(animal);
    return row < proto::Animals.size() ? proto::Animals[row].Key : proto::Animals[0].Key;
}

// The system's cryptographic source; getrandom may be interrupted or deliver fewer bytes.
void randomBytes(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // Interruptions are retried; any other error leaves the loop with got at the first
            // unfilled byte, and the fallback below fills the rest from there.
            break;
        }
    }
    // A kernel without getrandom: the library's own system source.
    std::random_device dev;
    for (; got < out.size(); ++got) {
        out[got] = static_cast<std::uint8_t>(dev());
    }
}

} // namespace

std::string newToken() {
    std::array<std::uint8_t, 8> bytes{};
    randomBytes(bytes);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string token;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", so eight bytes make 16
    // characters.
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
    // leave keeps the server, so hosting again rejoins the same room with the token it was founded
    // with.
    if (!g.srv) {
        g.token = newToken();
        auto srv =
            server::Server::New("Místnost – " + ToUtf8(trimSpace(g.name)), g.token, g.opts.server);
        srv->Log = [](std::string_view) {};
        if (!srv->Listen()) {
            g.err = "Místnost nejde založit – na tomhle počítači už jedna běží?";
            return;
        }
        // The server is stored only once it listens; after a failure g.srv stays empty and the
        // next attempt builds a new one.
        g.srv = std::move(srv);
    }
    join(g, g.opts.hostAddr ? g.opts.hostAddr(*g.srv) : "127.0.0.1", g.token);
}

void join(Game& g, const std::string& address, const std::string& token) {
    auto cl = client::Client::Dial(address, ToUtf8(trimSpace(g.name)), animalKey(g.animal), token,
                                   g.opts.dial);
    // A failed dial changes only err, so the player stays on the current screen.
    if (!cl) {
        g.err = "Na adresu " + address + " se nejde připojit. Je správně? Běží tam server?";
        return;
    }
    // cl and scr change together here and in leave, which keeps cl set exactly while scr is
    // "play".
    g.cl = std::move(cl).value();
    g.scr = "play";
    g.err.clear();
    g.ask = false;
}

void leave(Game& g, const std::string& message) {
    if (g.cl) {
        g.cl->Close();
        g.cl.reset();
    }
    g.scr = "rooms";
    g.err = message;
    g.ask = false;
    ensureFinder(g);
}

void ApplyPresets(Game& g, std::string_view jmeno, std::string_view adresa) {
    if (!jmeno.empty()) {
        g.name = ToU32(jmeno);
    }
    // This tests the record's name, not the preset, so a name already there also allows the join.
    if (!adresa.empty() && !g.name.empty()) {
        join(g, std::string(adresa), "");
    }
}

} // namespace tunelov::app
