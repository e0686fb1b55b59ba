// One connection on the loop: its turns of reading and handling lines, its writes, and its end.

#include "server/loop.h"

#include "proto/lines.h"

namespace tunelov::server {

void Loop::arm(const std::shared_ptr<Conn>& c) {
    c->sock.async_wait(asio::ip::tcp::socket::wait_read, [this, c](const asio::error_code& ec) {
        if (stopping || !c->open || ec == asio::error::operation_aborted) {
            return;
        }
        turn(c); // on an error the read fails too and ends the connection
    });
}

void Loop::post(const std::shared_ptr<Conn>& c) {
    asio::post(io, [this, c] { turn(c); });
}

// Reads once into the loop's buffer; false when the connection is to end now. At the end of the
// stream a last line without its newline is given one, so that it counts.
bool Loop::readSome(Conn& c, bool& full) {
    asio::error_code ec;
    const std::size_t n = c.sock.read_some(asio::buffer(readBuf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return true;
    }
    if (ec == asio::error::eof) {
        c.eof = true;
        if (c.in.size() > c.inPos) {
            c.in += '\n';
        }
        return true;
    }
    if (ec) {
        return false;
    }
    c.in.append(readBuf.data(), n);
    full = n == readBuf.size();
    return true;
}

// What one turn took from a connection's buffer.
struct Loop::Taken {
    bool hello = false;   // a first hello is among msgs
    bool waiting = false; // a hello waits for the next admission period
    bool tooLong = false; // a line is past the limit: the reading ends
    bool more = false;    // whole lines remain for a later turn
};

// One turn: at most LinesPerTurn lines are decoded (without the room's lock) and the ones that
// can change anything are handled under one hold of it. A connection with more to do queues
// behind the others.
void Loop::turn(const std::shared_ptr<Conn>& c) {
    if (stopping || !c->open) {
        return;
    }
    maybeTick();
    if (!c->open) {
        return;
    }
    bool full = false;
    if (!c->eof && c->in.find('\n', c->inPos) == std::string::npos && !readSome(*c, full)) {
        end(c);
        return;
    }
    const Taken t = takeLines(*c);
    if (!msgs.empty() && !dispatch(c)) {
        return;
    }
    if (t.tooLong) {
        end(c);
        return;
    }
    compact(*c);
    if (t.waiting) {
        waitingAdmission.push_back(c);
    } else if (t.more || full) {
        post(c);
    } else if (c->eof) {
        end(c);
    } else {
        arm(c);
    }
}

// Decodes up to LinesPerTurn whole lines into msgs, keeping those that can change anything for
// the room; a first hello waits when this period's admissions are used up.
Loop::Taken Loop::takeLines(Conn& c) {
    msgs.clear();
    Taken t;
    for (std::size_t k = 0; k < LinesPerTurn; ++k) {
        const std::size_t nl = c.in.find('\n', c.inPos);
        if (nl == std::string::npos) {
            break;
        }
        std::string_view line(c.in.data() + c.inPos, nl - c.inPos);
        if (line.size() > proto::ServerMaxLine) {
            t.tooLong = true;
            break;
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto m = proto::Decode(line);
        if (m && Server::Impl::relevant(*m, c.admitted || t.hello)) {
            if (!c.admitted && !t.hello) {
                if (admits == 0) {
                    t.waiting = true;
                    break; // the line stays for a later turn
                }
                --admits;
                t.hello = true;
            }
            msgs.push_back(std::move(*m));
        }
        c.inPos = nl + 1;
    }
    t.more = c.in.find('\n', c.inPos) != std::string::npos;
    if (!t.more && c.in.size() - c.inPos > proto::ServerMaxLine) {
        t.tooLong = true;
    }
    return t;
}

// Hands the turn's messages to the room and writes what they queued; false when that closed the
// connection.
bool Loop::dispatch(const std::shared_ptr<Conn>& c) {
    const bool was = c->admitted;
    c->admitted = room.handleAll(*c, msgs);
    if (c->admitted && !was) {
        anonymous.erase(c->anonymous);
    }
    flush();
    return c->open;
}

// Drops the lines already taken; an idle connection keeps no buffer.
void Loop::compact(Conn& c) {
    c.in.erase(0, c.inPos);
    c.inPos = 0;
    if (c.in.empty() && c.in.capacity() > 256) {
        std::string().swap(c.in);
    }
}

// Closes the socket at once (its descriptor is free from now on); an admitted connection then
// runs the room's disconnect steps, one that never said hello leaves without touching the room.
void Loop::end(std::shared_ptr<Conn> c) {
    if (!c->open) {
        return;
    }
    c->open = false;
    asio::error_code ec;
    c->sock.close(ec);
    conns.erase(c->all);
    if (!c->admitted) {
        anonymous.erase(c->anonymous);
    }
    --open;
    std::string().swap(c->in);
    if (c->admitted) {
        room.disconnect(*c);
        flush();
    }
}

// A batch stays small in bytes too, so that the write deadline still means what it did for one
// message: a peer that takes more than 5 s for this much is not keeping up.
bool Loop::takeBatch(Conn& c) {
    std::size_t size = 0;
    while (!c.out.empty() && c.inflight.size() < WriteBatch && size < WriteBatchBytes) {
        Outgoing& o = c.out.front();
        size += EncodedOf(o)->size();
        c.inflightCounted += o.counted ? 1 : 0;
        c.inflightBytes += o.size;
        c.inflight.push_back(std::move(o.b));
        c.out.pop_front();
    }
    return !c.inflight.empty();
}

void Loop::flush() {
    for (;;) {
        std::vector<std::shared_ptr<Client>> list;
        std::vector<std::shared_ptr<Conn>> starts;
        std::vector<std::shared_ptr<Conn>> doomed;
        {
            MutexLock lk(room.mu);
            if (room.dirty.empty()) {
                return;
            }
            list.swap(room.dirty);
            for (const auto& cl : list) {
                cl->dirty = false;
                auto c = std::static_pointer_cast<Conn>(cl);
                if (!c->open) {
                    continue;
                }
                if (c->doomed) {
                    doomed.push_back(std::move(c));
                } else if (c->inflight.empty() && takeBatch(*c)) {
                    starts.push_back(std::move(c));
                } else if (c->inflight.empty() && c->closing) {
                    doomed.push_back(std::move(c)); // its reason is written: now it goes
                }
            }
        }
        for (const auto& c : starts) {
            startWrite(c);
        }
        for (auto& c : doomed) {
            end(std::move(c));
        }
    }
}

void Loop::startWrite(const std::shared_ptr<Conn>& c) {
    c->buffers.clear();
    for (const Bytes& b : c->inflight) {
        c->buffers.push_back(asio::buffer(*b));
    }
    c->writeSince = std::chrono::steady_clock::now();
    c->written = 0;
    // The deadline measures time without progress: a slow link that takes a little at a time
    // stays, a peer that takes nothing at all is dropped (see sweep).
    const auto progress = [c](const asio::error_code& ec, std::size_t n) -> std::size_t {
        if (ec) {
            return 0;
        }
        if (n > c->written) {
            c->written = n;
            c->writeSince = std::chrono::steady_clock::now();
        }
        return WriteChunk;
    };
    asio::async_write(c->sock, c->buffers, progress,
                      [this, c](const asio::error_code& ec, std::size_t) { onWritten(c, ec); });
}

void Loop::onWritten(const std::shared_ptr<Conn>& c, const asio::error_code& ec) {
    if (stopping || !c->open) {
        return;
    }
    // Hundreds of writes finish after each tick of a large room; a tick due meanwhile goes first.
    maybeTick();
    if (!c->open) {
        return;
    }
    if (ec) {
        end(c);
        return;
    }
    bool more = false;
    bool closing = false;
    {
        MutexLock lk(room.mu);
        c->bytes -= c->inflightBytes;
        c->inflightBytes = 0;
        c->queued -= c->inflightCounted;
        c->inflightCounted = 0;
        c->inflight.clear();
        more = !c->doomed && takeBatch(*c);
        closing = c->closing;
    }
    if (more) {
        startWrite(c);
    } else if (closing) {
        end(c); // removed or refused: the reason is written
    } else {
        c->buffers.clear();
        c->buffers.shrink_to_fit();
        c->inflight.shrink_to_fit();
    }
}

} // namespace tunelov::server
