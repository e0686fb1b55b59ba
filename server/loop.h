#pragma once

// The server's event loop: one thread runs one io_context that owns the listener, every
// connection's reads and writes, the discovery responder and the tick timer, and it is the room's
// thread (server/room_thread.h): the room's state and every connection's record are touched on it
// alone, so the loop takes no lock. Listen builds the loop before the thread starts; Stop posts
// its shutdown to it; other threads reach the room through Server::Impl::call. The loop owns each
// connection's one record (server/client.h) from accept until its last handler has run. No
// thread is made per peer, and nothing here blocks: reading is a wait for readiness and then one
// non-blocking read into the loop's one buffer, so an idle connection holds no buffer at all;
// writing hands the socket what it takes at once and waits for it only when it is full.
//
// Errors: a connection whose socket fails, whose line is too long or whose write makes no
// progress within WriteDeadline is ended; a failed accept is logged and retried; an exception
// from a handler is logged and the loop runs on. Listen's own errors come back as values.
//
// Fairness: a connection handles at most LinesPerTurn lines a turn and then queues behind the
// others; a tick that has fallen due runs before any other work; hellos are admitted at most
// admitsPerTick per tick period, the rest wait (unread) for the next period.

#include "server/impl.h"

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace tunelov::server {

// How late each tick started after it was due, as a histogram of 10 µs steps (the last step holds
// everything from 50 ms on), for benchmarks and tests: the loop adds, any thread reads.
struct TickLateness {
    static constexpr std::chrono::microseconds Step{10};
    static constexpr std::size_t Steps = 5001;

    void Add(std::chrono::steady_clock::duration late);
    void Clear();
    std::uint64_t Count() const;
    // The smallest lateness that at least fraction q of the ticks kept (0 when none ran).
    std::chrono::microseconds Quantile(double q) const;

private:
    std::array<std::atomic<std::uint32_t>, Steps> counts_{};
};

struct Loop {
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::size_t LinesPerTurn = 16;
    static constexpr std::size_t ReadChunk = 16384;
    static constexpr std::size_t WriteBatch = 64;             // messages handed to one write call
    static constexpr std::size_t WriteBatchBytes = 64 * 1024; // and bytes, beyond one message
    static constexpr int SendBuffer = 256 * 1024;             // SO_SNDBUF of accepted sockets
    static constexpr std::size_t WriteChunk = 64 * 1024;      // bytes offered to one send call
    // Unsent bytes the kernel may hold for one connection (Linux): the rest waits in the outbox,
    // where ticks a slow link has not taken yet can still be merged. A link that keeps up takes
    // each tick before the next is due, so nothing is merged and it gets the same bytes as
    // before; a large message (a round's map) only goes out in more send calls.
    static constexpr int UnsentInKernel = 16 * 1024;
    static constexpr std::chrono::milliseconds TickEvery{50};
    static constexpr std::chrono::milliseconds WriteDeadline{5000};
    static constexpr std::chrono::milliseconds SweepEvery{250};
    static constexpr std::chrono::milliseconds AcceptRetry{100};

    explicit Loop(Server::Impl& room);
    ~Loop();

    Server::Impl& room;
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
    asio::ip::udp::socket probes{io};
    asio::steady_timer ticker{io};
    asio::steady_timer acceptPause{io};
    // Every open connection, newest first; an ended one moves to `ended` until its last handler
    // has run, and is destroyed then.
    std::list<Client> conns GUARDED_BY(RoomThread);
    std::list<Client> ended GUARDED_BY(RoomThread);
    std::list<Client*> anonymous GUARDED_BY(RoomThread);         // not admitted yet, oldest first
    std::deque<Client*> waitingAdmission GUARDED_BY(RoomThread); // each holds a pending count
    std::size_t admits GUARDED_BY(RoomThread) = 0; // hellos still admitted in this tick period
    Time nextTick GUARDED_BY(RoomThread){};
    Time nextSweep GUARDED_BY(RoomThread){};
    std::array<char, 64> probeBuf{};
    asio::ip::udp::endpoint probeFrom;
    std::vector<char> readBuf = std::vector<char>(ReadChunk);
    std::vector<proto::Msg> msgs GUARDED_BY(RoomThread);        // one turn's messages
    std::vector<asio::const_buffer> iov GUARDED_BY(RoomThread); // one send call's buffers
    int spareFd = -1; // given up to refuse one connection when descriptors run out
    bool stopping GUARDED_BY(RoomThread) = false;
    std::atomic<std::size_t> open{0}; // connections open, for benchmarks and tests
    TickLateness lateness;            // of every tick the loop ran

    // Before the thread starts.
    Result<std::uint16_t> listen(std::uint16_t port);
    Result<std::uint16_t> openProbes(std::uint16_t port);
    void begin() REQUIRES(RoomThread);
    // The thread's body: runs until shutdown; an exception from a handler is logged, not fatal.
    void run();
    // On the loop thread: closes every socket, sends nothing more.
    void shutdown() REQUIRES(RoomThread);
    // Writes what the room queued and closes the connections it doomed.
    void flush() REQUIRES(RoomThread);

    // Accepting (loop.cpp).
    void accept();
    void onAccept(const asio::error_code& ec, asio::ip::tcp::socket s) REQUIRES(RoomThread);
    void pauseAccepting(const asio::error_code& ec) REQUIRES(RoomThread);
    void adopt(asio::ip::tcp::socket s) REQUIRES(RoomThread);
    bool makeRoom(const std::string& remote) REQUIRES(RoomThread);
    static void tune(asio::ip::tcp::socket& s);
    static void limitUnsent(asio::ip::tcp::socket& s);
    bool refuseOne(const asio::error_code& why) REQUIRES(RoomThread);
    void receiveProbe();
    void answerProbe(std::size_t n) REQUIRES(RoomThread);
    void armTicker() REQUIRES(RoomThread);
    void maybeTick() REQUIRES(RoomThread);
    void advance(Time now) REQUIRES(RoomThread);
    void admitWaiting() REQUIRES(RoomThread);
    void sweep(Time now) REQUIRES(RoomThread);

    // One connection (conn.cpp): its handlers and their pending counts.
    void arm(Client& c) REQUIRES(RoomThread);
    void post(Client& c) REQUIRES(RoomThread);
    void awaitWritable(Client& c) REQUIRES(RoomThread);
    bool settle(Client& c) REQUIRES(RoomThread);
    // Its turns: reading, admitting, dispatching.
    struct Taken;
    void turn(Client& c) REQUIRES(RoomThread);
    bool readSome(Wire& w, bool& full) REQUIRES(RoomThread);
    Taken takeLines(Client& c) REQUIRES(RoomThread);
    std::size_t takeWhole(Wire& w, Taken& t) REQUIRES(RoomThread);
    bool feed(Wire& w, std::string_view bytes, Taken& t);
    void takeTail(Wire& w, std::size_t pos, Taken& t) REQUIRES(RoomThread);
    void takeLine(Wire& w, std::string_view line, Taken& t) REQUIRES(RoomThread);
    bool admit(Wire& w, Taken& t) REQUIRES(RoomThread);
    bool dispatch(Client& c) REQUIRES(RoomThread);
    void next(Client& c, const Taken& t, bool full) REQUIRES(RoomThread);
    static void compact(Wire& w);
    void end(Client& c) REQUIRES(RoomThread);
    void unlink(Client& c) REQUIRES(RoomThread);
    // Its writes.
    bool takeBatch(Client& c) REQUIRES(RoomThread);
    void writeDirty(const std::vector<Client*>& list, std::vector<Client*>& doomed)
        REQUIRES(RoomThread);
    void write(Client& c) REQUIRES(RoomThread);
    bool sendSome(Client& c) REQUIRES(RoomThread);
    static void progress(Wire& w, std::size_t n);
    std::size_t offer(Wire& w) REQUIRES(RoomThread);
    void written(Client& c) REQUIRES(RoomThread);
};

} // namespace tunelov::server
