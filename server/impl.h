#pragma once

// The server's private parts, shared by its source files (the room's messages and lobby in
// server.cpp, rounds in round.cpp, names in names.cpp, the event loop in loop.cpp) and by its
// tests, fuzz targets and benchmarks. Nothing here touches sockets: the loop (server/loop.h) owns
// them and feeds the room lines and ticks through the operations below, and so can a test.
// Threads: every room member is touched on the room's thread only (server/room_thread.h), which
// clang's analysis checks through GUARDED_BY(RoomThread) and debug builds assert through
// OnRoomThread; other threads go through Impl::call. Nothing is locked, so nothing does I/O or
// decoding under a lock. Bounds are the named caps of Options (connections, roster, queued
// messages and bytes, admissions per tick, observers, removed names). Malformed input is dropped
// without a reply; a peer over a cap is marked doomed and closed by the loop, which touches no
// other connection.

#include "base/thread_annotations.h"
#include "game/world.h"
#include "proto/msg.h"
#include "server/client.h"
#include "server/log_writer.h"
#include "server/room_thread.h"
#include "server/server.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tunelov::server {

struct Loop;

// One queued step: its direction (already checked) and the counter the client sent with it.
struct Step {
    proto::Dir d;
    std::int64_t seq = 0;
};

// One player the room knows, online or not: its roster entry and its part in the round. Lives in
// Impl::players, on the room's thread.
struct Player : proto::PlayerInfo {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::deque<Step> steps;
    std::int64_t seq = 0;
    std::int64_t got = 0;
    bool inGame = false;
    std::uint64_t offlineSince = 0; // Impl::offlineCount when it went offline
    std::string folded;             // its name under case folding (the key of Impl::byName)
    std::string token;              // the token of its latest hello, remembered if it is removed
    std::string key; // the seat's secret key: a hello with it takes the seat over (SeatKeyBytes)

    const proto::PlayerInfo& Info() const { return *this; }
};

// Random bytes of a seat's key: nobody guesses another child's seat.
inline constexpr std::size_t SeatKeyBytes = 16;

// The most positions a merged tick may carry: no more than a client accepts in one message.
inline constexpr std::size_t MaxTickPositions = 1024;

// Merges the tick `fresh` (bytes b) into the last unsent tick of `out` when only passable
// messages stand after it: the merged tick goes last, with the newest positions, every change in
// order and the footprints of the peer's own group (player `id`). Returns the queue entry taken
// out, so the caller can settle the caps; nothing when the tick is to be queued on its own.
std::optional<Outgoing> MergeTick(std::deque<Outgoing>& out, std::int64_t id,
                                  const std::shared_ptr<const TickBody>& fresh, const Bytes& b);
// The bytes of a queued message, encoding a merged tick on first use.
const Bytes& EncodedOf(Outgoing& o);

// An observer's connection: admitted without a player, id 0, never on the roster.
struct Watcher {
    Client* cl = nullptr;
    bool host = false; // it presented the host token
};

// A removed player's name and token, refused at hello until the host allows the name again.
struct Ban {
    std::string name;   // as it was on the roster, for the host's list
    std::string folded; // what a hello's name is matched by
    std::string token;  // empty: none to refuse
};

struct Server::Impl {
    Impl(Server& self, Options opts);
    ~Impl();

    Server& self;
    const Options opts;
    SteadyClock clock;
    LogWriter logs;

    std::map<std::int64_t, Player> players GUARDED_BY(RoomThread);
    std::unordered_multimap<std::string, std::int64_t> byName GUARDED_BY(RoomThread);
    std::map<std::int64_t, Client*> clients GUARDED_BY(RoomThread);
    std::int64_t nextID GUARDED_BY(RoomThread) = 0;
    std::int64_t hostID GUARDED_BY(RoomThread) = 0;
    std::uint64_t offlineCount GUARDED_BY(RoomThread) = 0;
    proto::Phase phase GUARDED_BY(RoomThread) = proto::Phase::Lobby;
    std::optional<game::World> world GUARDED_BY(RoomThread);
    SteadyTime started GUARDED_BY(RoomThread);
    std::vector<proto::Change> changes GUARDED_BY(RoomThread);
    std::vector<proto::Meet> meets GUARDED_BY(RoomThread);
    std::set<std::pair<std::int64_t, std::int64_t>> met GUARDED_BY(RoomThread);
    bool endAsked GUARDED_BY(RoomThread) =
        false; // the host sent "end": the next tick ends the round
    std::uint64_t ticks GUARDED_BY(RoomThread) = 0; // ticks run so far
    // The running (or last) round's number, counting from 1: a step of an earlier round is not
    // taken into a new one.
    std::int64_t round GUARDED_BY(RoomThread) = 0;
    bool ticking GUARDED_BY(RoomThread) = false; // a tick is queueing its messages
    // The teacher's settings and acts (teacher.cpp). The round's clock leaves out the time it
    // stood still: a pause and the countdown after it.
    std::vector<Watcher> watchers GUARDED_BY(RoomThread); // at most opts.watchCap
    std::deque<Ban> bans GUARDED_BY(RoomThread);          // oldest first, at most opts.banCap
    std::int64_t limit GUARDED_BY(RoomThread) = 0; // seconds of play a round may last; 0: none
    bool locked GUARDED_BY(RoomThread) = false;
    bool paused GUARDED_BY(RoomThread) = false;
    SteadyTime pausedAt GUARDED_BY(RoomThread);                // while paused: when it froze
    std::optional<SteadyTime> resumeAt GUARDED_BY(RoomThread); // after a resume: when play goes on
    std::chrono::nanoseconds stood GUARDED_BY(RoomThread){};   // still time of this round so far
    // Handing the room on (heir.cpp). gen is this room's generation; the heir it names runs the
    // next. Only an admitted player on another computer than the host's is asked, oldest
    // connection first; one that cannot listen (or does not answer in time) is passed over.
    std::int64_t gen GUARDED_BY(RoomThread) = 0;
    std::uint64_t joins GUARDED_BY(RoomThread) = 0; // admissions so far (Client::joined)
    std::string hostIP GUARDED_BY(RoomThread);      // the address of the host's last connection
    std::int64_t heirID GUARDED_BY(RoomThread) = 0; // the heir named; 0: none
    std::string heirAddr GUARDED_BY(RoomThread);    // where its room will listen
    std::int64_t asked GUARDED_BY(RoomThread) = 0;  // the candidate asked, its answer awaited
    SteadyTime askedAt GUARDED_BY(RoomThread);      // when it was asked
    std::set<std::int64_t> declined GUARDED_BY(RoomThread); // ids whose connection cannot listen
    // A join or a leave sends the roster at most once per LobbyEvery while the tick loop runs: a
    // class that rejoins at once (after a hand-over) would otherwise send every window the whole
    // roster once per window that came back. A change within the spacing is owed and paid by a
    // later tick; the other changes (a round starting or ending, the teacher's acts) go at once.
    static constexpr std::chrono::milliseconds LobbyEvery{100};
    SteadyTime lobbySent GUARDED_BY(RoomThread); // the real steady clock, as the tick loop's
    bool lobbyOwed GUARDED_BY(RoomThread) = false;
    // Connections with new messages (or doomed), for the loop to start writing or close.
    std::vector<Client*> dirty GUARDED_BY(RoomThread);

    // The event loop and its sockets; absent until Listen. Written by Listen before the loop
    // thread starts and by Stop after it ended.
    std::unique_ptr<Loop> loop;
    std::thread loopThread;
    std::atomic<bool> looping{false};      // the loop thread runs: it is the room's thread
    std::atomic<std::thread::id> loopId{}; // that thread, once it has started
    std::uint16_t gamePort = 0;
    std::uint16_t probePort = 0;

    Result<void> Listen();
    void startLoop(std::unique_ptr<Loop> l);
    void Stop();
    // Runs f on the room's thread and waits for it (at once when called there), then lets the
    // loop write what f queued. An exception from f comes back to the caller.
    void call(const std::function<void()>& f);
    Act act(const std::function<Act()>& f); // call for a teacher's act
    // Whether the calling thread may touch the room now.
    bool onRoomThread() const;

    // What the loop (or a test standing in for it) feeds the room. Each of these takes the room's
    // thread role itself (OnRoomThread), so it may be called with it held or not.
    // Whether a decoded line can change anything for a connection that is (not) admitted:
    // hello before admission; step, start and end after it. Other lines cost no room work.
    static bool relevant(const proto::Msg& m, bool admitted);
    // Acts on a connection's messages in order; true when it is admitted afterwards.
    bool handleAll(Client& cl, std::span<const proto::Msg> msgs);
    // The connection goes: the room forgets it, and an admitted one takes the disconnect steps
    // (offline, log, lobby). The record may be destroyed afterwards.
    void disconnect(Client& cl);
    // The discovery reply to one datagram, or nothing when it is not exactly the probe.
    std::optional<std::string> probeReply(std::string_view datagram);
    // One tick period: a round's step when one runs.
    void tick();

    // Messages and the lobby.
    void handle(Client& cl, const proto::Msg& m) REQUIRES(RoomThread);
    void queueStep(Client& cl, const proto::Msg& m) REQUIRES(RoomThread);
    void hello(Client& cl, const proto::Msg& m) REQUIRES(RoomThread);
    void join(Client& cl, const proto::Msg& m) REQUIRES(RoomThread);
    void seat(Client& cl, Player& p, const proto::Msg& m) REQUIRES(RoomThread);
    Player* keyed(std::string_view key) REQUIRES(RoomThread); // the seat with that key, if any
    std::string newSeatKey() const;
    void takeSeat(Client& cl, Player& p, const proto::Msg& m) REQUIRES(RoomThread);
    // had: on a seat taken over, the old connection's last step the room took (see welcomeMsg)
    void greet(Client& cl, Player& p, std::int64_t had = 0) REQUIRES(RoomThread);
    proto::Msg welcomeMsg(const Player& p, std::int64_t had) const REQUIRES(RoomThread);
    void leave(const Client& cl) REQUIRES(RoomThread);
    Player* admit(const std::string& name) REQUIRES(RoomThread);
    bool makeRoomFor(const std::string& name) REQUIRES(RoomThread);
    Player& addPlayer(const std::string& name, std::string folded) REQUIRES(RoomThread);
    void removePlayer(std::map<std::int64_t, Player>::iterator it) REQUIRES(RoomThread);
    void forgetName(const Player& p) REQUIRES(RoomThread); // takes it out of byName
    static Bytes encode(const proto::Msg& m);
    static Kind kindOf(proto::Kind t);
    void push(Client& cl, const Bytes& b, bool lobby = false, Kind kind = Kind::Barrier)
        REQUIRES(RoomThread);
    void doom(Client& cl) REQUIRES(RoomThread);
    void send(Client& cl, const proto::Msg& m) REQUIRES(RoomThread);
    void sendTo(std::int64_t id, const proto::Msg& m) REQUIRES(RoomThread);
    void broadcast(const proto::Msg& m, bool lobby = false) REQUIRES(RoomThread);
    // A tick for everyone: the same bytes to a peer that keeps up, merged for one that is behind.
    void broadcastTick(proto::Msg m) REQUIRES(RoomThread);
    void pushTick(Client& cl, const Bytes& b, const std::shared_ptr<const TickBody>& body)
        REQUIRES(RoomThread);
    void queue(Client& cl, Outgoing o) REQUIRES(RoomThread);
    void broadcastLobby() REQUIRES(RoomThread);
    void rosterChanged() REQUIRES(RoomThread); // a join or a leave: the lobby, spaced
    void payLobby() REQUIRES(RoomThread);      // an owed roster, once the spacing allows
    proto::Msg lobbyMsg() const REQUIRES(RoomThread);
    std::pair<proto::Phase, std::vector<std::string>> status() const REQUIRES(RoomThread);
    std::vector<proto::PlayerInfo> infos() const REQUIRES(RoomThread);
    std::int64_t online() const REQUIRES(RoomThread);
    void log(std::string line);

    // Handing the room on (heir.cpp).
    void pickHeir() REQUIRES(RoomThread);
    bool keepHeir() REQUIRES(RoomThread);
    const Client* candidate() const REQUIRES(RoomThread);
    void answerHeir(const Client& cl, const proto::Msg& m) REQUIRES(RoomThread);
    void heirTimeout() REQUIRES(RoomThread);
    bool eligible(const Client& cl) const REQUIRES(RoomThread);
    proto::Msg heirMsg() const REQUIRES(RoomThread);
    void seed(RoomState st) REQUIRES(RoomThread); // seed.cpp: a checked state becomes the room
    void seedPlayer(const proto::PlayerInfo& info) REQUIRES(RoomThread);
    void seedRound(RoomState st) REQUIRES(RoomThread);

    // Rounds.
    void start() REQUIRES(RoomThread);
    void freshRound() REQUIRES(RoomThread);
    void place(Player& p) REQUIRES(RoomThread);
    proto::Msg startMsg() const REQUIRES(RoomThread);
    std::vector<proto::Pos> positions() const REQUIRES(RoomThread);
    void step() REQUIRES(RoomThread);
    void walk(Player& p) REQUIRES(RoomThread);
    void move(Player& p, proto::Dir d) REQUIRES(RoomThread);
    void dig(std::int64_t x, std::int64_t y) REQUIRES(RoomThread);
    void meet() REQUIRES(RoomThread);
    void pairUp(Player& p, Player& q) REQUIRES(RoomThread);
    void inRound(std::vector<Player*>& L, std::vector<game::Point>& at) REQUIRES(RoomThread);
    void finish(bool allMet) REQUIRES(RoomThread);
    std::int64_t elapsedSecs() const REQUIRES(RoomThread);

    // The teacher's acts (teacher.cpp). Each checks nothing about who asked: handle does.
    bool isHost(const Client& cl) const REQUIRES(RoomThread);
    bool watching(const Client& cl) const REQUIRES(RoomThread);
    void handleTeacher(const proto::Msg& m) REQUIRES(RoomThread);
    bool banned(const proto::Msg& hello, const std::string& folded) const REQUIRES(RoomThread);
    void watch(Client& cl, const proto::Msg& m) REQUIRES(RoomThread);
    bool mayWatch(Client& cl, const proto::Msg& m, bool host) REQUIRES(RoomThread);
    void greetWatcher(Client& cl, bool host) REQUIRES(RoomThread);
    bool comesBack(const std::string& folded) const REQUIRES(RoomThread);
    void freeze() REQUIRES(RoomThread);
    void unseat(std::int64_t id) REQUIRES(RoomThread);
    Act mayRename(const Player& p, std::string_view raw, const std::string& name,
                  const std::string& folded) REQUIRES(RoomThread);
    // Whether a hello may come in: not removed, and not a new name in a locked room. Refuses
    // the connection with the reason when not.
    bool mayEnter(Client& cl, const proto::Msg& m, const std::string& name) REQUIRES(RoomThread);
    void refuse(Client& cl, std::string text) REQUIRES(RoomThread);
    Act pause() REQUIRES(RoomThread);
    Act resume() REQUIRES(RoomThread);
    Act setLimit(std::int64_t seconds) REQUIRES(RoomThread);
    Act kick(std::int64_t id) REQUIRES(RoomThread);
    Act rename(std::int64_t id, std::string_view raw) REQUIRES(RoomThread);
    Act lock(bool on) REQUIRES(RoomThread);
    Act allow(std::string_view raw) REQUIRES(RoomThread);
    Act endRound() REQUIRES(RoomThread);
    // The one player of that name (folded), or why there is none.
    std::pair<std::int64_t, Act> playerNamed(std::string_view raw) const REQUIRES(RoomThread);
    void ban(const Player& p) REQUIRES(RoomThread);
    void sendBanned() REQUIRES(RoomThread);
    proto::Msg bannedMsg() const REQUIRES(RoomThread);
    // The round stands still: paused, or counting down after a resume.
    bool frozen() const REQUIRES(RoomThread);
    // The time the round has been played, its still time left out.
    std::chrono::nanoseconds played() const REQUIRES(RoomThread);
    bool timeUp() const REQUIRES(RoomThread);
};

// The player's name as the room admits it: Unicode white space trimmed at both ends, empty
// becomes "Bezejmenný", cut to 16 code points. Invalid UTF-8 bytes become U+FFFD.
std::string CleanName(std::string_view raw);
// The name under Unicode simple case folding: two names are the same player's when these match.
std::string FoldName(std::string_view name);
// Whether a typed name is nothing but white space: joining names it "Bezejmenný", a rename
// refuses it.
bool BlankName(std::string_view raw);
// The address part of a connection's "address:port" ("[v6]:port" keeps its brackets).
std::string AddressOf(std::string_view remote);

// Whether two names are equal under Unicode simple case folding.
bool SameName(std::string_view a, std::string_view b);

// The pairs (i, j), i < j, of points at most 6 apart, in increasing order of (i, j): the same
// pairs, in the same order, as a walk over all pairs, found through a grid of 6 x 6 cells.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ClosePairs(std::span<const game::Point> pts);

// Holds the room's thread role for its scope (for clang's analysis); debug builds check that the
// caller is on the room's thread.
class SCOPED_CAPABILITY OnRoomThread {
public:
    explicit OnRoomThread(const Server::Impl& room) ACQUIRE(RoomThread);
    ~OnRoomThread() RELEASE();
    OnRoomThread(const OnRoomThread&) = delete;
    OnRoomThread& operator=(const OnRoomThread&) = delete;
};

} // namespace tunelov::server
