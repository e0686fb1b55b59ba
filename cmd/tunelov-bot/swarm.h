#pragma once

// Many bots in one room, driven from one thread: each bot is a TCP connection on an Asio event
// loop that the caller owns and runs, speaking the game stream through proto (LineSplitter,
// Decode, EncodeLine) without a Client and without threads of its own. A bot holds a random arrow
// key for a random while and steps at the pace a real client keeps (150 ms through tunnel, 300 ms
// when digging), so the room sees what a classroom of players would send.
//
// Every bot of a room receives the same tick bytes, so decoded lines are shared through a cache
// keyed by the line itself: a tick is decoded once per process, not once per bot, and bots read in
// turn into one large buffer, so a tick is rarely copied on its way. That is what lets one core
// drive a thousand bots. Everything here runs on the loop's thread; nothing locks.
//
// Bounds: a line longer than proto::ClientMaxLine drops its bot, a bot keeps at most 64 KiB
// unsent (later steps are lost), a map side past 32768 is ignored, and the cache keeps at most
// 2048 lines or 128 MiB. Failures are values, never exceptions: a connection that fails or breaks
// closes only its bot and is reported in its BotReport (and through onDrop), the first failed
// connect in ConnectError.

#include "base/clock.h"
#include "proto/lines.h"
#include "proto/msg.h"

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace tunelov::bot {

struct SwarmOptions {
    int count = 1;
    std::string name = "Bot"; // bots are named name1 … nameN
    std::string animal = "mravenec";
    std::string addrText;     // the room's address as the user gave it, for messages
    bool walk = true;         // bots hold keys and step; false: they only listen
    bool recordTicks = false; // keep every tick's arrival time (for the benchmarks)
    // Told (on the loop's thread) when a bot that was in the room loses its connection: the
    // bot's name and why, in Czech. Unset: nothing is said.
    std::function<void(const std::string& name, const std::string& why)> onDrop;
};

// What one bot did, for its summary line.
struct BotReport {
    std::string name;
    std::int64_t id = 0;
    std::int64_t steps = 0;
    std::int64_t crystals = 0; // in the current or last round
    std::int64_t meets = 0;    // meetings of this bot in the current or last round
    std::int64_t ticks = 0;
    std::optional<SteadyTime> firstTick;
    std::optional<SteadyTime> lastTick;
    std::optional<std::string> err; // why its connection ended, in Czech
    bool dropped = false;           // it was in the room and lost the connection
};

class Swarm {
public:
    Swarm(asio::io_context& io, SwarmOptions opts);
    ~Swarm();
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    // Starts every bot's connection to the endpoint; each says hello once it is connected.
    void Connect(const asio::ip::tcp::endpoint& to);
    // One 60 Hz frame of key presses and steps; call it from the loop's thread.
    void Frame(SteadyTime now);
    // Closes every connection; the loop's pending handlers then finish.
    void Close();

    // The first connection failure, as "nelze se připojit k ADRESA (důvod)"; empty while none.
    const std::string& ConnectError() const { return connectError_; }
    int Connected() const { return connected_; }
    int Welcomed() const { return welcomed_; }
    int Lost() const { return lost_; }
    // Bots that were admitted to the room and then lost their connection (not counting Close).
    int Dropped() const { return dropped_; }
    // Bots that have a welcome and have seen a lobby listing at least `players` online players.
    int SeenRoster(std::int64_t players) const;
    // Bytes of lobby messages received by all bots together (each bot's copy counts).
    std::uint64_t LobbyBytes() const { return lobbyBytes_; }
    // Every bot's tick arrival times, when recordTicks is set.
    std::vector<const std::vector<SteadyTime>*> TickTimes() const;
    std::vector<BotReport> Reports() const;
    void ResetTicks(); // forgets the ticks seen so far (a benchmark's warm-up)

    struct Bot;

private:
    struct Decoded;
    std::shared_ptr<const Decoded> decode(std::string_view line);
    // Keeps d under key, forgetting the oldest lines beyond CacheLines or CacheBytes.
    void remember(std::uint64_t key, std::shared_ptr<const Decoded> d);
    void onLine(Bot& b, std::string_view line);
    void onLobby(Bot& b, const proto::Msg& m, std::size_t lineSize);
    void onStart(Bot& b, const proto::Msg& m);
    void onTick(Bot& b, const proto::Msg& m);
    void onConnected(Bot& b, const asio::error_code& ec);
    void read(Bot& b);
    // One read into the shared buffer and the lines it completes; the read's failure drops b.
    void onReadable(Bot& b, asio::error_code ec);
    void readFailed(Bot& b, const asio::error_code& ec);
    std::size_t readSome(Bot& b, asio::error_code& ec); // without blocking, into readBuf_
    void send(Bot& b, const proto::Msg& m);
    void flush(Bot& b);
    void drop(Bot& b, std::string why);
    void drive(Bot& b, SteadyTime now);

    asio::io_context& io_;
    SwarmOptions opts_;
    std::vector<char> readBuf_; // every bot reads into it in turn
    std::vector<std::unique_ptr<Bot>> bots_;
    std::unordered_multimap<std::uint64_t, std::shared_ptr<const Decoded>> cache_;
    std::deque<std::uint64_t> cacheOrder_; // the keys of cache_, oldest first
    std::size_t cacheBytes_ = 0;
    std::mt19937_64 rng_;
    std::string connectError_;
    int connected_ = 0;
    int welcomed_ = 0;
    int lost_ = 0;
    int dropped_ = 0;
    std::uint64_t lobbyBytes_ = 0;
};

} // namespace tunelov::bot
