#pragma once

// The authoritative server of one room: it accepts players on the game port, keeps the roster
// (offline players included, so they can come back), answers discovery probes and runs rounds at
// 20 ticks per second. Threads: one event loop owns every socket (listener, connections,
// discovery) and the tick timer, and it alone touches the room's state, so nothing is locked; a
// second thread writes the log. Any thread may make the public calls below: each runs on the loop
// and waits for it there (at once when the loop is not running yet), so they are short, and none
// may be made from the Log callback. Queueing to a connection never waits. The destructor closes
// every socket first and then joins both threads (the game itself never destroys its server).
// Errors come back as values (Result, Act); bounds are the caps of Options.

#include "base/clock.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "game/world.h"
#include "proto/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunelov::server {

// Settings that tests change; the defaults are the game's.
struct Options {
    std::uint16_t gamePort = 4747;  // 0: any free port (see Server::GamePort)
    std::uint16_t probePort = 4748; // 0: any free port (see Server::ProbePort)
    std::size_t queueCap = 512;     // encoded messages waiting per connection
    // Bytes waiting per connection. With the 256 KiB socket buffer this drops a peer that stops
    // reading after about 25 s of a large room's ticks, as the message cap does for a small room.
    std::size_t queueBytes = 8 << 20;
    // Open connections: a full roster and room to spare for those still saying hello. At the cap
    // the oldest connection that has not said hello is closed to make room; when every
    // connection has, the new one is refused.
    std::size_t connCap = 1536;
    // Players the room knows, online or not. A new name at the cap replaces the player that has
    // been offline longest; only when all are online is the newcomer refused. No higher than the
    // longest roster a client accepts (1,024), or every client would drop the room's lobby.
    std::size_t rosterCap = 1024;
    // Hellos admitted per tick period (50 ms); more wait for the next period, none is refused.
    std::size_t admitsPerTick = 50;
    // The seed of each round's map; by default the wall clock in nanoseconds since 1970.
    std::function<std::int64_t()> seed;
    // Each seat's secret key (see proto/msg.h, "Taking a seat over"); by default SeatKeyBytes
    // random bytes as hex. Tests make them predictable; an empty key gives the seat none.
    std::function<std::string()> seatKey;
    // Round time (elapsed seconds of meetings and of the end); by default the steady clock. The
    // tick loop always paces itself by the real steady clock.
    SteadyClock clock;
    // Makes each round's map from the size for the players and the seed; by default
    // game::World::New. Tests use it to lay out known terrain around the spawn squares.
    std::function<game::World(std::int64_t W, std::int64_t H, std::int64_t seed)> world;
    // When false, Listen starts no tick loop; tests then call Tick() by hand.
    bool tickLoop = true;
    // Observers (projectors) watching at once; more are refused. Each costs a player's traffic.
    std::size_t watchCap = 8;
    // Removed names (with their tokens) remembered; the oldest is forgotten beyond this.
    std::size_t banCap = 64;
    // Whether the room names an heir that can run it on when the founder's computer goes (the
    // window's rooms do; a teacher's headless host only when asked). Off: no heir message is
    // ever sent, and the room's bytes are what they were before hand-overs existed.
    bool heirs = false;
};

// Everything a window mirrors of a room, from which an heir's window starts the room again
// (Server::NewFrom). Scores and groups are the roster's; positions only for players in the
// round.
struct RoomState {
    std::string room;
    std::int64_t gen = 0;                     // the generation the new room runs as (at least 1)
    proto::Phase phase = proto::Phase::Lobby; // Lobby, Game or End; None is refused
    std::vector<proto::PlayerInfo> players;
    std::int64_t W = 0; // the map, in a round or after one; empty in the lobby
    std::int64_t H = 0;
    std::vector<proto::Cell> cells;
    std::vector<proto::Pos> pos;
    std::vector<proto::Meet> meets;
    std::int64_t elapsed = 0; // seconds played in the round
    std::int64_t limit = 0;   // one of Limits
    bool paused = false;
    bool locked = false;
};

// The smallest map side a room accepts from a state: a late joiner's spawn needs seven squares.
inline constexpr std::int64_t MinMapSide = 7;
// The largest map a room accepts from a state: the largest any roster gets (game::SizeFor).
inline constexpr std::int64_t MaxMapW = 240;
inline constexpr std::int64_t MaxMapH = 120;
// The longest round a state may claim to have run: ten days, far beyond any lesson.
inline constexpr std::int64_t MaxElapsed = 864'000;

// Whether a state can seed a room with these options: checked like any decoded input (it came
// over the network into a window). The error names the first fault.
Result<void> CheckState(const RoomState& st, const Options& opts);

// What a teacher's act did, for a console to put into words.
enum class Act {
    Done,
    Unchanged,  // already so: paused, running, locked, the same name...
    NoRound,    // pausing, resuming or ending needs a running round
    NoPlayer,   // no player of that name (or id)
    TwoPlayers, // the name is ambiguous: several players share it
    IsHost,     // the host cannot be removed
    BadName,    // a rename to a blank name, or to another player's name
    BadLimit,   // not one of the allowed limits
    NotBanned,  // allow: the name is not on the list
};

// The time limits a room accepts, in seconds; 0 is none.
inline constexpr std::int64_t Limits[] = {0, 180, 300, 600, 900};

class Server {
public:
    static std::unique_ptr<Server> New(std::string room, std::string token, Options opts = {});
    // A room that goes on from st (an heir's window, after the founder's computer went): every
    // player is on the roster offline with its id, score, group and place, and comes back by
    // name. Refuses a state that CheckState refuses.
    static Result<std::unique_ptr<Server>> NewFrom(RoomState st, std::string token,
                                                   Options opts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Set before Listen, read-only afterwards.
    std::string Room;
    std::string Token;
    // Every log line goes here, from the server's log thread (never on the room's thread), in the
    // order the lines arose; under a flood some are left out and counted. It must not call back
    // into the server. The default writes to stderr with the date and time.
    std::function<void(std::string_view)> Log;

    // Opens the game port and the discovery port and starts serving. Called once.
    Result<void> Listen();
    // Starts a round, whatever the phase.
    void Start();
    // The phase and one line per online player ("<emoji> <name>") in id order.
    std::pair<proto::Phase, std::vector<std::string>> Status();

    // The teacher's acts, as the host's connection may send them; any thread. Players are
    // named as at joining: under case folding.
    Act Pause();
    Act Resume();
    Act SetLimit(std::int64_t seconds);
    Act Kick(std::string_view name);
    Act Rename(std::string_view name, std::string_view newName);
    Act Lock(bool locked);
    Act Allow(std::string_view name);
    // Ends the running round at the next tick, as the host's "end" does.
    Act End();
    // The roster in id order, offline players included.
    std::vector<proto::PlayerInfo> Players();
    // The founder ends the room for everyone: tells every window not to hand it on ("bye") and
    // waits at most `wait` for those words to be written. The caller then destroys the server.
    void Farewell(std::chrono::milliseconds wait);

    // The ports actually bound (useful when the options asked for port 0).
    std::uint16_t GamePort() const;
    std::uint16_t ProbePort() const;

    // One tick of the round, as the tick loop runs it (for tests with tickLoop off).
    void Tick();
    // For tests: waits at most timeout until player id has reported step counter seq (the "seq"
    // of the last step message received from it). Steps travel on their own, with no reply, so
    // this is how a test knows they are queued before it calls Tick.
    bool WaitGot(std::int64_t id, std::int64_t seq, std::chrono::milliseconds timeout);

    struct Impl;
    // The room's private state, for the server's own benchmarks (server/impl.h).
    Impl& Internals() { return *impl_; }

private:
    explicit Server(Options opts);
    std::unique_ptr<Impl> impl_;
};

} // namespace tunelov::server
