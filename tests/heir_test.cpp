// The room's side of handing itself on: which player it names heir, how it asks and passes over
// a window that cannot listen, and starting a room from a window's state (and refusing a state
// that would break the room). The room runs without sockets here: bare connections with chosen
// addresses, as the fuzz targets drive it.

#include "server/impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunelov::server {
namespace {

// Drives a room directly through Server::Impl: JSON lines are decoded and handed to handleAll, and
// the replies are read back from each connection's out queue. The Heir tests follow one exchange:
// the room asks a candidate, the candidate answers with the generation and a port, and the room
// announces its address to all. Time moves only by the manual clock there, and a missed answer is
// noticed on a Tick the test calls itself. The Seed tests start a room from a RoomState instead,
// or check that a spoilt one is refused.
struct Peer {
    std::shared_ptr<Client> cl;
    // What handleAll returned for the latest line fed; each further line overwrites it.
    bool admitted = false;
};

class Heir : public ::testing::Test {
protected:
    Heir() {
        Options o;
        // No ticks run on their own, so a candidate's time cannot run out in the middle of a test.
        o.tickLoop = false;
        o.heirs = true;
        o.clock = clock.Fn();
        srv = Server::New("Třída", "tok", o);
        srv->Log = [](std::string_view) {};
    }

    Server::Impl& room() { return srv->Internals(); }

    // Connects a new player; ids follow the order of these calls, starting from 1. The name and
    // token are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
    Peer& hello(const std::string& remote, const std::string& name, const std::string& token = "") {
        peers.push_back({std::make_shared<Client>(remote)});
        feed(peers.back(), R"({"t":"hello","name":")" + name + R"(","token":")" + token + "\"}");
        return peers.back();
    }

    // Returns void because ASSERT_TRUE needs that; a line that does not decode ends only this
    // function, not the test that called it.
    void feed(Peer& p, const std::string& line) {
        const auto m = proto::Decode(line);
        ASSERT_TRUE(m);
        const proto::Msg one[] = {*m};
        p.admitted = room().handleAll(*p.cl, one);
    }

    void leave(Peer& p) { room().disconnect(*p.cl); }

    // The messages of type t queued to p since the last call, oldest first; the queue is emptied.
    std::vector<proto::Msg> taken(Peer& p, proto::Kind t) {
        std::vector<proto::Msg> out;
        OnRoomThread on(room());
        for (auto& o : p.cl->out) {
            const std::string& line = *EncodedOf(o);
            // The queued line's last byte, its line end, is cut off before decoding.
            auto m = proto::Decode(std::string_view(line).substr(0, line.size() - 1));
            if (m && m->T == t) {
                out.push_back(*m);
            }
        }
        // Messages of other kinds are dropped as well, so a test that needs two kinds from one
        // peer cannot get them with two calls.
        p.cl->out.clear();
        return out;
    }

    // The kind asked for does not matter, since the result is thrown away; the call is made for
    // its emptying of the queues. What a test counts afterwards is then new.
    void drainAll() {
        for (Peer& p : peers) {
            taken(p, proto::Kind::Unknown);
        }
    }

    // An id of 0 means that no heir is named.
    std::pair<std::int64_t, std::string> named() {
        OnRoomThread on(room());
        return {room().heirID, room().heirAddr};
    }

    // Declared before srv, which reads it through Options: members are destroyed in reverse order,
    // so the clock outlives the server.
    ManualClock clock;
    std::unique_ptr<Server> srv;
    // A deque, because hello hands out references to its elements and push_back on a deque leaves
    // them valid; a vector could move the peers and leave those references dangling.
    std::deque<Peer> peers;
};

TEST_F(Heir, TheOldestPlayerOnAnotherComputerIsAskedAndNamedOnceItCanListen) {
    Peer& founder = hello("127.0.0.1:5000", "Hostitel", "tok");
    Peer& same = hello("127.0.0.1:5001", "Soused"); // the founder's own computer
    Peer& eva = hello("10.0.0.7:6000", "Eva");
    Peer& ota = hello("10.0.0.8:6000", "Ota");
    EXPECT_TRUE(taken(same, proto::Kind::HeirAsk).empty());
    EXPECT_TRUE(taken(ota, proto::Kind::HeirAsk).empty());
    const auto asked = taken(eva, proto::Kind::HeirAsk);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Gen, 1);
    EXPECT_EQ(named().first, 0) << "nobody is named before the candidate answers";

    feed(eva, R"({"t":"heir","gen":1,"port":4747})");
    EXPECT_EQ(named(), std::make_pair(std::int64_t{3}, std::string("10.0.0.7:4747")));
    for (Peer* p : {&founder, &same, &eva, &ota}) {
        const auto h = taken(*p, proto::Kind::Heir);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].ID, 3);
        EXPECT_EQ(h[0].Addr, "10.0.0.7:4747");
        EXPECT_EQ(h[0].Gen, 1);
    }
    // A late joiner hears who the heir is right after its welcome; the heir stays the same.
    Peer& late = hello("10.0.0.9:6000", "Pozdní");
    const auto h = taken(late, proto::Kind::Heir);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].ID, 3);
    EXPECT_EQ(named().first, 3);
}

TEST_F(Heir, AWindowThatCannotListenOrDoesNotAnswerIsPassedOver) {
    hello("127.0.0.1:5000", "Hostitel", "tok");
    Peer& eva = hello("10.0.0.7:6000", "Eva");
    Peer& ota = hello("10.0.0.8:6000", "Ota");
    Peer& ema = hello("10.0.0.9:6000", "Ema");
    drainAll();
    feed(ota, R"({"t":"heir","gen":1,"port":4747})"); // not asked: ignored
    feed(eva, R"({"t":"heir","gen":7,"port":4747})"); // another generation: ignored
    EXPECT_EQ(named().first, 0);
    // An answer without a port means the window cannot listen, and the next candidate is asked at
    // once, with no tick in between.
    feed(eva, R"({"t":"heir","gen":1})"); // cannot listen
    EXPECT_EQ(taken(ota, proto::Kind::HeirAsk).size(), 1u);
    // Moving the clock alone changes nothing; the room finds the overdue answer in the Tick that
    // follows.
    clock.Advance(proto::HeirAskFor);
    srv->Tick(); // Ota never answers
    EXPECT_EQ(taken(ema, proto::Kind::HeirAsk).size(), 1u);
    feed(ema, R"({"t":"heir","gen":1,"port":5000})");
    EXPECT_EQ(named(), std::make_pair(std::int64_t{4}, std::string("10.0.0.9:5000")));

    // The heir leaves: everyone hears there is none, and the next candidate is asked. Eva comes
    // back on a new connection and may be asked again.
    leave(ema);
    // Eva's queue holds two Heir messages by now, the one naming Ema and the one taking it back,
    // so the last one counts.
    EXPECT_EQ(taken(eva, proto::Kind::Heir).back().ID, 0);
    leave(eva);
    // The new port makes this a new connection; Eva's earlier answer that she cannot listen is not
    // held against it.
    Peer& eva2 = hello("10.0.0.7:6001", "Eva");
    EXPECT_EQ(taken(eva2, proto::Kind::HeirAsk).size(), 1u);
}

// A seat taken over moves to the new connection's computer: a candidate whose seat now sits on the
// host's computer is no longer asked, and its late answer names nobody.
TEST_F(Heir, ASeatTakenOverOnTheHostsComputerIsNoLongerTheCandidate) {
    hello("127.0.0.1:5000", "Hostitel", "tok");
    Peer& eva = hello("10.0.0.7:6000", "Eva");
    Peer& ota = hello("10.0.0.8:6000", "Ota");
    // Has to be read before drainAll, which would throw the welcome and its seat key away.
    const auto welcome = taken(eva, proto::Kind::Welcome);
    ASSERT_EQ(welcome.size(), 1u);
    ASSERT_FALSE(welcome[0].Key.empty());
    drainAll();
    // Made by hand because hello sends no key, and the key is what lets this connection take over
    // Eva's seat.
    peers.push_back({std::make_shared<Client>("127.0.0.1:5002")});
    Peer& moved = peers.back();
    feed(moved, R"({"t":"hello","name":"Eva","key":")" + welcome[0].Key + R"("})");
    ASSERT_TRUE(moved.admitted);
    EXPECT_EQ(taken(ota, proto::Kind::HeirAsk).size(), 1u) << "the next candidate is asked";
    // Generation and port are right, but the question has passed to Ota, so the answer is ignored.
    feed(moved, R"({"t":"heir","gen":1,"port":4747})");
    EXPECT_EQ(named().first, 0);
}

TEST_F(Heir, ARoomThatNamesNoHeirSendsNothingNew) {
    Options o;
    o.tickLoop = false;
    // Replaces the fixture's server before anyone has connected, so no peer belongs to the old
    // one.
    srv = Server::New("Třída", "tok", o); // heirs off: a teacher's headless host
    srv->Log = [](std::string_view) {};
    hello("127.0.0.1:5000", "Hostitel", "tok");
    Peer& eva = hello("10.0.0.7:6000", "Eva");
    OnRoomThread on(room());
    // Searches the raw text, not decoded messages, so an extra field in a familiar message would
    // show up as well.
    for (auto& o2 : eva.cl->out) {
        const std::string& line = *EncodedOf(o2);
        EXPECT_EQ(line.find("heir"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"gen\""), std::string::npos) << line;
    }
}

// A state that passes CheckState, the starting point for both Seed tests. Its parts agree with
// each other: 20 × 10 squares make 200 cells, players 1 and 4 share group 1 and have a meeting,
// and 7 is alone in group 7. Player 7 stands on (19, 9), the last square of the map, so the bounds
// are tried from the inside too.
RoomState goodState() {
    RoomState st;
    st.room = "Místnost – Eva";
    st.gen = 1;
    st.phase = proto::Phase::Game;
    st.players = {{1, "Eva", "liska", true, 3, 1},
                  {4, "Ota", "jezek", true, 0, 1},
                  {7, "Ema", "mys", false, 1, 7}};
    st.W = 20;
    st.H = 10;
    st.cells.assign(200, proto::CellEarth);
    // Index 5 + 2 * 20 = 45 is the square (5, 2), where player 1 stands.
    st.cells[5 + 2 * 20] = proto::CellTunnel;
    st.pos = {{1, 5, 2, 1, 3, true, 0}, {4, 6, 2, 1, 0, true, 0}, {7, 19, 9, 7, 1, false, 0}};
    st.meets = {{1, 4, 12}};
    st.elapsed = 95;
    st.limit = 300;
    return st;
}

TEST(Seed, ARoomGoesOnFromAStateWithItsIdsScoresGroupsAndMap) {
    ManualClock clock;
    Options o;
    o.tickLoop = false;
    o.clock = clock.Fn();
    auto made = Server::NewFrom(goodState(), "heirtok", o);
    ASSERT_TRUE(made) << made.error().text;
    Server& s = **made;
    s.Log = [](std::string_view) {};
    Server::Impl& r = s.Internals();
    auto ota = std::make_shared<Client>("10.0.0.8:1");
    // The state has "Ota", the newcomer says "OTA": the name is matched without regard to case.
    const auto hello = proto::Decode(R"({"t":"hello","name":"OTA","animal":"jezek"})");
    const proto::Msg one[] = {*hello};
    ASSERT_TRUE(r.handleAll(*ota, one));
    OnRoomThread on(r);
    EXPECT_EQ(ota->id, 4) << "rejoining by name gives the player its id back";
    const Player& p = r.players.at(4);
    EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(std::int64_t{6}, std::int64_t{2}));
    EXPECT_EQ(r.players.at(1).Score, 3);
    EXPECT_EQ(r.players.at(7).Group, 7);
    EXPECT_EQ(r.world->At(5, 2), proto::CellTunnel);
    // The clock has not moved since the start, so the time is exactly the 95 s of the state.
    EXPECT_EQ(r.elapsedSecs(), 95);
    // The highest id in the state; Ota's return used up no new one.
    EXPECT_EQ(r.nextID, 7);
    EXPECT_EQ(r.gen, 1);
    EXPECT_EQ(r.met.size(), 1u);
    EXPECT_NE(EncodedOf(ota->out.front())->find("\"gen\":1"), std::string::npos);
    EXPECT_EQ(r.hostID, 0) << "the rights are the heir window's token's";
}

TEST(Seed, AStateThatCouldBreakTheRoomIsRefused) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing and change only the
        // state they are given.
        void (*spoil)(RoomState&);
    };
    const Case cases[] = {
        {"generation 0", [](RoomState& s) { s.gen = 0; }},
        {"generation past the bound", [](RoomState& s) { s.gen = proto::MaxGeneration + 1; }},
        {"no phase", [](RoomState& s) { s.phase = proto::Phase::None; }},
        {"limit not allowed", [](RoomState& s) { s.limit = 7; }},
        {"negative time", [](RoomState& s) { s.elapsed = -1; }},
        {"two players with one id", [](RoomState& s) { s.players[1].ID = 1; }},
        {"id 0", [](RoomState& s) { s.players[0].ID = 0; }},
        {"negative score", [](RoomState& s) { s.players[0].Score = -2; }},
        {"roster over the cap",
         [](RoomState& s) {
             // Adds ids 10 to 19: 3 + 10 = 13 players, one more than the cap of 12 set below.
             for (std::int64_t i = 10; i < 20; ++i) {
                 s.players.push_back({i, "x", "mys", false, 0, i});
             }
         }},
        {"map wider than any", [](RoomState& s) { s.W = MaxMapW + 1; }},
        {"empty map", [](RoomState& s) { s.W = 0; }},
        {"map too low for a spawn",
         [](RoomState& s) {
             // Width and cells are fitted to the new height, and positions and meetings are
             // emptied, so that the refusal does not come from a wrong byte count or a player off
             // the map.
             s.H = MinMapSide - 1;
             s.W = 200 / s.H;
             s.cells.resize(static_cast<std::size_t>(s.W * s.H));
             s.pos = {};
             s.meets = {};
         }},
        {"map bytes not W·H", [](RoomState& s) { s.cells.pop_back(); }},
        {"unknown square", [](RoomState& s) { s.cells[0] = 9; }},
        {"position off the map", [](RoomState& s) { s.pos[0].X = 20; }},
        {"position above the map", [](RoomState& s) { s.pos[0].Y = -1; }},
        {"position of nobody", [](RoomState& s) { s.pos[0].ID = 99; }},
        {"two positions of one player", [](RoomState& s) { s.pos[1].ID = 1; }},
        {"meeting twice",
         [](RoomState& s) {
             // The good state already has 1 meeting 4; the same pair in reverse order is still the
             // same meeting.
             s.meets.push_back({4, 1, 13});
         }},
        {"meeting oneself", [](RoomState& s) { s.meets[0].B = 1; }},
        {"met but apart",
         [](RoomState& s) {
             // Player 1 is in group 1 and player 7 in group 7, yet a meeting would have put them
             // in one group.
             s.meets.push_back({1, 7, 13});
         }},
        {"positions in the lobby", [](RoomState& s) { s.phase = proto::Phase::Lobby; }},
    };
    Options o;
    o.rosterCap = 12;
    // Without this check the refusals below would prove nothing, because the unspoilt state might
    // be refused too under the same options.
    ASSERT_TRUE(CheckState(goodState(), o));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one case's damage does not reach the next.
        RoomState st = goodState();
        c.spoil(st);
        EXPECT_FALSE(CheckState(st, o));
        // Starting a room must refuse the state by itself, without relying on the caller to have
        // run CheckState first.
        EXPECT_FALSE(Server::NewFrom(st, "t", o));
    }
}

} // namespace
} // namespace tunelov::server
