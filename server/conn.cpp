// One connection on the loop: its turns of reading, admitting and dispatching lines, its writes,
// and its end. Every handler holds a pending count on the record, so that an ended connection's
// record lives until the last of them has run.

#include "server/loop.h"

namespace tunelov::server {

void Loop::arm(Client& c) {
    ++c.wire->pending;
    c.wire->sock.async_wait(
        asio::ip::tcp::socket::wait_read, [this, &c](const asio::error_code& ec) {
            OnRoomThread on(room);
            if (settle(c) && !stopping && ec != asio::error::operation_aborted) {
                turn(c); // on an error the read fails too and ends it
            }
        });
}

void Loop::post(Client& c) {
    ++c.wire->pending;
    asio::post(io, [this, &c] {
        OnRoomThread on(room);
        if (settle(c) && !stopping) {
            turn(c);
        }
    });
}

void Loop::awaitWritable(Client& c) {
    ++c.wire->pending;
    c.wire->sock.async_wait(
        asio::ip::tcp::socket::wait_write, [this, &c](const asio::error_code& ec) {
            OnRoomThread on(room);
            if (!settle(c) || stopping || ec == asio::error::operation_aborted) {
                return;
            }
            maybeTick(); // a tick due meanwhile goes first
            if (c.wire->open) {
                write(c); // on an error the send fails too and ends it
                flush();
            }
        });
}

// A handler of c has run: false when c has ended, and then the last one destroys the record.
bool Loop::settle(Client& c) {
    Wire& w = *c.wire;
    --w.pending;
    if (w.open) {
        return true;
    }
    if (w.pending == 0) {
        ended.erase(w.all);
    }
    return false;
}

// Reads once into the loop's buffer; false when the connection is to end now.
bool Loop::readSome(Wire& w, bool& full) {
    asio::error_code ec;
    const std::size_t n = w.sock.read_some(asio::buffer(readBuf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return true;
    }
    if (ec == asio::error::eof) {
        w.eof = true;
        return true;
    }
    if (ec) {
        return false;
    }
    w.in.append(readBuf.data(), n);
    full = n == readBuf.size();
    return true;
}

// What one turn took from a connection's bytes.
struct Loop::Taken {
    std::size_t lines = 0; // lines taken, at most LinesPerTurn
    bool hello = false;    // a first hello is among msgs
    bool waiting = false;  // a hello waits for the next admission period
    bool tooLong = false;  // a line is past the limit: the reading ends
    bool more = false;     // lines remain for a later turn
};

// One turn: reading (when no whole line is left), at most LinesPerTurn lines split and decoded,
// admitting a first hello when this period allows, and dispatching the ones that can change
// anything to the room at once. A connection with more to do queues behind the others.
void Loop::turn(Client& c) {
    maybeTick();
    Wire& w = *c.wire;
    if (!w.open) {
        return;
    }
    bool full = false;
    if (w.in.empty() && !w.held && !w.eof && !readSome(w, full)) {
        end(c);
        return;
    }
    const Taken t = takeLines(c);
    if (!msgs.empty() && !dispatch(c)) {
        return;
    }
    next(c, t, full);
}

// Splits up to LinesPerTurn whole lines off the bytes read, through the connection's splitter,
// which keeps a line that is not whole yet. At the end of the stream a last line without its
// newline counts too.
Loop::Taken Loop::takeLines(Client& c) {
    msgs.clear();
    Taken t;
    Wire& w = *c.wire;
    if (w.held && !admit(w, t)) {
        return t;
    }
    w.in.erase(0, takeWhole(w, t));
    t.more = t.more || w.in.find('\n') != std::string::npos;
    return t;
}

// The whole lines up to the turn's limit, then the bytes of a line not whole yet; returns how
// many bytes of `in` were taken.
std::size_t Loop::takeWhole(Wire& w, Taken& t) {
    std::size_t pos = 0;
    std::size_t nl = w.in.find('\n');
    for (; nl != std::string::npos && t.lines < LinesPerTurn && !t.waiting;
         nl = w.in.find('\n', pos)) {
        ++t.lines;
        t.tooLong = !feed(w, std::string_view(w.in).substr(pos, nl + 1 - pos), t);
        if (t.tooLong) {
            return pos;
        }
        pos = nl + 1;
    }
    if (nl != std::string::npos || t.waiting) {
        return pos;
    }
    takeTail(w, pos, t);
    return w.in.size();
}

// Hands bytes to the splitter, which calls takeLine for each line they complete; false when a
// line grew past the limit.
bool Loop::feed(Wire& w, std::string_view bytes, Taken& t) {
    return w.lines.Feed(bytes, [&](std::string_view line) {
        OnRoomThread on(room);
        takeLine(w, line, t);
    });
}

// The bytes from pos on are part of a line: the splitter keeps them. At the end of the stream
// they are the last line, if this turn has room for it; otherwise a later turn takes it.
void Loop::takeTail(Wire& w, std::size_t pos, Taken& t) {
    t.tooLong = !feed(w, std::string_view(w.in).substr(pos), t);
    std::string last;
    if (w.eof && t.lines < LinesPerTurn && w.lines.Finish(last)) {
        takeLine(w, last, t);
    }
    t.more = w.eof && t.lines >= LinesPerTurn;
}

// Keeps a decoded line that can change anything for the room.
void Loop::takeLine(Wire& w, std::string_view line, Taken& t) {
    auto m = proto::Decode(line);
    if (!m || !Server::Impl::relevant(*m, w.admitted || t.hello)) {
        return;
    }
    if (!w.admitted && !t.hello) {
        w.held = std::move(*m);
        admit(w, t);
        return;
    }
    msgs.push_back(std::move(*m));
}

// A first hello comes in when this period's admissions allow; otherwise it is held (and nothing
// after it is read) until the next period.
bool Loop::admit(Wire& w, Taken& t) {
    if (admits == 0) {
        t.waiting = true;
        return false;
    }
    --admits;
    t.hello = true;
    msgs.push_back(std::move(*w.held));
    w.held.reset();
    return true;
}

// Hands the turn's messages to the room and writes what they queued; false when that closed the
// connection.
bool Loop::dispatch(Client& c) {
    Wire& w = *c.wire;
    const bool was = w.admitted;
    w.admitted = room.handleAll(c, msgs);
    if (w.admitted && !was) {
        anonymous.erase(w.anonymous);
    }
    flush();
    return w.open;
}

// After a turn: the connection ends, waits for admission, goes on after the others, or waits
// for its next bytes.
void Loop::next(Client& c, const Taken& t, bool full) {
    Wire& w = *c.wire;
    if (t.tooLong) {
        end(c);
        return;
    }
    compact(w);
    if (t.waiting) {
        ++w.pending;
        waitingAdmission.push_back(&c);
    } else if (t.more || full) {
        post(c);
    } else if (w.eof) {
        end(c);
    } else {
        arm(c);
    }
}

// An idle connection keeps no buffer.
void Loop::compact(Wire& w) {
    if (w.in.empty() && w.in.capacity() > 256) {
        std::string().swap(w.in);
    }
    w.lines.Shrink();
}

// Closes the socket at once (its descriptor is free from now on) and makes the room forget the
// connection: an admitted one runs the room's disconnect steps, one that never said hello leaves
// without a trace. The record lives on until its handlers have run.
void Loop::end(Client& c) {
    Wire& w = *c.wire;
    if (!w.open) {
        return;
    }
    unlink(c);
    room.disconnect(c);
    post(c); // the end's own handler: the record goes once nothing refers to it
    if (w.admitted) {
        flush();
    }
}

// The connection is closed and out of the loop's lists but `ended`; it holds no buffer.
void Loop::unlink(Client& c) {
    Wire& w = *c.wire;
    w.open = false;
    asio::error_code ec;
    w.sock.close(ec);
    if (!w.admitted) {
        anonymous.erase(w.anonymous);
    }
    ended.splice(ended.end(), conns, w.all);
    --open;
    std::string().swap(w.in);
    w.inflight = {};
}

// A batch stays small in bytes too, so that the write deadline still means what it did for one
// message: a peer that takes more than 5 s for this much is not keeping up.
bool Loop::takeBatch(Client& c) {
    Wire& w = *c.wire;
    std::size_t size = 0;
    while (!c.out.empty() && w.inflight.size() < WriteBatch && size < WriteBatchBytes) {
        Outgoing& o = c.out.front();
        size += EncodedOf(o)->size();
        w.inflightCounted += o.counted ? 1 : 0;
        w.inflightBytes += o.size;
        w.inflight.push_back(std::move(o.b));
        c.out.pop_front();
    }
    w.toWrite = size;
    w.written = 0;
    w.writeSince = std::chrono::steady_clock::now();
    return !w.inflight.empty();
}

// Writes come first and ends after them, so that what an end queues to the others (a roster)
// follows what they were already owed.
void Loop::flush() {
    std::vector<Client*> list;
    std::vector<Client*> doomed;
    while (!room.dirty.empty()) {
        list.swap(room.dirty);
        writeDirty(list, doomed);
        list.clear();
        for (Client* c : doomed) {
            end(*c);
        }
        doomed.clear();
    }
    if (room.dirty.capacity() < list.capacity()) {
        room.dirty.swap(list); // its room is kept for the next tick
    }
}

void Loop::writeDirty(const std::vector<Client*>& list, std::vector<Client*>& doomed) {
    for (Client* c : list) {
        c->dirty = false;
        if (!c->wire || !c->wire->open) {
            continue;
        }
        if (c->doomed) {
            doomed.push_back(c);
        } else if (c->wire->inflight.empty()) {
            write(*c);
        }
    }
}

// Hands the socket as much of the connection's queue as it takes now; what it does not take
// waits for it to be writable. The deadline measures time without progress: a slow link that
// takes a little at a time stays, a peer that takes nothing at all is dropped (see sweep).
void Loop::write(Client& c) {
    Wire& w = *c.wire;
    while (!c.doomed) {
        if (w.inflight.empty() && !takeBatch(c)) {
            if (c.closing) {
                end(c); // removed or refused: the reason is written
            }
            return;
        }
        if (!sendSome(c)) {
            return;
        }
    }
}

// One send call; false when the socket took less than it was offered (the rest waits for it to
// be writable) or failed (the connection has ended).
bool Loop::sendSome(Client& c) {
    Wire& w = *c.wire;
    asio::error_code ec;
    const std::size_t offered = offer(w);
    const std::size_t n = w.sock.write_some(iov, ec); // nothing when it would block
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        end(c);
        return false;
    }
    progress(w, n);
    if (w.written == w.toWrite) {
        written(c);
    } else if (n < offered) {
        awaitWritable(c);
        return false;
    }
    return true;
}

// The socket took n bytes: the write deadline counts from now.
void Loop::progress(Wire& w, std::size_t n) {
    if (n > 0) {
        w.written += n;
        w.writeSince = std::chrono::steady_clock::now();
    }
}

// The unwritten part of the batch as buffers, at most WriteChunk bytes; returns their size.
std::size_t Loop::offer(Wire& w) {
    iov.clear();
    std::size_t skip = w.written;
    std::size_t size = 0;
    for (const Bytes& b : w.inflight) {
        if (skip >= b->size()) {
            skip -= b->size();
            continue;
        }
        const std::size_t len = std::min(b->size() - skip, WriteChunk - size);
        iov.push_back(asio::buffer(b->data() + skip, len));
        size += len;
        skip = 0;
        if (size == WriteChunk) {
            break;
        }
    }
    return size;
}

// The batch is written: its messages leave the caps.
void Loop::written(Client& c) {
    Wire& w = *c.wire;
    c.bytes -= w.inflightBytes;
    c.queued -= w.inflightCounted;
    w.inflightBytes = 0;
    w.inflightCounted = 0;
    w.inflight.clear();
    if (w.inflight.capacity() > 8) {
        w.inflight = {}; // a burst's room is not kept
    }
}

} // namespace tunelov::server
