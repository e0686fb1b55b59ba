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
    msgs.clear();
    bool hello = false;   // a first hello is among msgs
    bool waiting = false; // a hello waits for the next admission period
    bool tooLong = false;
    for (std::size_t k = 0; k < LinesPerTurn; ++k) {
        const std::size_t nl = c->in.find('\n', c->inPos);
        if (nl == std::string::npos) {
            break;
        }
        std::string_view line(c->in.data() + c->inPos, nl - c->inPos);
        if (line.size() > proto::ServerMaxLine) {
            tooLong = true;
            break;
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto m = proto::Decode(line);
        if (m && Server::Impl::relevant(*m, c->admitted || hello)) {
            if (!c->admitted && !hello) {
                if (admits == 0) {
                    waiting = true;
                    break; // the line stays for a later turn
                }
                --admits;
                hello = true;
            }
            msgs.push_back(std::move(*m));
        }
        c->inPos = nl + 1;
    }
    const bool more = c->in.find('\n', c->inPos) != std::string::npos;
    if (!more && c->in.size() - c->inPos > proto::ServerMaxLine) {
        tooLong = true;
    }
    if (!msgs.empty()) {
        const bool was = c->admitted;
        c->admitted = room.handleAll(*c, msgs);
        if (c->admitted && !was) {
            anonymous.erase(c->anonymous);
        }
        flush();
        if (!c->open) {
            return;
        }
    }
    if (tooLong) {
        end(c);
        return;
    }
    c->in.erase(0, c->inPos);
    c->inPos = 0;
    if (c->in.empty() && c->in.capacity() > 256) {
        std::string().swap(c->in); // an idle connection keeps no buffer
    }
    if (waiting) {
        waitingAdmission.push_back(c);
    } else if (more || full) {
        post(c);
    } else if (c->eof) {
        end(c);
    } else {
        arm(c);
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
        size += c.out.front().b->size();
        c.inflightCounted += c.out.front().counted ? 1 : 0;
        c.inflight.push_back(std::move(c.out.front().b));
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
    asio::async_write(c->sock, c->buffers,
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
        for (const Bytes& b : c->inflight) {
            c->bytes -= b->size();
        }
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
