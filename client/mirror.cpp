// Applying the server's messages to the mirror. Everything here runs with Mu held, on the reader
// thread (or a test's thread for a detached client).

#include "client/client.h"
#include "client/client_impl.h"

namespace tunelov::client {

namespace {

constexpr std::ptrdiff_t MaxLog = 4;

// A start message the mirror can index safely: a positive size within bounds, and exactly one
// cell per square.
bool sane(const proto::Msg& m) {
    if (m.W <= 0 || m.H <= 0 || m.W > MaxSquares || m.H > MaxSquares / m.W) {
        return false;
    }
    return m.Cells.size() == static_cast<std::size_t>(m.W * m.H);
}

} // namespace

void Client::apply(const proto::Msg& m) {
    impl_->heldBy(*this);
    if (m.T == "welcome") {
        ID = m.ID;
        Host = m.Host;
        Room = m.Room;
    } else if (m.T == "lobby") {
        Phase = m.Phase;
        Players = m.Players;
        if (!m.Room.empty()) {
            Room = m.Room;
        }
    } else if (m.T == "start") {
        impl_->applyStart(m);
    } else if (m.T == "tick") {
        impl_->applyTick(m);
    } else if (m.T == "msg") {
        Log.push_back(m.Text);
        if (std::ssize(Log) > MaxLog) {
            Log.erase(Log.begin(), Log.end() - MaxLog);
        }
    } else if (m.T == "met") {
        const SteadyTime now = impl_->clock();
        for (const proto::Meet& meet : m.Meets) {
            Meets.push_back(meet);
            Flashes.push_back(Flash{meet.A, meet.B, meet.At, now});
        }
    } else if (m.T == "end") {
        Phase = "end";
        Elapsed = m.Elapsed;
        Players = m.Players;
    }
}

void Client::Impl::applyStart(const proto::Msg& m) {
    if (!sane(m)) {
        return;
    }
    c.Phase = "game";
    c.W = m.W;
    c.H = m.H;
    c.Cells = m.Cells;
    c.Seen.assign(c.Cells.size(), 0);
    c.Players = m.Players;
    c.Log.clear();
    c.Meets = m.Meets;
    c.Flashes.clear();
    want.clear();
    pred = false;
    setPos(m.Pos);
}

void Client::Impl::applyTick(const proto::Msg& m) {
    for (const proto::Change& ch : m.Ch) {
        if (inside(ch.X, ch.Y)) {
            c.Cells[ch.X + ch.Y * c.W] = ch.C;
        }
    }
    setPos(m.Pos);
}

void Client::Impl::setPos(const std::vector<proto::Pos>& list) {
    c.Pos.clear();
    for (const proto::Pos& p : list) {
        c.Pos[p.ID] = p;
    }
    const auto own = c.Pos.find(c.ID);
    if (own != c.Pos.end() && pred && own->second.Seq < seq) {
        // The server has not yet accounted for every step sent: keep showing the prediction.
        own->second.X = px;
        own->second.Y = py;
    } else {
        pred = false;
    }
    if (own == c.Pos.end() || c.Seen.empty()) {
        return;
    }
    // Every member of the own group opens the fog at the square the server reports for it.
    const std::int64_t group = own->second.Group;
    for (const proto::Pos& p : list) {
        if (p.Group == group) {
            reveal(p.X, p.Y);
        }
    }
}

} // namespace tunelov::client
