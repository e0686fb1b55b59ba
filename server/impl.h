#pragma once

// The server's private parts, shared by its source files (the room's messages and lobby in
// server.cpp, rounds in round.cpp, names in names.cpp, the event loop in loop.cpp) and by its
// tests, fuzz targets and benchmarks. Nothing here knows sockets: the loop (server/loop.h) owns
// them and feeds the room lines and ticks through the operations below, and so can a test.
// Threads and locks: every room member is guarded by Impl::mu, taken by the loop thread per batch
// of work and briefly by the public calls; nothing does I/O or decoding under it. Bounds are the
// named caps of Options (connections, roster, queued messages and bytes, admissions per tick,
// observers, removed names). Malformed input is dropped without a reply; a peer over a cap is
// marked doomed and closed by the loop, which touches no other connection.

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "game/world.h"
#include "proto/msg.h"
#include "server/log_writer.h"
#include "server/server.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// One encoded message, shared by every connection it is queued to.
using Bytes = std::shared_ptr<const std::string>;

// One queued step: its direction (already checked) and the counter the client sent with it.
struct Step {
    proto::Dir d;
    std::int64_t seq = 0;
};

// One player the room knows, online or not: its roster entry and its part in the round. Lives in
// Impl::players, guarded by Impl::mu.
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

    const proto::PlayerInfo& Info() const { return *this; }
};

// What a tick says, kept beside its bytes so that the ticks a slow peer has not been sent yet can
// become one. In a merged tick the first `trail` positions are footprints: where members of the
// peer's own group stood in the ticks merged away, so that its fog opens there as it would have.
struct TickBody {
    std::vector<proto::Pos> pos;
    std::vector<proto::Change> ch;
    std::size_t trail = 0;
};

// How a queued message stands towards a later tick merged past it: a tick may be merged (Tick);
// a message whose effect on the mirror does not depend on where it stands among ticks (met, msg,
// lobby, end) may be passed over (Passable); anything else, a start above all, may not.
enum class Kind : std::uint8_t { Barrier, Passable, Tick };

// The most positions a merged tick may carry: no more than a client accepts in one message.
inline constexpr std::size_t MaxTickPositions = 1024;

// A message waiting for one connection. A lobby is marked so that a newer one may take its
// place while it is still the last unsent message. Only the first message a tick queues to a
// connection counts for the message cap (see Client::queued). A merged tick has no bytes until
// the loop takes it for writing; size is what it counts for the byte cap meanwhile.
struct Outgoing {
    Bytes b;
    bool lobby = false;
    bool counted = true;
    Kind kind = Kind::Barrier;
    std::shared_ptr<const TickBody> tick; // a tick's contents
    std::size_t size = 0;
};

// Merges the tick `fresh` (bytes b) into the last unsent tick of `out` when only passable
// messages stand after it: the merged tick goes last, with the newest positions, every change in
// order and the footprints of the peer's own group (player `id`). Returns the queue entry taken
// out, so the caller can settle the caps; nothing when the tick is to be queued on its own.
std::optional<Outgoing> MergeTick(std::deque<Outgoing>& out, std::int64_t id,
                                  const std::shared_ptr<const TickBody>& fresh, const Bytes& b);
// The bytes of a queued message, encoding a merged tick on first use.
const Bytes& EncodedOf(Outgoing& o);

// The room's side of one connection: who it is and what waits for it. Every field but remote is
// guarded by Impl::mu (clang cannot name another record's mutex, so the rule is kept by hand:
// only functions that REQUIRES(mu) touch them). The loop's Conn (server/loop.h) derives from it
// and adds the socket; tests and fuzz targets use a bare Client.
struct Client : std::enable_shared_from_this<Client> {
    explicit Client(std::string remoteAddr) : remote(std::move(remoteAddr)) {}
    virtual ~Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string remote; // "address:port" of the peer, for the log
    std::int64_t id = 0;      // the admitted player; 0 before hello
    std::deque<Outgoing> out; // waiting, not yet handed to the socket
    // Messages in out and in the socket's current write, for the message cap. All that one tick
    // queues count as one: the cap measures how many ticks a peer is behind, and a tick in
    // which hundreds of pairs meet must not drop every honest peer of a large room.
    std::size_t queued = 0;
    std::size_t bytes = 0;      // the bytes of every message in out and in the write
    std::uint64_t lastTick = 0; // the tick that last queued a message here (Impl::ticks)
    std::uint64_t joined = 0;   // Impl::joins at its admission: the lower, the longer connected
    bool dirty = false;         // listed in Impl::dirty
    bool doomed = false;        // over a cap or refused: the loop closes it
    // Removed or refused with a reason: nothing more is queued or read, and the loop closes it
    // once what waits (the reason) is written.
    bool closing = false;
};

// An observer's connection: admitted without a player, id 0, never on the roster.
struct Watcher {
    std::shared_ptr<Client> cl;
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

    Mutex mu;
    std::map<std::int64_t, Player> players GUARDED_BY(mu);
    std::unordered_multimap<std::string, std::int64_t> byName GUARDED_BY(mu);
    std::map<std::int64_t, std::shared_ptr<Client>> clients GUARDED_BY(mu);
    std::int64_t nextID GUARDED_BY(mu) = 0;
    std::int64_t hostID GUARDED_BY(mu) = 0;
    std::uint64_t offlineCount GUARDED_BY(mu) = 0;
    std::string phase GUARDED_BY(mu) = "lobby";
    std::optional<game::World> world GUARDED_BY(mu);
    SteadyTime started GUARDED_BY(mu);
    std::vector<proto::Change> changes GUARDED_BY(mu);
    std::vector<proto::Meet> meets GUARDED_BY(mu);
    std::set<std::pair<std::int64_t, std::int64_t>> met GUARDED_BY(mu);
    bool endAsked GUARDED_BY(mu) = false;   // the host sent "end": the next tick ends the round
    std::uint64_t ticks GUARDED_BY(mu) = 0; // ticks run so far
    bool ticking GUARDED_BY(mu) = false;    // a tick is queueing its messages
    // The teacher's settings and acts (teacher.cpp). The round's clock leaves out the time it
    // stood still: a pause and the countdown after it.
    std::vector<Watcher> watchers GUARDED_BY(mu); // at most opts.watchCap
    std::deque<Ban> bans GUARDED_BY(mu);          // oldest first, at most opts.banCap
    std::int64_t limit GUARDED_BY(mu) = 0;        // seconds of play a round may last; 0: none
    bool locked GUARDED_BY(mu) = false;
    bool paused GUARDED_BY(mu) = false;
    SteadyTime pausedAt GUARDED_BY(mu);                // while paused: when it froze
    std::optional<SteadyTime> resumeAt GUARDED_BY(mu); // after a resume: when play goes on
    std::chrono::nanoseconds stood GUARDED_BY(mu){};   // still time of this round so far
    // Handing the room on (heir.cpp). gen is this room's generation; the heir it names runs the
    // next. Only an admitted player on another computer than the host's is asked, oldest
    // connection first; one that cannot listen (or does not answer in time) is passed over.
    std::int64_t gen GUARDED_BY(mu) = 0;
    std::uint64_t joins GUARDED_BY(mu) = 0;         // admissions so far (Client::joined)
    std::string hostIP GUARDED_BY(mu);              // the address of the host's last connection
    std::int64_t heirID GUARDED_BY(mu) = 0;         // the heir named; 0: none
    std::string heirAddr GUARDED_BY(mu);            // where its room will listen
    std::int64_t asked GUARDED_BY(mu) = 0;          // the candidate asked, its answer awaited
    SteadyTime askedAt GUARDED_BY(mu);              // when it was asked
    std::set<std::int64_t> declined GUARDED_BY(mu); // ids whose connection cannot listen
    // A join or a leave sends the roster at most once per LobbyEvery while the tick loop runs: a
    // class that rejoins at once (after a hand-over) would otherwise send every window the whole
    // roster once per window that came back. A change within the spacing is owed and paid by a
    // later tick; the other changes (a round starting or ending, the teacher's acts) go at once.
    static constexpr std::chrono::milliseconds LobbyEvery{100};
    SteadyTime lobbySent GUARDED_BY(mu); // the real steady clock, as the tick loop's
    bool lobbyOwed GUARDED_BY(mu) = false;
    // Connections with new messages (or doomed), for the loop to start writing or close.
    std::vector<std::shared_ptr<Client>> dirty GUARDED_BY(mu);

    // The event loop and its sockets; absent until Listen. Written by Listen before the loop
    // thread starts, read-only afterwards.
    std::unique_ptr<Loop> loop;
    std::thread loopThread;
    std::uint16_t gamePort = 0;
    std::uint16_t probePort = 0;

    Result<void> Listen();
    void Stop();
    // After a public call changed the room from another thread: lets the loop write.
    void wake();

    // What the loop (or a test standing in for it) feeds the room.
    // Whether a decoded line can change anything for a connection that is (not) admitted:
    // hello before admission; step, start and end after it. Other lines cost no room work.
    static bool relevant(const proto::Msg& m, bool admitted);
    // Acts on a connection's messages under one hold of mu; true when it is admitted afterwards.
    bool handleAll(Client& cl, std::span<const proto::Msg> msgs) EXCLUDES(mu);
    // The disconnect steps of an admitted connection: offline, log, lobby.
    void disconnect(Client& cl) EXCLUDES(mu);
    // The discovery reply to one datagram, or nothing when it is not exactly the probe.
    std::optional<std::string> probeReply(std::string_view datagram) EXCLUDES(mu);
    // One tick period: a round's step when one runs.
    void tick() EXCLUDES(mu);

    // Messages and the lobby.
    void handle(Client& cl, const proto::Msg& m) REQUIRES(mu);
    void queueStep(Client& cl, const proto::Msg& m) REQUIRES(mu);
    void join(Client& cl, const proto::Msg& m) REQUIRES(mu);
    Player* admit(const std::string& name) REQUIRES(mu);
    Player& addPlayer(const std::string& name, std::string folded) REQUIRES(mu);
    void removePlayer(std::map<std::int64_t, Player>::iterator it) REQUIRES(mu);
    void forgetName(const Player& p) REQUIRES(mu); // takes it out of byName
    static Bytes encode(const proto::Msg& m);
    static Kind kindOf(std::string_view t);
    void push(Client& cl, const Bytes& b, bool lobby = false, Kind kind = Kind::Barrier)
        REQUIRES(mu);
    void doom(Client& cl) REQUIRES(mu);
    void send(Client& cl, const proto::Msg& m) REQUIRES(mu);
    void sendTo(std::int64_t id, const proto::Msg& m) REQUIRES(mu);
    void broadcast(const proto::Msg& m, bool lobby = false) REQUIRES(mu);
    // A tick for everyone: the same bytes to a peer that keeps up, merged for one that is behind.
    void broadcastTick(proto::Msg m) REQUIRES(mu);
    void pushTick(Client& cl, const Bytes& b, const std::shared_ptr<const TickBody>& body)
        REQUIRES(mu);
    void queue(Client& cl, Outgoing o) REQUIRES(mu);
    void broadcastLobby() REQUIRES(mu);
    void rosterChanged() REQUIRES(mu); // a join or a leave: the lobby, spaced
    void payLobby() REQUIRES(mu);      // an owed roster, once the spacing allows
    proto::Msg lobbyMsg() const REQUIRES(mu);
    std::vector<proto::PlayerInfo> infos() const REQUIRES(mu);
    std::int64_t online() const REQUIRES(mu);
    void log(std::string line);

    // Handing the room on (heir.cpp).
    void pickHeir() REQUIRES(mu);
    void answerHeir(const Client& cl, const proto::Msg& m) REQUIRES(mu);
    void heirTimeout() REQUIRES(mu);
    bool eligible(const Client& cl) const REQUIRES(mu);
    proto::Msg heirMsg() const REQUIRES(mu);
    void seed(RoomState st) REQUIRES(mu); // seed.cpp: a checked state becomes the room

    // Rounds.
    void start() REQUIRES(mu);
    void place(Player& p) REQUIRES(mu);
    proto::Msg startMsg() const REQUIRES(mu);
    std::vector<proto::Pos> positions() const REQUIRES(mu);
    void step() REQUIRES(mu);
    void move(Player& p, proto::Dir d) REQUIRES(mu);
    void dig(std::int64_t x, std::int64_t y) REQUIRES(mu);
    void meet() REQUIRES(mu);
    void finish(bool allMet) REQUIRES(mu);
    std::int64_t elapsedSecs() const REQUIRES(mu);

    // The teacher's acts (teacher.cpp). Each checks nothing about who asked: handle does.
    bool isHost(const Client& cl) const REQUIRES(mu);
    bool watching(const Client& cl) const REQUIRES(mu);
    void handleTeacher(const proto::Msg& m) REQUIRES(mu);
    bool banned(const proto::Msg& hello, const std::string& folded) const REQUIRES(mu);
    void watch(Client& cl, const proto::Msg& m) REQUIRES(mu);
    // Whether a hello may come in: not removed, and not a new name in a locked room. Refuses
    // the connection with the reason when not.
    bool mayEnter(Client& cl, const proto::Msg& m, const std::string& name) REQUIRES(mu);
    void refuse(Client& cl, std::string text) REQUIRES(mu);
    Act pause() REQUIRES(mu);
    Act resume() REQUIRES(mu);
    Act setLimit(std::int64_t seconds) REQUIRES(mu);
    Act kick(std::int64_t id) REQUIRES(mu);
    Act rename(std::int64_t id, std::string_view raw) REQUIRES(mu);
    Act lock(bool on) REQUIRES(mu);
    Act allow(std::string_view raw) REQUIRES(mu);
    Act endRound() REQUIRES(mu);
    // The one player of that name (folded), or why there is none.
    std::pair<std::int64_t, Act> playerNamed(std::string_view raw) const REQUIRES(mu);
    void ban(const Player& p) REQUIRES(mu);
    void sendBanned() REQUIRES(mu);
    proto::Msg bannedMsg() const REQUIRES(mu);
    // The round stands still: paused, or counting down after a resume.
    bool frozen() const REQUIRES(mu);
    // The time the round has been played, its still time left out.
    std::chrono::nanoseconds played() const REQUIRES(mu);
    bool timeUp() const REQUIRES(mu);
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

} // namespace tunelov::server
