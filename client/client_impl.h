#pragma once

// The private half of Client: prediction state, the connection and the two threads. The
// prediction fields share the owner's Mu with the mirror. The socket and everything about its
// reads and writes belong to the reader thread, which runs the connection's io_context: other
// threads only post to it (a message to send, the close), so no lock guards them and no thread
// ever waits on the socket. Used by the reader, the walker and the window's thread. The owner's
// methods hold Mu and say so with held() before they call in here, since the lock analysis
// cannot see that c is the owner.

#include "client/client.h"
#include "proto/lines.h"

#include <asio.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::client {

// Squared reveal radius: squares strictly nearer than this are uncovered around a group member.
inline constexpr std::int64_t RevealRadius2 = 18;
// A start message describing more squares than this is refused, so a hostile or broken server
// cannot make the mirror allocate without bound.
inline constexpr std::int64_t MaxSquares = 16 * 1024 * 1024;

// Wrapping arithmetic: positions come from the network, and an absurd one must not overflow.
inline std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

struct Client::Impl {
    Impl(Client& owner, SteadyClock clk) : c(owner), clock(std::move(clk)) {}

    Client& c;
    const SteadyClock clock; // pacing, flash age and stalls only; never used for sleeping

    std::string want GUARDED_BY(c.Mu);     // wanted direction letter, empty for none
    SteadyTime next GUARDED_BY(c.Mu){};    // earliest moment of the next predicted step
    std::int64_t seq GUARDED_BY(c.Mu) = 0; // last step number sent; never reset
    bool pred GUARDED_BY(c.Mu) = false;    // the own Pos entry shows (px, py), not the server's
    std::int64_t px GUARDED_BY(c.Mu) = 0;
    std::int64_t py GUARDED_BY(c.Mu) = 0;
    // The steps sent that the room has not yet confirmed, oldest first, with their numbers; at
    // most game::MaxQueuedSteps, since no step is taken while that many wait.
    struct Sent {
        std::int64_t seq = 0;
        proto::Dir d;
    };
    std::deque<Sent> unconfirmed GUARDED_BY(c.Mu);
    SteadyTime lastTick GUARDED_BY(c.Mu){}; // the round's start or its latest tick
    bool welcomed GUARDED_BY(c.Mu) = false;
    // The round's clock: playedAt seconds had been played at runFrom, and it runs from there
    // unless the round is paused or counting down.
    std::int64_t playedAt GUARDED_BY(c.Mu) = 0;
    SteadyTime runFrom GUARDED_BY(c.Mu){};
    std::condition_variable_any greeted;         // the welcome or the end of the stream, for Dial
    std::int64_t heirAsked GUARDED_BY(c.Mu) = 0; // the generation a "heir?" asked about
    std::function<std::int64_t()> canHost;       // fixed after Dial (DialOptions::canHost)

    // The connection. io and sock are set up by Dial before the reader starts; from then on sock,
    // the outgoing queue and the read state are touched on the reader thread only.
    asio::io_context io{1};
    asio::ip::tcp::socket sock{io};
    bool connected = false;       // fixed after Dial; false for a detached client
    std::string remote;           // the room's "ip:port", fixed after Dial
    bool closing = false;         // Close() has run on the reader thread
    std::deque<std::string> outq; // lines not yet written, oldest first; at most MaxUnsent bytes
    std::size_t outBytes = 0;
    bool writing = false; // outq.front() is being written
    proto::LineSplitter split{proto::ClientMaxLine};
    std::string buf;

    std::mutex sleepMu; // only for the walker's interruptible sleep
    std::condition_variable_any wake;
    std::jthread reader;
    std::jthread walker;

    // Tells the lock analysis what the owner's caller already holds.
    void held() const ASSERT_CAPABILITY(c.Mu) {}

    void send(const proto::Msg& m) EXCLUDES(c.Mu);
    // On the reader thread: the io_context's loop, a write queued or started, the next read and
    // its completion, the end of the stream.
    void run();
    void queue(std::string line);
    void writeNext();
    void readNext();
    void onRead(const asio::error_code& ec, std::size_t n);
    void ended(std::string why) EXCLUDES(c.Mu);
    void closeNow();
    void walk(std::stop_token st);
    // Waits until the welcome is applied or the stream ended, at most until deadline.
    bool awaitWelcome(SteadyTime deadline) EXCLUDES(c.Mu);

    // Applies a message already within bounds. Old contents are swapped into m, so that the
    // caller frees them after letting go of Mu.
    void applyTamed(proto::Msg& m) REQUIRES(c.Mu);
    void applyStart(proto::Msg& m) REQUIRES(c.Mu);
    void applyTick(const proto::Msg& m) REQUIRES(c.Mu);
    void applyMet(const proto::Msg& m) REQUIRES(c.Mu);
    void applyTeacher(proto::Msg& m) REQUIRES(c.Mu);
    void applyHeir(proto::Msg& m) REQUIRES(c.Mu);
    // After a line was applied: answers the room's "heir?" if it asked one. No lock held.
    void answerHeir() EXCLUDES(c.Mu);
    // Paused, or counting down after a resume: nothing moves.
    bool still() const REQUIRES(c.Mu);
    void setPos(const std::vector<proto::Pos>& list) REQUIRES(c.Mu);
    // The own entry of a tick that has not confirmed every step sent, shown as the prediction.
    void showPending(proto::Pos& own) REQUIRES(c.Mu);
    // The square the room will put the player on once it has taken every step sent: its own
    // square and seq (the last step it took), then the unconfirmed steps that rock lets through.
    // Nothing when some of those steps are no longer remembered.
    std::optional<std::pair<std::int64_t, std::int64_t>> replay(std::int64_t x, std::int64_t y,
                                                                std::int64_t done) const
        REQUIRES(c.Mu);
    std::optional<proto::Msg> step() REQUIRES(c.Mu);
    std::optional<proto::Msg> stepLocked() EXCLUDES(c.Mu) {
        MutexLock lk(c.Mu);
        return step();
    }
    void wantLocked(std::string_view d) EXCLUDES(c.Mu) {
        MutexLock lk(c.Mu);
        want = d;
    }
    void reveal(std::int64_t x, std::int64_t y) REQUIRES(c.Mu);
    bool inside(std::int64_t x, std::int64_t y) const REQUIRES(c.Mu) {
        return x >= 0 && y >= 0 && x < c.W && y < c.H;
    }
};

} // namespace tunelov::client
