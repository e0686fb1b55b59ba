#pragma once

// The window program's controller: the one state record of the front end and the operations that
// move it between the name screen, the room list, the address screen and a room. Nothing here
// knows the display library, so the whole screen flow runs in tests without a window.

#include "client/client.h"
#include "client/finder.h"
#include "cmd/tunelov-dovu/app/app_sound.h"
#include "cmd/tunelov-dovu/display/canvas.h"
#include "cmd/tunelov-dovu/display/input.h"
#include "server/server.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tunelov::app {

// What the game needs from the outside world. The defaults are the real game; tests move the
// ports off the fixed ones, keep the finder from broadcasting and count calls to the client.
struct Options {
    server::Options server; // the room server founded by host
    // The address host dials to reach its own server; "127.0.0.1" (the game port) by default.
    std::function<std::string(const server::Server&)> hostAddr;
    client::DialOptions dial;
    client::FinderOptions finder;
    std::function<std::unique_ptr<client::Finder>(client::FinderOptions)> newFinder;
    // How Update reaches the client's Start and Move; Client::Start and Client::Move by default.
    std::function<void(client::Client&)> start;
    std::function<void(client::Client&, std::string_view)> move;
};

// The front end's state for the whole life of the process. Only the display loop's thread reads
// or writes it, so it has no lock of its own; cl's mirror is read under cl->Mu.
struct Game {
    std::string scr = "name"; // "name", "rooms", "addr" or "play"
    std::u32string name;
    int animal = 0; // row of proto::Animals
    std::unique_ptr<client::Finder> finder;
    int sel = 0; // row of the room list: rooms, then "found a room", then "type an address"
    std::u32string addr;
    // Declared before cl so that the client goes first when the process winds down.
    std::unique_ptr<server::Server> srv;
    std::string token;
    std::unique_ptr<client::Client> cl; // set exactly while scr is "play"
    std::string err;
    bool ask = false;
    SoundCues sound; // the sound switch and what the last tick showed

    Options opts;
};

inline constexpr std::size_t NameLimit = 16;
inline constexpr std::size_t AddrLimit = 40;

// One tick of keyboard handling for the current screen.
void Update(Game& g, const Input& in);
// One frame: the background, then the current screen's drawer.
void Draw(Game& g, Canvas& c);

// Applies the two environment presets as start-up does (empty means unset): the name is taken
// whole, and with a name the address is joined at once.
void ApplyPresets(Game& g, std::string_view jmeno, std::string_view adresa);

// Internal operations, public for tests.
bool pressed(const Input& in, Key k);
bool moveRepeat(int d);
bool backspaceRepeat(int d);
bool nameChar(char32_t c);
bool addrChar(char32_t c);
std::u32string typeInto(std::u32string buf, std::size_t limit, const Input& in,
                        bool (*accept)(char32_t));
std::u32string trimSpace(std::u32string_view s); // Unicode White_Space at both ends
std::string newToken();
void host(Game& g);
void join(Game& g, const std::string& address, const std::string& token);
void leave(Game& g, const std::string& message);
void ensureFinder(Game& g); // starts the finder unless one runs

} // namespace tunelov::app
