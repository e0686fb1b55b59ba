#pragma once

// The private half of Client, in two records with no back door between them and the lock.
//
// Client::Mirror is what the client keeps beside the public fields: its own steps not yet
// confirmed, the round's clock, the welcome and the room's last question. The owner holds it
// through a pointer guarded by Mu, so the lock analysis checks every use against the owner's lock;
// its methods take the owner whose public fields they change, and require that owner's Mu.
//
// Client::Impl is the connection and the two threads. The socket and everything about its reads
// and writes belong to the reader thread, which runs the connection's io_context: other threads
// only post to it (a message to send, the close), so no lock guards them and no thread ever waits
// on the socket. Its threads reach the owner through c and take c.Mu themselves.

#include "client/client.h"
#include "client/predict.h"
#include "proto/lines.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

inline bool Inside(const Client& c, std::int64_t x, std::int64_t y) REQUIRES(c.Mu) {
    return x >= 0 && y >= 0 && x < c.W && y < c.H;
}
// Uncovers the fog around (x, y).
void Reveal(Client& c, std::int64_t x, std::int64_t y) REQUIRES(c.Mu);

struct Client::Mirror {
    explicit Mirror(SteadyClock clk) : clock(std::move(clk)) {}

    const SteadyClock clock; // pacing, flash age and stalls only; never used for sleeping
    Prediction steps;
    SteadyTime lastTick{}; // the round's start or its latest tick
    bool welcomed = false;
    bool phased = false; // a round's start, the roster or the end came after the welcome
    // The round's clock: playedAt seconds had been played at runFrom, and it runs from there
    // unless the round is paused or counting down.
    std::int64_t playedAt = 0;
    SteadyTime runFrom{};
    std::int64_t heirAsked = 0; // the generation a "heir?" asked about
    std::int64_t round = 0;     // the room's number of the round, from its start
    std::int64_t had = 0;       // on a seat taken over: the earlier connection's last step taken
    std::condition_variable_any greeted; // the welcome or the end of the stream, for Dial

    // Applies a message already within bounds. Old contents are swapped into m, so that the
    // caller frees them after letting go of Mu.
    void apply(Client& c, proto::Msg& m) REQUIRES(c.Mu);
    void dispatch(Client& c, proto::Msg& m) REQUIRES(c.Mu);
    // The steps of CarrySteps, taken and turned into messages.
    std::vector<proto::Msg> again(Client& c, const std::vector<proto::Dir>& dirs) REQUIRES(c.Mu);
    // One predicted step, or nothing; an observer or a still round drops the wanted one.
    std::optional<proto::Msg> step(Client& c) REQUIRES(c.Mu);
    // Paused, or counting down after a resume: nothing moves.
    bool still(const Client& c) const REQUIRES(c.Mu);

private:
    void welcome(Client& c, proto::Msg& m) REQUIRES(c.Mu);
    void start(Client& c, proto::Msg& m) REQUIRES(c.Mu);
    void tick(Client& c, const proto::Msg& m) REQUIRES(c.Mu);
    void met(Client& c, const proto::Msg& m) REQUIRES(c.Mu);
    // The teacher's acts and the handing on of the room.
    void teacher(Client& c, proto::Msg& m) REQUIRES(c.Mu);
    void pause(Client& c, const proto::Msg& m) REQUIRES(c.Mu);
    void resume(Client& c, const proto::Msg& m) REQUIRES(c.Mu);
    void kicked(Client& c, proto::Msg& m) REQUIRES(c.Mu);
    void setPos(Client& c, const std::vector<proto::Pos>& list) REQUIRES(c.Mu);
};

struct Client::Impl {
    explicit Impl(Client& owner) : c(owner) {}

    Client& c;
    std::function<std::int64_t()> canHost; // fixed after Dial (DialOptions::canHost)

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

    // Before the threads start: connects to target ("host:port").
    Result<void> open(const std::string& target, std::chrono::milliseconds timeout);
    // Starts the reader, and the walker when asked.
    void startThreads(bool withWalker);
    void send(const proto::Msg& m) EXCLUDES(c.Mu);
    // On the reader thread: the io_context's loop, a write queued or started, the next read and
    // its completion, one line read, the end of the stream.
    void run();
    void queue(std::string line);
    void writeNext();
    void readNext();
    void onRead(const asio::error_code& ec, std::size_t n);
    void onLine(std::string_view line) EXCLUDES(c.Mu);
    void atEnd();
    void ended(std::string why) EXCLUDES(c.Mu);
    void closeNow();
    void walk(std::stop_token st);
    // The walker's sleep until due; false when the walker is to stop.
    bool nap(std::stop_token st, std::chrono::steady_clock::time_point due);
    bool failed() EXCLUDES(c.Mu);
    // Waits until the welcome is applied or the stream ended, at most until deadline.
    bool awaitWelcome(SteadyTime deadline, bool settled) EXCLUDES(c.Mu);
    // Why Dial to target gives up after no welcome came.
    Error unwelcome(const std::string& target) EXCLUDES(c.Mu);
    // After a line was applied: answers the room's "heir?" if it asked one. No lock held.
    void answerHeir() EXCLUDES(c.Mu);
};

} // namespace tunelov::client
