#pragma once

// One connection to the room, in one record: what the room queues to it and knows of it, and,
// for a connection the event loop accepted, its socket with its reading and writing state (the
// Wire). The loop owns every connection it accepted (server/loop.h); the room refers to them by
// plain pointer in its roster, observers and dirty list, and the loop makes the room forget one
// (Server::Impl::disconnect) before the record goes. Tests and fuzz targets stand in for the loop
// with records that have no Wire. Every field but remote is touched on the room's thread only
// (server/room_thread.h). Bounds: the out queue by the room's caps (Options::queueCap and
// queueBytes); the reading buffers by one read and one line (proto::ServerMaxLine); a write by
// Loop::WriteBatch messages. Nothing here reports errors: the loop ends a connection whose
// socket fails, and the room dooms one that breaks a cap.

#include "proto/lines.h"
#include "proto/msg.h"
#include "server/room_thread.h"

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tunelov::server {

struct Client;

// One encoded message, shared by every connection it is queued to.
using Bytes = std::shared_ptr<const std::string>;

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

// The loop's side of an accepted connection.
struct Wire {
    explicit Wire(asio::ip::tcp::socket s) : sock(std::move(s)) {}

    asio::ip::tcp::socket sock;
    proto::LineSplitter lines{proto::ServerMaxLine}; // holds a line that spans reads
    std::string in;                  // bytes read and not yet split; empty while idle
    std::optional<proto::Msg> held;  // a first hello waiting for the next admission period
    bool eof = false;                // the peer closed; what is left in `in` is the last of it
    bool open = true;                // false once ended: late completions do nothing
    bool admitted = false;           // mirrors the room's verdict, for the loop's own decisions
    int pending = 0;                 // handlers that still refer to this record
    std::vector<Bytes> inflight;     // the messages of the write under way
    std::size_t inflightCounted = 0; // how many of them count for the message cap
    std::size_t inflightBytes = 0;   // what they count for the byte cap
    std::size_t toWrite = 0;         // their encoded bytes
    std::size_t written = 0;         // of those, the bytes the socket has taken
    std::chrono::steady_clock::time_point writeSince; // the write's start or its last progress
    std::list<Client>::iterator all;                  // in Loop::conns, later Loop::ended
    std::list<Client*>::iterator anonymous;           // in Loop::anonymous until admitted
};

struct Client {
    // A connection a test or a fuzz target stands in for: no socket.
    explicit Client(std::string remoteAddr) : remote(std::move(remoteAddr)) {}
    Client(std::string remoteAddr, asio::ip::tcp::socket s)
        : remote(std::move(remoteAddr)), wire(std::in_place, std::move(s)) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string remote;                        // "address:port" of the peer, for the log
    std::int64_t id GUARDED_BY(RoomThread) = 0;      // the admitted player; 0 before hello
    std::deque<Outgoing> out GUARDED_BY(RoomThread); // waiting, not yet handed to the socket
    // Messages in out and in the socket's current write, for the message cap. All that one tick
    // queues count as one: the cap measures how many ticks a peer is behind, and a tick in
    // which hundreds of pairs meet must not drop every honest peer of a large room.
    std::size_t queued GUARDED_BY(RoomThread) = 0;
    std::size_t bytes GUARDED_BY(RoomThread) = 0; // of every message in out and in the write
    // The tick that last queued a message here (Impl::ticks).
    std::uint64_t lastTick GUARDED_BY(RoomThread) = 0;
    // Impl::joins at its admission: the lower, the longer connected.
    std::uint64_t joined GUARDED_BY(RoomThread) = 0;
    bool dirty GUARDED_BY(RoomThread) = false;  // listed in Impl::dirty
    bool doomed GUARDED_BY(RoomThread) = false; // over a cap or refused: the loop closes it
    // Removed or refused with a reason: nothing more is queued or read, and the loop closes it
    // once what waits (the reason) is written.
    bool closing GUARDED_BY(RoomThread) = false;
    std::optional<Wire> wire GUARDED_BY(RoomThread); // absent where no loop accepted it
};

} // namespace tunelov::server
