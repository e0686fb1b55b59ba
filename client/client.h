#pragma once

// One player's connection to a room and the live mirror of the room's state. A reader thread
// runs the connection's event loop: it decodes each server line and bounds it without any lock,
// then applies it under Mu, and it does every write. A walker thread tries a predicted step every
// 10 ms. The window holds Mu while it reads the public fields or calls the queries; Move, Start,
// Close and Addr are called without Mu. Sending only hands the message to the reader thread, so
// no caller ever waits on the socket; a room that takes nothing makes later messages be dropped
// once 64 KiB wait. The destructor closes the connection and joins both threads.
//
// The mirror is bounded whatever the room sends: texts are cut to MaxText code points, a roster
// or position list longer than MaxPlayers drops its message whole (like a malformed line), only
// the newest MaxMeets meetings and MaxFlashes banners are kept (MeetCount stays exact), and
// times and scores are clamped to what the screens can show.

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "proto/msg.h"
#include "proto/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunelov::client {

// Bounds of the mirror. No class comes near them; a room that goes past them is broken or hostile.
inline constexpr std::size_t MaxText = 64;      // code points kept of any text from the room
inline constexpr std::size_t MaxPlayers = 1024; // roster entries or positions in one message
inline constexpr std::size_t MaxMeets = 256;    // newest meetings kept: more than any panel shows
inline constexpr std::size_t MaxFlashes = 8;    // newest banners kept: more than fit any map
inline constexpr std::int64_t MaxSeconds = 59'999; // times shown as "m:ss" stop at 999:59
inline constexpr std::int64_t MaxCount = 999'999;  // scores and player counts shown
// A running round whose room sends no tick for this long is shown as not answering.
inline constexpr std::chrono::seconds StallAfter{5};

// The first maxCodePoints code points of text (all of it when shorter).
std::string_view CutText(std::string_view text, std::size_t maxCodePoints = MaxText);
// A time in seconds or a count as the screens may show it: never negative, never absurd.
std::int64_t ShownSeconds(std::int64_t seconds);
std::int64_t ShownCount(std::int64_t count);
// Brings a decoded server message within the mirror's bounds: texts cut, times and scores
// clamped. False when a list is too long: the message is then dropped whole. No lock needed.
bool Tame(proto::Msg& m);

enum Visibility : int { Hidden = 0, Sensed = 1, Visible = 2 };

// A meeting as shown on screen: the Meet and the moment its "met" message was applied.
struct Flash {
    std::int64_t A = 0;
    std::int64_t B = 0;
    std::int64_t At = 0;
    SteadyTime Shown{};
};

struct RadarReading {
    std::string label; // empty: no reading
    int level = 0;     // 0 (coldest) .. 5 (hottest)
    std::string arrow; // one arrow glyph, or empty
    bool operator==(const RadarReading&) const = default;
};

struct DialOptions {
    std::chrono::milliseconds timeout{3000};
    SteadyClock clock; // step pacing and flash age; the steady clock by default
    // When false, Dial starts no walker; tests then call pump() by hand.
    bool walker = true;
    // How long after dialling the room's welcome may take before Dial gives up (zero: Dial
    // returns at once, as for a raw test peer that greets later).
    std::chrono::milliseconds welcome{5000};
    // Join as an observer (a projector view): not a player, no steps, no animal.
    bool watch = false;
    // Whether this window could run the room if the founder's computer went: the game port it
    // can listen on, 0 when it cannot. Asked on the reader thread, with no lock held, when the
    // room asks ("heir?"); unset, the question goes unanswered and the room asks someone else.
    std::function<std::int64_t()> canHost = nullptr;
    // The seat to take over (Client::Key of an earlier connection to this room): the room moves
    // that player, with its place and crystals, to this connection. Empty: an ordinary hello.
    std::string key = {};
    // Dial returns only once the room has said its phase after the welcome (a round's start, the
    // roster or the end): a connection swapped in mid-round never shows a lobby the room is not in.
    bool settled = false;
};

class Client {
public:
    // addr: "host" or "host:port"; without a colon the game port is appended. Returns once the
    // room's welcome is applied; a room that sends none within opts.welcome, or ends the stream
    // first, is an error; a room that refuses the hello with its reason (kicked) gives that reason
    // as the error's whole text. The connection uses TCP keep-alive (client::KeepAlive): a room
    // whose computer vanished ends the stream within client::DeadAfter, one that dropped us soon
    // after the link is back; a shorter outage is only a pause (see Stalled).
    static Result<std::unique_ptr<Client>> Dial(std::string_view addr, std::string_view name,
                                                std::string_view animal, std::string_view token,
                                                DialOptions opts = {});
    // A client with no connection and no threads, for drawing and mirror tests: sends go nowhere.
    static std::unique_ptr<Client> Detached(SteadyClock clock = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Start();                  // asks the server for a round; no Mu held
    void End();                    // the founder ends the running round; no Mu held
    void Close();                  // any thread; the reader then ends and sets Err
    std::string Addr() const;      // the server's "ip:port"; no lock
    void Move(std::string_view d); // "u", "d", "l", "r"; takes Mu itself
    // The teacher's acts: sent as they are; the room honours them only from the host. No Mu held.
    void Pause();
    void Resume();
    void SetLimit(std::int64_t seconds); // 0: no limit
    void Rename(std::int64_t id, std::string_view name);
    void Kick(std::int64_t id);
    void Allow(std::string_view name);
    void Lock(bool locked);

    Mutex Mu;
    std::int64_t ID GUARDED_BY(Mu) = 0;
    bool Host GUARDED_BY(Mu) = false;
    std::string Room GUARDED_BY(Mu);
    proto::Phase Phase GUARDED_BY(Mu) = proto::Phase::Lobby;
    std::vector<proto::PlayerInfo> Players GUARDED_BY(Mu);
    std::int64_t W GUARDED_BY(Mu) = 0;
    std::int64_t H GUARDED_BY(Mu) = 0;
    std::vector<proto::Cell> Cells GUARDED_BY(Mu);
    std::vector<std::uint8_t> Seen GUARDED_BY(Mu); // 0/1 per square, as long as Cells
    std::map<std::int64_t, proto::Pos> Pos GUARDED_BY(Mu);
    std::vector<std::string> Log GUARDED_BY(Mu); // at most 4, oldest first
    std::int64_t Elapsed GUARDED_BY(Mu) = 0;
    std::vector<proto::Meet> Meets GUARDED_BY(Mu); // the newest MaxMeets of the round
    std::int64_t MeetCount GUARDED_BY(Mu) = 0;     // every meeting of the round
    std::vector<Flash> Flashes GUARDED_BY(Mu);     // at most MaxFlashes
    std::optional<std::string> Err GUARDED_BY(Mu);
    // The teacher's settings and acts as the room last told them.
    bool Watching GUARDED_BY(Mu) = false;  // admitted as an observer
    std::int64_t Limit GUARDED_BY(Mu) = 0; // the round's time limit in seconds; 0: none
    bool Locked GUARDED_BY(Mu) = false;
    bool Paused GUARDED_BY(Mu) = false;
    std::optional<SteadyTime> ResumeAt GUARDED_BY(Mu); // after a resume: when play goes on
    std::string EndWhy GUARDED_BY(Mu);                 // proto::WhyTime: the limit ended it
    bool Removed GUARDED_BY(Mu) = false;               // the teacher removed this player
    std::vector<std::string> Banned GUARDED_BY(Mu);    // host only: the removed names
    // For drawing the others between ticks (client/interp.h): ticks and start messages applied
    // over this client's life, and when the latest tick was applied (by the Dial clock).
    std::int64_t Ticks GUARDED_BY(Mu) = 0;
    std::int64_t Rounds GUARDED_BY(Mu) = 0;
    SteadyTime TickAt GUARDED_BY(Mu){};
    // Handing the room on, as the room last told it. Gen is this room's generation (from the
    // welcome); HeirID, HeirAddr and HeirGen name the window that would run it on (HeirID 0:
    // none); Bye is set when the founder ended the room for everyone.
    std::int64_t Gen GUARDED_BY(Mu) = 0;
    std::int64_t HeirID GUARDED_BY(Mu) = 0;
    std::string HeirAddr GUARDED_BY(Mu);
    std::int64_t HeirGen GUARDED_BY(Mu) = 0;
    bool Bye GUARDED_BY(Mu) = false;
    // This player's seat key from the welcome (empty: the room gives none). A later connection
    // that presents it takes the seat over (DialOptions::key); it is a secret of this room's.
    std::string Key GUARDED_BY(Mu);

    // Queries; the caller holds Mu.
    proto::Cell At(std::int64_t x, std::int64_t y) const REQUIRES(Mu);
    bool IsSeen(std::int64_t x, std::int64_t y) const REQUIRES(Mu);
    std::pair<proto::Pos, bool> Me() const REQUIRES(Mu);
    Visibility Sees(const proto::Pos& p) const REQUIRES(Mu);
    RadarReading Radar() const REQUIRES(Mu);
    std::pair<std::int64_t, std::int64_t> Group() const REQUIRES(Mu); // (in own group, online)
    std::vector<proto::PlayerInfo> Scores() const REQUIRES(Mu);
    proto::PlayerInfo Player(std::int64_t id) const REQUIRES(Mu);
    std::vector<Flash>& ActiveFlashes() REQUIRES(Mu);
    // A round is running but the room has sent no tick for StallAfter: it is not answering.
    bool Stalled() const REQUIRES(Mu);
    // The same for any length of silence (a still round is never silent).
    bool SilentFor(std::chrono::steady_clock::duration d) const REQUIRES(Mu);
    // The oldest own step the room has not confirmed was sent at least d ago: after an outage the
    // room's ticks may come back while the child's steps still wait out TCP's resend back-off.
    bool StepsStuckFor(std::chrono::steady_clock::duration d) const REQUIRES(Mu);
    // Whole seconds the running (or ended) round has been played, pauses left out.
    std::int64_t RoundSeconds() const REQUIRES(Mu);
    // Seconds left before the limit ends the round; nothing when there is no limit.
    std::optional<std::int64_t> TimeLeft() const REQUIRES(Mu);
    // Steps sent over this client's life: the number carried by the last step message.
    std::int64_t StepsSent() const REQUIRES(Mu);
    // On a seat taken over from `earlier` (this client's welcome says which of its steps the room
    // had taken): sends again, in order, the steps it sent that the room never took, so that the
    // own animal walks on from where it is shown instead of going back. Nothing in another round.
    void CarrySteps(Client& earlier) EXCLUDES(Mu, earlier.Mu);

    // Internal, public for tests: one message applied to the mirror (bounded as the reader
    // bounds it); one line from the room, decoded and bounded without Mu, then applied under it
    // (false when it was dropped); one step attempt.
    void apply(const proto::Msg& m) REQUIRES(Mu);
    bool applyLine(std::string_view line) EXCLUDES(Mu);
    void pump();

    struct Impl;

private:
    struct Mirror;

    explicit Client(SteadyClock clock);
    std::unique_ptr<Mirror> mirror_ PT_GUARDED_BY(Mu);
    std::unique_ptr<Impl> impl_;
};

// For code that holds p->Mu and reads the client through a local reference c to *p: the lock
// analysis does not follow local references, so it cannot see that c.Mu is the mutex held; this
// checks p->Mu and then states c.Mu. It is the one unchecked step in the client's locking. Code
// that can take the client as a parameter needs none: a function taking `const Client& c` with
// REQUIRES(c.Mu), called as f(*p) while p->Mu is held, is checked in full.
template <class Ptr>
void HeldAs([[maybe_unused]] const Ptr& p, [[maybe_unused]] const Client& c) REQUIRES(p->Mu)
    ASSERT_CAPABILITY(c.Mu) {}

// The arrow glyph toward the offset (dx, dy), y growing downward: one of → ↘ ↓ ↙ ← ↖ ↑ ↗.
std::string Arrow(std::int64_t dx, std::int64_t dy);

} // namespace tunelov::client
