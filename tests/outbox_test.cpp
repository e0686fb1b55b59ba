// A slow peer's queue: ticks it has not been sent yet are merged into one, and the client's
// mirror ends exactly where the separate ticks would have left it.

#include "client/client.h"
#include "proto/lines.h"
#include "server/impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tunelov {
namespace {

using proto::Msg;

// The same id names the own animal in mirror() and the peer registered in Room, so lines queued
// for the peer fit the mirrors they are played into.
constexpr std::int64_t Me = 1;

// Takes seq before score, the other way round from proto::Pos, because the cases set seq far more
// often; mind the order when adding arguments.
proto::Pos pos(std::int64_t id, std::int64_t x, std::int64_t y, std::int64_t group,
               std::int64_t seq = 0, std::int64_t score = 0) {
    return proto::Pos{id, x, y, group, score, true, seq};
}

Msg tick(std::vector<proto::Pos> ps, std::vector<proto::Change> ch = {}) {
    Msg m;
    m.T = proto::Kind::Tick;
    m.Pos = std::move(ps);
    m.Ch = std::move(ch);
    return m;
}

Msg typed(proto::Kind t) {
    Msg m;
    m.T = t;
    return m;
}

Msg met(std::int64_t a, std::int64_t b) {
    Msg m = typed(proto::Kind::Met);
    m.Meets = {{a, b, 3}};
    return m;
}

Msg text(std::string s) {
    Msg m = typed(proto::Kind::Msg);
    m.Text = std::move(s);
    return m;
}

Msg lobby(proto::Phase phase) {
    Msg m = typed(proto::Kind::Lobby);
    m.Phase = phase;
    m.Players = {{Me, "Eva", "liska", true, 2, 1}, {2, "Jan", "mys", true, 0, 2}};
    return m;
}

Msg start(std::vector<proto::Pos> ps) {
    Msg m = typed(proto::Kind::Start);
    m.Phase = proto::Phase::Game;
    m.W = 30;
    m.H = 20;
    // Cells holds one entry for each square, 30 * 20 = 600, so it must change together with W and
    // H. Positions in the cases stay within x 0 to 29 and y 0 to 19.
    m.Cells.assign(30 * 20, proto::CellEarth);
    m.Pos = std::move(ps);
    return m;
}

// A detached client in a round on a 30 x 20 map of earth, at (5, 5). Its clock moves a second
// on every reading, so that each predicted step is allowed.
std::unique_ptr<client::Client> mirror() {
    // Shared, so that copies of the clock function go on counting together. Each mirror has a
    // counter of its own, and two mirrors taken through the same calls read the same times.
    auto ticks = std::make_shared<int>(0);
    auto c = client::Client::Detached(
        [ticks] { return SteadyTime{} + std::chrono::hours(1) + std::chrono::seconds(++*ticks); });
    // apply() is called with Mu held, whereas Move() and applyLine() are called below without it.
    // The lock ends with this function, before the tests use the client.
    MutexLock lk(c->Mu);
    Msg w = typed(proto::Kind::Welcome);
    w.ID = Me;
    // The welcome goes first, so that the client has its own id when the start brings the
    // positions of all three players.
    c->apply(w);
    c->apply(start({pos(Me, 5, 5, 1), pos(2, 20, 10, 2), pos(3, 9, 5, 1)}));
    return c;
}

void predict(client::Client& c, int steps) {
    for (int i = 0; i < steps; ++i) {
        c.Move("r");
    }
}

// A real server with one peer put into its client table by hand, without a socket, so whatever is
// broadcast stays in peer->out for the test to look at. The table holds a bare pointer and the
// shared_ptr here keeps the peer alive. The table and the queue are touched only under an
// OnRoomThread guard.
struct Room {
    Room() : srv(server::Server::New("Sklep", "")), r(srv->Internals()) {
        peer->id = Me;
        server::OnRoomThread on(r);
        r.clients[Me] = peer.get();
    }
    // Queues the room's messages to the peer as the room does, with nothing taken by the socket.
    void queue(const std::vector<Msg>& msgs) {
        server::OnRoomThread on(r);
        for (const Msg& m : msgs) {
            if (m.T == proto::Kind::Tick) {
                // Ticks need their own call, the one that merges; everything else is queued
                // through broadcast().
                r.broadcastTick(m);
            } else {
                r.broadcast(m, m.T == proto::Kind::Lobby);
            }
        }
    }
    // Returns the queue as the lines a socket would send, encoding merged ticks on the way. It
    // copies each line before cutting off the final newline, so bytes shared with other peers stay
    // whole, and it leaves the queue in place.
    std::vector<std::string> lines() {
        server::OnRoomThread on(r);
        std::vector<std::string> out;
        for (server::Outgoing& o : peer->out) {
            std::string line = *server::EncodedOf(o);
            line.pop_back();
            out.push_back(std::move(line));
        }
        return out;
    }

    std::unique_ptr<server::Server> srv;
    // Refers into the server that srv owns, so srv must stay declared before it.
    server::Server::Impl& r;
    std::shared_ptr<server::Client> peer = std::make_shared<server::Client>("test");
};

// Holds both locks for the whole comparison. The two clients must be different objects, or the
// same mutex would be locked twice.
void expectSameMirror(client::Client& a, client::Client& b) {
    MutexLock la(a.Mu);
    MutexLock lb(b.Mu);
    EXPECT_EQ(a.Cells, b.Cells);
    EXPECT_EQ(a.Seen, b.Seen);
    EXPECT_EQ(a.Pos, b.Pos);
    EXPECT_EQ(a.Meets, b.Meets);
    EXPECT_EQ(a.Log, b.Log);
    EXPECT_EQ(a.Phase, b.Phase);
    EXPECT_EQ(a.Players, b.Players);
    EXPECT_EQ(a.Me(), b.Me());
}

// Each case takes two paths to a mirror: its messages applied one by one, and the lines left after
// queueing them in a Room. Both mirrors must end equal. The count of queued lines shows that
// merging took place, since a queue that never merged would also give equal mirrors.
TEST(Outbox, MergedTicksLeaveTheMirrorAsTheSeparateTicksDo) {
    const proto::Change dug{6, 5, proto::CellTunnel};
    const proto::Change gem{7, 5, proto::CellCrystal};
    struct Case {
        std::string name;
        std::vector<Msg> msgs;
        std::size_t queued; // messages left in the queue
        int steps = 0;      // predicted own steps before the ticks arrive
    };
    // In the case with meetings, five messages leave four: the first tick joins the last, behind
    // the three between them. A start keeps the ticks on its two sides apart, so there three stay
    // three. In the last two cases two steps are predicted; the final tick confirms seq 1, leaving
    // one pending, or seq 2, leaving none.
    const std::vector<Case> cases = {
        {"two ticks, moving and digging",
         {tick({pos(Me, 6, 5, 1), pos(2, 20, 11, 2), pos(3, 9, 6, 1)}, {dug}),
          tick({pos(Me, 7, 5, 1), pos(2, 20, 12, 2), pos(3, 9, 7, 1)}, {gem, dug})},
         1},
        {"a square changed twice keeps its order",
         {tick({pos(Me, 5, 5, 1)}, {dug, gem}), tick({pos(Me, 5, 5, 1)}, {gem, dug}),
          tick({pos(Me, 5, 5, 1)}, {dug, gem})},
         1},
        {"meetings, a crystal and rosters stay before the merged tick",
         {tick({pos(Me, 6, 5, 1), pos(2, 19, 10, 2)}), met(Me, 2), text("Krystal! Máš jich 1."),
          lobby(proto::Phase::Game), tick({pos(Me, 7, 5, 1), pos(2, 12, 5, 1)}, {dug})},
         4},
        {"the own group grows: the newcomer's old squares stay dark",
         {tick({pos(Me, 6, 5, 1), pos(2, 25, 15, 2), pos(3, 9, 12, 1)}),
          tick({pos(Me, 6, 5, 2), pos(2, 25, 16, 2), pos(3, 9, 13, 2)}),
          tick({pos(Me, 6, 6, 2), pos(2, 25, 17, 2), pos(3, 9, 14, 2)})},
         1},
        {"a player no longer listed leaves no trace",
         {tick({pos(Me, 6, 5, 1), pos(3, 12, 12, 1)}), tick({pos(Me, 7, 5, 1)})},
         1},
        {"the round ends between ticks",
         {tick({pos(Me, 6, 5, 1)}, {dug}), typed(proto::Kind::End), lobby(proto::Phase::End),
          tick({pos(Me, 7, 5, 1)})},
         3},
        {"a new round is never merged across",
         {tick({pos(Me, 6, 5, 1)}, {dug}), start({pos(Me, 2, 2, 1)}), tick({pos(Me, 3, 2, 1)})},
         3},
        {"own steps still pending stay predicted",
         {tick({pos(Me, 5, 5, 1, 0)}), tick({pos(Me, 6, 5, 1, 1)})},
         1,
         2},
        {"own steps all confirmed show the room's square",
         {tick({pos(Me, 6, 5, 1, 1)}), tick({pos(Me, 6, 5, 1, 2)})},
         1,
         2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new room for each case, so that no tick from the case before is left to merge with.
        Room room;
        room.queue(k.msgs);
        const std::vector<std::string> lines = room.lines();
        EXPECT_EQ(lines.size(), k.queued);
        auto separate = mirror();
        auto merged = mirror();
        predict(*separate, k.steps);
        predict(*merged, k.steps);
        for (const Msg& m : k.msgs) {
            ASSERT_TRUE(separate->applyLine(proto::EncodeLine(m)));
        }
        for (const std::string& line : lines) {
            ASSERT_TRUE(merged->applyLine(line));
        }
        expectSameMirror(*separate, *merged);
    }
}

TEST(Outbox, APeerThatKeepsUpGetsTheSharedBytes) {
    Room room;
    auto other = std::make_shared<server::Client>("other");
    other->id = 2;
    {
        server::OnRoomThread on(room.r);
        room.r.clients[2] = other.get();
    }
    room.queue({tick({pos(Me, 6, 5, 1)})});
    {
        server::OnRoomThread on(room.r);
        other->out.clear(); // the other peer's socket took the first tick
        // The counters are cleared along with the queue, since they must agree with what it holds.
        other->bytes = 0;
        other->queued = 0;
    }
    room.queue({tick({pos(Me, 7, 5, 1)})});
    // Taken only now, as queue() above sets up its own guard; this one covers the reads to the end
    // of the test.
    server::OnRoomThread on(room.r);
    ASSERT_EQ(other->out.size(), 1u);
    ASSERT_EQ(room.peer->out.size(), 1u);
    // The emptied queue had no tick to merge with, so this entry carries the encoded line itself,
    // with only the second position.
    EXPECT_EQ(*other->out[0].b, proto::EncodeLine(tick({pos(Me, 7, 5, 1)})));
    EXPECT_EQ(room.peer->out[0].b, nullptr); // merged: encoded when the socket takes it
    EXPECT_EQ(room.peer->queued, 1u);
}

TEST(Outbox, APeerThatTakesNothingIsDroppedOnlyByTheBytesItHolds) {
    server::Options o;
    // Far below the hundred ticks sent here, so the peer stays within it only because they merge.
    o.queueCap = 4;
    auto srv = server::Server::New("Sklep", "", o);
    auto& r = srv->Internals();
    auto peer = std::make_shared<server::Client>("test");
    peer->id = Me;
    server::OnRoomThread on(r);
    r.clients[Me] = peer.get();
    for (int i = 0; i < 100; ++i) {
        // x runs from 0 to 29 and starts over, so i = 30 digs the square of i = 0 again.
        r.broadcastTick(tick({pos(Me, i % 30, 5, 1)}, {{i % 30, 5, proto::CellTunnel}}));
    }
    EXPECT_FALSE(peer->doomed); // a hundred ticks behind, yet one message
    EXPECT_EQ(peer->out.size(), 1u);
    // All hundred changes are kept although they touch only 30 squares: merging appends them and
    // does not drop repeats.
    EXPECT_EQ(peer->out.back().tick->ch.size(), 100u);
}

} // namespace
} // namespace tunelov
