#pragma once

// The server's event loop: one thread runs one io_context that owns the listener, every
// connection's reads and writes, the discovery responder and the tick timer. Everything in Loop
// and Conn is touched on that thread only (Listen builds it before the thread starts, Stop posts
// its shutdown to it); the room's state is reached through Server::Impl, under its mutex. No
// thread is made per peer, and nothing here blocks: reading is a wait for readiness and then one
// non-blocking read into the loop's one buffer, so an idle connection holds no buffer at all.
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

// One accepted TCP connection: the room's Client plus its socket and reading state.
struct Conn final : Client {
    Conn(asio::ip::tcp::socket s, std::string remoteAddr)
        : Client(std::move(remoteAddr)), sock(std::move(s)) {}

    asio::ip::tcp::socket sock;
    std::string in;                  // bytes read and not yet handled; empty while idle
    std::size_t inPos = 0;           // where the next line starts in `in`
    bool eof = false;                // the peer closed; what is left in `in` is the last of it
    bool open = true;                // false once ended: late completions do nothing
    bool admitted = false;           // mirrors Client::id != 0, for the loop's own decisions
    std::vector<Bytes> inflight;     // the messages of the write under way
    std::size_t inflightCounted = 0; // how many of them count for the message cap
    std::size_t inflightBytes = 0;   // what they count for the byte cap
    std::size_t written = 0;         // bytes of the write under way the socket has taken
    std::vector<asio::const_buffer> buffers;          // the same, for the write call
    std::chrono::steady_clock::time_point writeSince; // the write's start or its last progress
    std::list<std::shared_ptr<Conn>>::iterator all;   // in Loop::conns
    std::list<Conn*>::iterator anonymous;             // in Loop::anonymous until admitted
};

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
    std::list<std::shared_ptr<Conn>> conns;
    std::list<Conn*> anonymous; // not admitted yet, oldest first
    std::deque<std::weak_ptr<Conn>> waitingAdmission;
    std::size_t admits = 0; // hellos still admitted in this tick period
    Time nextTick{};
    Time nextSweep{};
    std::array<char, 64> probeBuf{};
    asio::ip::udp::endpoint probeFrom;
    std::vector<char> readBuf = std::vector<char>(ReadChunk);
    std::vector<proto::Msg> msgs; // one turn's messages, kept for its capacity
    int spareFd = -1;             // given up to refuse one connection when descriptors run out
    bool stopping = false;
    std::atomic<std::size_t> open{0}; // connections open, for benchmarks and tests
    TickLateness lateness;            // of every tick the loop ran

    // Before the thread starts.
    Result<std::uint16_t> listen(std::uint16_t port);
    Result<std::uint16_t> openProbes(std::uint16_t port);
    void begin();
    // The thread's body: runs until shutdown; an exception from a handler is logged, not fatal.
    void run();
    // On the loop thread: closes every socket, sends nothing more.
    void shutdown();
    // Starts writes and closes doomed connections after the room queued messages.
    void flush();

    void accept();
    void onAccept(const asio::error_code& ec, asio::ip::tcp::socket s);
    void adopt(asio::ip::tcp::socket s);
    static void limitUnsent(asio::ip::tcp::socket& s);
    bool refuseOne(const asio::error_code& why);
    void receiveProbe();
    void armTicker();
    void maybeTick();
    void sweep(Time now);

    void arm(const std::shared_ptr<Conn>& c);
    void post(const std::shared_ptr<Conn>& c);
    void turn(const std::shared_ptr<Conn>& c);
    struct Taken;
    Taken takeLines(Conn& c);
    bool dispatch(const std::shared_ptr<Conn>& c);
    static void compact(Conn& c);
    bool readSome(Conn& c, bool& full);
    void end(std::shared_ptr<Conn> c);
    bool takeBatch(Conn& c) REQUIRES(room.mu);
    void startWrite(const std::shared_ptr<Conn>& c);
    void onWritten(const std::shared_ptr<Conn>& c, const asio::error_code& ec);
};

} // namespace tunelov::server
