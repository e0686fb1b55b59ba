// The room server on loopback, spoken to by raw test peers. Ticks are driven by hand (Tick) and
// round time by a ManualClock, so every expectation is about messages, never about timing.

#include "server/loop.h"
#include "tests/test_peer.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tunelov {
namespace {

using namespace std::chrono_literals;
using proto::Msg;
using server::Options;
using server::Server;
using testing::TestPeer;
using Peer = std::unique_ptr<TestPeer>;

using WorldMaker = std::function<game::World(std::int64_t, std::int64_t, std::int64_t)>;

// A map of the given size whose whole inside holds one kind of square.
game::World Filled(std::int64_t W, std::int64_t H, std::int64_t seed, proto::Cell c) {
    game::World w = game::World::New(W, H, seed);
    for (std::int64_t y = 1; y < H - 1; ++y) {
        for (std::int64_t x = 1; x < W - 1; ++x) {
            w.Set(x, y, c);
        }
    }
    return w;
}

WorldMaker FillWith(proto::Cell c) {
    return [c](std::int64_t W, std::int64_t H, std::int64_t seed) { return Filled(W, H, seed, c); };
}

// A 7 x 7 map: its only spawn square is (3, 3), so everyone starts together.
WorldMaker Tiny() {
    return [](std::int64_t, std::int64_t, std::int64_t seed) {
        return Filled(7, 7, seed, proto::CellTunnel);
    };
}

const proto::Pos* PosOf(const Msg& m, std::int64_t id) {
    for (const auto& p : m.Pos) {
        if (p.ID == id) {
            return &p;
        }
    }
    ADD_FAILURE() << "no pos for player " << id;
    static const proto::Pos none;
    return &none;
}

struct Joined {
    Peer peer;
    std::int64_t id = 0;
    TestPeer* operator->() const { return peer.get(); }
};

class ServerTest : public ::testing::Test {
protected:
    void Make(Options o = {}, std::string token = "tajne") {
        o.gamePort = 0;
        o.probePort = 0;
        o.tickLoop = false;
        o.clock = clock.Fn();
        if (!o.seed) {
            o.seed = [n = std::make_shared<std::atomic<std::int64_t>>(0)] { return ++*n; };
        }
        if (!o.seatKey) {
            o.seatKey = [n = std::make_shared<std::atomic<int>>(0)] {
                return "k" + std::to_string(++*n);
            };
        }
        srv = Server::New("Tunelov", std::move(token), std::move(o));
        srv->Log = [this](std::string_view l) {
            std::lock_guard lk(logMu);
            logs.emplace_back(l);
        };
        ASSERT_TRUE(srv->Listen().ok());
    }

    Peer Dial(bool read = true) { return TestPeer::Dial(srv->GamePort(), read); }

    // Joins during the lobby and reads the peer's own welcome and lobby; everyone already in
    // the room gets that lobby too.
    Joined Join(std::string_view name, std::string_view token = "",
                std::vector<const Joined*> others = {}) {
        Joined j{Dial()};
        j->Hello(name, "liska", token);
        j.id = j->Expect(proto::Kind::Welcome).ID;
        j->Expect(proto::Kind::Lobby);
        for (const Joined* o : others) {
            (*o)->Expect(proto::Kind::Lobby);
        }
        return j;
    }

    // Starts a round and reads everyone's start and lobby; returns the start message.
    Msg StartRound(const std::vector<const Joined*>& all) {
        srv->Start();
        Msg start;
        for (const Joined* j : all) {
            start = (*j)->Expect(proto::Kind::Start);
            EXPECT_EQ((*j)->Expect(proto::Kind::Lobby).Phase, proto::Phase::Game);
        }
        return start;
    }

    // Ticks once; every peer must get just the tick. Returns the first peer's.
    Msg QuietTick(const std::vector<const Joined*>& all) {
        srv->Tick();
        Msg tick;
        for (const Joined* j : all) {
            tick = (*j)->Expect(proto::Kind::Tick);
        }
        return tick;
    }

    // Sends steps and waits until the room has them queued.
    void Steps(const Joined& j, std::string_view letters, std::int64_t& seq) {
        for (char c : letters) {
            j->Step(std::string(1, c), ++seq);
        }
        ASSERT_TRUE(srv->WaitGot(j.id, seq, TestPeer::Patience));
    }

    // Walks a route that meets nobody: at most 16 steps at a time, ticking them through.
    void Walk(const Joined& j, const std::string& route, std::int64_t& seq,
              const std::vector<const Joined*>& all) {
        for (std::size_t i = 0; i < route.size(); i += 16) {
            const std::string part = route.substr(i, 16);
            Steps(j, part, seq);
            for (std::size_t t = 0; t < (part.size() + 1) / 2; ++t) {
                QuietTick(all);
            }
        }
    }

    // Ema and Bob in a round on open ground, where Bob has walked two squares right: the tick
    // that shows it.
    Msg BobWalkedRight(Joined& a, Joined& b) {
        Options o;
        o.world = FillWith(proto::CellTunnel);
        Make(o);
        a = Join("Ema");
        b = Join("Bob", "", {&a});
        StartRound({&a, &b});
        QuietTick({&a, &b});
        std::int64_t seq = 0;
        Steps(b, "rr", seq);
        return QuietTick({&a, &b});
    }

    // Log lines travel on the server's log thread: wait until those already written arrive.
    bool Logged(std::string_view line) {
        srv->Internals().logs.Flush();
        std::lock_guard lk(logMu);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    std::vector<std::string> LogLines() {
        srv->Internals().logs.Flush();
        std::lock_guard lk(logMu);
        return logs;
    }

    ManualClock clock;
    std::mutex logMu;
    std::vector<std::string> logs;
    std::unique_ptr<Server> srv;
};

// ---- joining and the lobby ----

TEST_F(ServerTest, WelcomeAndLobbyBytesInOrder) {
    Make();
    Peer a = Dial();
    a->Hello("Ema", "liska");
    EXPECT_EQ(a->NextLine(), R"({"t":"welcome","key":"k1","id":1,"room":"Tunelov"})");
    EXPECT_EQ(a->NextLine(), R"({"t":"lobby","room":"Tunelov","phase":"lobby","players":[)"
                             R"({"id":1,"name":"Ema","animal":"liska","online":true,"score":0,)"
                             R"("group":1}]})");
    Peer b = Dial();
    b->Hello("Bob", "jezek", "tajne");
    EXPECT_EQ(b->NextLine(), R"({"t":"welcome","key":"k2","id":2,"host":true,"room":"Tunelov"})");
    const std::string both =
        R"({"t":"lobby","room":"Tunelov","phase":"lobby","players":[)"
        R"({"id":1,"name":"Ema","animal":"liska","online":true,"score":0,"group":1},)"
        R"({"id":2,"name":"Bob","animal":"jezek","online":true,"score":0,"group":2}]})";
    EXPECT_EQ(b->NextLine(), both);
    EXPECT_EQ(a->NextLine(), both);

    b->Close();
    const Msg left = a->Expect(proto::Kind::Lobby);
    ASSERT_EQ(left.Players.size(), 2u);
    EXPECT_FALSE(left.Players[1].Online);
    EXPECT_EQ(srv->Status(), (std::pair<proto::Phase, std::vector<std::string>>{
                                 proto::Phase::Lobby, {"\U0001F98A Ema"}}));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Přišel: \U0001F98A Ema (127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Přišel: \U0001F994 Bob (127.0.0.1:", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "Odpojil se: Bob");
}

TEST_F(ServerTest, NamesAreTrimmedDefaultedAndCut) {
    Make();
    struct Case {
        std::string typed, animal, name, wantAnimal;
    };
    const Case cases[] = {
        {"", "mys", "Bezejmenný", "mys"},
        {"   \t ", "mys", "Bezejmenný", "mys"},
        {"\u3000 Ema\u00a0 \n", "mys", "Ema", "mys"},
        {"Abcdefghijklmnopqrst", "mys", "Abcdefghijklmnop", "mys"},
        {"ěščřžýáíéůúĚŠČŘŽÝÁ", "mys", "ěščřžýáíéůúĚŠČŘŽ", "mys"},
        {"a<b & \"c\"", "MYS", "a<b & \"c\"", "mravenec"},
        {"Ema", "", "Ema", "mravenec"}, // the same name as an online player: a new player
    };
    std::vector<Peer> keep;
    std::int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Peer p = Dial();
        p->Hello(c.typed, c.animal);
        EXPECT_EQ(p->Expect(proto::Kind::Welcome).ID, ++id);
        const Msg lobby = p->Expect(proto::Kind::Lobby);
        ASSERT_EQ(lobby.Players.size(), static_cast<std::size_t>(id));
        EXPECT_EQ(lobby.Players.back().Name, c.name);
        EXPECT_EQ(lobby.Players.back().Animal, c.wantAnimal);
        keep.push_back(std::move(p));
    }
}

TEST_F(ServerTest, OfflinePlayerComesBackByNameInAnyCase) {
    Make();
    Joined a = Join("Ema");
    Joined z = Join("žížala", "", {&a});
    Joined n = Join("  ", "", {&a, &z});
    z->Close();
    n->Close();
    a->Expect(proto::Kind::Lobby);
    a->Expect(proto::Kind::Lobby);

    Peer back = Dial();
    back->Hello("ŽÍŽALA", "jezevec");
    EXPECT_EQ(back->Expect(proto::Kind::Welcome).ID, z.id);
    const Msg lobby = back->Expect(proto::Kind::Lobby);
    ASSERT_EQ(lobby.Players.size(), 3u);
    EXPECT_EQ(lobby.Players[1].Name, "žížala");
    EXPECT_EQ(lobby.Players[1].Animal, "jezevec");
    EXPECT_TRUE(lobby.Players[1].Online);

    Peer nameless = Dial();
    nameless->Hello("");
    EXPECT_EQ(nameless->Expect(proto::Kind::Welcome).ID, n.id);
    EXPECT_EQ(nameless->Expect(proto::Kind::Lobby).Players.size(), 3u);
}

TEST_F(ServerTest, HostRightFollowsTheTokenNotTheName) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {&h});
    e->Send(R"({"t":"start"})"); // not the host: ignored
    h->Close();
    e->Expect(proto::Kind::Lobby);

    Peer back = Dial();
    back->Hello("Hana");
    const Msg w = back->Expect(proto::Kind::Welcome);
    EXPECT_EQ(w.ID, h.id);
    EXPECT_FALSE(w.Host);
    back->Expect(proto::Kind::Lobby);
    e->Expect(proto::Kind::Lobby);
    back->Send(R"({"t":"start"})"); // lost its right: ignored
    back->Step("u", 1);
    ASSERT_TRUE(srv->WaitGot(h.id, 1, TestPeer::Patience));
    EXPECT_EQ(srv->Status().first, proto::Phase::Lobby);

    Peer host = Dial();
    host->Hello("Nový", "", "tajne");
    EXPECT_TRUE(host->Expect(proto::Kind::Welcome).Host);
    host->Expect(proto::Kind::Lobby);
    host->Send(R"({"t":"start"})");
    EXPECT_EQ(host->Expect(proto::Kind::Start).Phase, proto::Phase::Game);
}

TEST_F(ServerTest, EmptyTokenMakesNobodyHost) {
    Make({}, "");
    Peer p = Dial();
    p->Send(R"({"t":"hello","name":"Ema","token":""})");
    EXPECT_EQ(p->NextLine(), R"({"t":"welcome","key":"k1","id":1,"room":"Tunelov"})");
}

TEST_F(ServerTest, NothingCountsBeforeHelloAndASecondHelloIsIgnored) {
    Make();
    Peer p = Dial();
    p->Send(R"({"t":"step","d":"r","seq":3})");
    p->Send(R"({"t":"start"})");
    p->Hello("Ema", "liska", "tajne");
    EXPECT_EQ(p->Expect(proto::Kind::Welcome).ID, 1);
    EXPECT_EQ(p->Expect(proto::Kind::Lobby).Phase, proto::Phase::Lobby);
    p->Hello("Jiná", "mys");
    p->Step("r", 9);
    ASSERT_TRUE(srv->WaitGot(1, 9, TestPeer::Patience));
    EXPECT_EQ(srv->Status().second, std::vector<std::string>{"\U0001F98A Ema"});
}

TEST_F(ServerTest, MalformedLinesAreDroppedAndReadingGoesOn) {
    Make();
    Peer p = Dial();
    for (const char* bad :
         {"", "nonsense", "[1,2]", R"({"t":"hello","name":5})", R"({"t":"hello","name":"Ema")"}) {
        p->Send(bad);
    }
    p->Send("{\"t\":\"hello\",\"name\":\"Ema\"}\r");
    EXPECT_EQ(p->Expect(proto::Kind::Welcome).ID, 1);
    p->Expect(proto::Kind::Lobby);
    for (const char* bad : {R"({"t":"step","d":"r","seq":"5"})", R"({"t":"step","seq":1.5})",
                            R"({"t":"step","seq":99999999999999999999})", R"({"t":"hop"})"}) {
        p->Send(bad);
    }
    p->Step("r", 6);
    EXPECT_TRUE(srv->WaitGot(1, 6, TestPeer::Patience));
}

TEST_F(ServerTest, LineLengthLimitEndsOnlyThatConnection) {
    Make();
    Joined a = Join("Ema");
    // The longest line the room reads: a hello padded with spaces inside the name.
    std::string longest = R"({"t":"hello","name":"Bob)";
    longest += std::string(65535 - longest.size() - 2, ' ');
    longest += "\"}";
    ASSERT_EQ(longest.size(), 65535u);
    Peer b = Dial();
    b->Send(longest);
    EXPECT_EQ(b->Expect(proto::Kind::Welcome).ID, 2);
    b->Expect(proto::Kind::Lobby);
    a->Expect(proto::Kind::Lobby);

    b->Send(std::string(65536, 'x'));
    EXPECT_TRUE(b->WaitEnded());
    const Msg lobby = a->Expect(proto::Kind::Lobby);
    ASSERT_EQ(lobby.Players.size(), 2u);
    EXPECT_FALSE(lobby.Players[1].Online);
    EXPECT_TRUE(Logged("Odpojil se: Bob"));
}

TEST_F(ServerTest, ConnectionWithoutHelloLeavesWithoutLobby) {
    Make();
    Joined a = Join("Ema");
    {
        Peer x = Dial();
        x->Send(R"({"t":"step","d":"r","seq":1})");
    }
    Joined b = Join("Bob");
    const Msg lobby =
        a->Expect(proto::Kind::Lobby); // Bob's arrival, not a lobby for the silent connection
    EXPECT_EQ(lobby.Players.size(), 2u);
    EXPECT_EQ(LogLines().size(), 2u); // the two arrivals only
}

TEST_F(ServerTest, PeerThatNeverReadsIsDroppedOthersGoOn) {
    Options o;
    o.queueCap = 8;
    o.world = [](std::int64_t, std::int64_t, std::int64_t) {
        game::World w; // the largest map, made without generating it: big start messages, fast
        w.W = 240;
        w.H = 120;
        w.Cells.assign(240 * 120, proto::CellEarth);
        return w;
    };
    Make(o);
    Joined a = Join("Ema");
    Peer slow = Dial(false);
    slow->Hello("Líná");
    a->Expect(proto::Kind::Lobby);
    // Every start message carries the whole map, so the stalled socket fills quickly. Ema reads
    // each one before the next round, so her short queue never fills.
    for (int i = 0; i < 5000 && srv->Status().second.size() == 2; ++i) {
        srv->Start();
        a->SkipTo(proto::Kind::Start);
    }
    ASSERT_EQ(srv->Status().second, std::vector<std::string>{"\U0001F98A Ema"});
    srv->Tick();
    a->SkipTo(proto::Kind::Tick);
    EXPECT_TRUE(Logged("Odpojil se: Líná"));
}

// The message cap counts how many ticks a peer is behind: everything one tick queues counts once,
// so a tick in which more pairs meet than the cap allows drops nobody who reads.
TEST_F(ServerTest, ATickWithMoreMeetingsThanTheMessageCapDropsNobody) {
    Options o;
    o.queueCap = 4;
    o.world = Tiny(); // everyone starts on one square: 10 pairs meet in the first tick
    Make(o);
    std::vector<Joined> js;
    std::vector<const Joined*> all;
    for (const char* name : {"Ema", "Bob", "Cyril", "Dana", "Eva"}) {
        js.push_back(Join(name, "", all));
        all.clear();
        for (const Joined& j : js) {
            all.push_back(&j);
        }
    }
    StartRound(all);
    srv->Tick();
    for (const Joined* j : all) {
        SCOPED_TRACE(j->id);
        for (int k = 0; k < 10; ++k) {
            (*j)->Expect(proto::Kind::Met);
        }
        (*j)->Expect(proto::Kind::End);
        (*j)->Expect(proto::Kind::Lobby);
        (*j)->Expect(proto::Kind::Tick);
    }
    EXPECT_EQ(srv->Status().second.size(), 5u);
    EXPECT_EQ(LogLines().size(), 5u + 1 + 10 + 1); // arrivals, start, meetings, end: nobody left
}

// ---- rounds: start, steps, crystals ----

TEST_F(ServerTest, RoundStartsWithMapThenLobbyAndTheFirstTickRepeatsSpawnBlocks) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {&h});
    e->Step("u", 4); // outside a round: only counted
    ASSERT_TRUE(srv->WaitGot(e.id, 4, TestPeer::Patience));
    h->Send(R"({"t":"start"})");
    const Msg start = h->Expect(proto::Kind::Start);
    EXPECT_EQ(e->Expect(proto::Kind::Start), start);
    EXPECT_EQ(h->Expect(proto::Kind::Lobby).Phase, proto::Phase::Game);
    EXPECT_EQ(e->Expect(proto::Kind::Lobby).Phase, proto::Phase::Game);
    EXPECT_EQ(start.Phase, proto::Phase::Game);
    EXPECT_EQ(start.W, 109);
    EXPECT_EQ(start.H, 54);
    EXPECT_EQ(start.Cells.size(), 109u * 54u);
    EXPECT_TRUE(start.Meets.empty());
    ASSERT_EQ(start.Pos.size(), 2u);
    EXPECT_EQ(PosOf(start, e.id)->Seq, 4);
    EXPECT_TRUE(Logged("Hra začala: 2 hráčů, mapa 109×54."));

    const Msg tick = QuietTick({&h, &e});
    std::vector<proto::Change> want;
    for (const auto& p : start.Pos) {
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                EXPECT_EQ(start.Cells[(p.X + dx) + (p.Y + dy) * start.W], proto::CellTunnel);
                want.push_back({p.X + dx, p.Y + dy, proto::CellTunnel});
            }
        }
    }
    std::vector<proto::Change> got = tick.Ch;
    ASSERT_EQ(got.size(), 18u);
    // The order of players is the room's; within a block it is row by row.
    if (got[0] != want[0]) {
        std::rotate(want.begin(), want.begin() + 9, want.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(QuietTick({&h, &e}).Ch.empty());
}

TEST_F(ServerTest, StepsDigWalkAndStopAtRock) {
    struct Case {
        proto::Cell fill;
        std::string steps;
        std::int64_t dx;                // where the player ends, after one tick
        std::vector<std::int64_t> dugX; // the squares the tick lists (offsets in x)
    };
    const Case cases[] = {
        {proto::CellEarth, "rr", 2, {2}},
        {proto::CellTunnel, "rr", 2, {}},
        {proto::CellRock, "rr", 1, {}},
        {proto::CellEarth, "lx", -1, {}}, // "x" is no direction: dropped, but counted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps + " into " + std::to_string(c.fill));
        Options o;
        o.world = FillWith(c.fill);
        Make(o);
        Joined a = Join("Ema");
        const Msg start = StartRound({&a});
        QuietTick({&a});
        std::int64_t seq = 0;
        Steps(a, c.steps, seq);
        const Msg tick = QuietTick({&a});
        const proto::Pos* p = PosOf(tick, a.id);
        EXPECT_EQ(p->X, PosOf(start, a.id)->X + c.dx);
        EXPECT_EQ(p->Y, PosOf(start, a.id)->Y);
        EXPECT_EQ(p->Seq, 2);
        std::vector<proto::Change> want;
        for (std::int64_t dx : c.dugX) {
            want.push_back({PosOf(start, a.id)->X + dx, p->Y, proto::CellTunnel});
        }
        EXPECT_EQ(tick.Ch, want);
        a.peer.reset();
        srv.reset();
    }
}

TEST_F(ServerTest, TwoStepsPerTickFromAQueueOfSixteen) {
    Options o;
    o.world = FillWith(proto::CellTunnel);
    Make(o);
    Joined a = Join("Ema");
    const Msg start = StartRound({&a});
    std::int64_t seq = 0;
    Steps(a, "udududududududududu", seq); // 19 steps: the last three find the queue full
    ASSERT_EQ(seq, 19);
    for (std::int64_t t = 1; t <= 8; ++t) {
        SCOPED_TRACE(t);
        const Msg tick = QuietTick({&a});
        EXPECT_EQ(PosOf(tick, a.id)->Seq, t < 8 ? 2 * t : 19);
        EXPECT_EQ(PosOf(tick, a.id)->Y, PosOf(start, a.id)->Y);
    }
    Steps(a, "r", seq);
    EXPECT_EQ(PosOf(QuietTick({&a}), a.id)->X, PosOf(start, a.id)->X + 1);
}

TEST_F(ServerTest, CrystalScoresAndTellsOnlyItsFinder) {
    Options o;
    o.world = FillWith(proto::CellCrystal);
    Make(o);
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {&h});
    const Msg start = StartRound({&h, &e});
    QuietTick({&h, &e});
    std::int64_t seq = 0;
    Steps(e, "rr", seq); // through the open spawn block into a crystal
    srv->Tick();
    EXPECT_EQ(e->NextLine(), R"({"t":"msg","text":"Krystal! Máš jich 1."})");
    const Msg tick = e->Expect(proto::Kind::Tick);
    EXPECT_EQ(h->Expect(proto::Kind::Tick), tick);
    EXPECT_EQ(PosOf(tick, e.id)->Score, 1);
    ASSERT_EQ(tick.Ch.size(), 1u);
    Steps(e, "r", seq);
    srv->Tick();
    EXPECT_EQ(e->Expect(proto::Kind::Msg).Text, "Krystal! Máš jich 2.");
    EXPECT_EQ(PosOf(e->Expect(proto::Kind::Tick), e.id)->Score, 2);
    h->Expect(proto::Kind::Tick);

    // A new round while one runs: scores back to 0 and the offline player removed.
    e->Close();
    h->Expect(proto::Kind::Lobby);
    h->Send(R"({"t":"start"})");
    const Msg again = h->Expect(proto::Kind::Start);
    ASSERT_EQ(again.Players.size(), 1u);
    EXPECT_EQ(again.Players[0].Score, 0);
    EXPECT_EQ(again.Pos.size(), 1u);
}

// ---- meetings, groups and the end ----

struct Sq {
    std::int64_t x = 0, y = 0;
};

double Dist(Sq a, Sq b) {
    return std::hypot(static_cast<double>(a.x - b.x), static_cast<double>(a.y - b.y));
}

// Letters that walk from `from` through each waypoint, each leg first vertically then
// horizontally; `at` ends on the last square.
std::string Route(Sq from, const std::vector<Sq>& via, std::vector<Sq>& squares) {
    std::string out;
    Sq at = from;
    for (const Sq& to : via) {
        while (at.y != to.y || at.x != to.x) {
            const char c = at.y < to.y ? 'd' : at.y > to.y ? 'u' : at.x < to.x ? 'r' : 'l';
            at.y += c == 'd' ? 1 : c == 'u' ? -1 : 0;
            at.x += c == 'r' ? 1 : c == 'l' ? -1 : 0;
            out += c;
            squares.push_back(at);
        }
    }
    return out;
}

// Whether every square keeps more than 6 away from all the others.
bool Apart(const std::vector<Sq>& squares, const std::vector<Sq>& others) {
    for (Sq s : squares) {
        for (Sq o : others) {
            if (Dist(s, o) <= 6) {
                return false;
            }
        }
    }
    return true;
}

Sq SqOf(const Msg& m, std::int64_t id) {
    const proto::Pos* p = PosOf(m, id);
    return {p->X, p->Y};
}

TEST_F(ServerTest, MeetingsMergeGroupsAndEndTheRound) {
    Options o;
    o.world = FillWith(proto::CellTunnel);
    Make(o);
    Joined a = Join("Ema");
    Joined b = Join("Bob", "", {&a});
    Joined c = Join("Cyril", "", {&a, &b});
    const std::vector<const Joined*> all{&a, &b, &c};

    // Find a round whose spawns let Bob reach (5,4) and then (3,5) from Ema, and Cyril (6,0) or
    // (0,6) from the side away from Bob, without anyone meeting on the way.
    std::string bRoute, cRoute;
    char bLast = 0, cLast = 0;
    for (int tries = 0; tries < 30 && cLast == 0; ++tries) {
        const Msg start = StartRound(all);
        const Sq pa = SqOf(start, a.id), pb = SqOf(start, b.id), pc = SqOf(start, c.id);
        const std::int64_t sx = pb.x >= pa.x ? 1 : -1, sy = pb.y >= pa.y ? 1 : -1;
        const auto off = [&](std::int64_t dx, std::int64_t dy) { return Sq{pa.x + dx, pa.y + dy}; };
        std::vector<Sq> bSquares;
        bRoute =
            Route(pb, {off(5 * sx, 4 * sy), off(5 * sx, 5 * sy), off(4 * sx, 5 * sy)}, bSquares);
        bLast = sx > 0 ? 'l' : 'r'; // to (3,5)
        const Sq bEnd = off(3 * sx, 5 * sy);
        if (!Apart(bSquares, {pa, pc}) || Dist(bEnd, pc) <= 6) {
            continue;
        }
        std::vector<Sq> cSquares;
        if ((pc.x - pa.x) * sx < 0) {
            cRoute = Route(pc, {off(-7 * sx, 0)}, cSquares);
            cLast = sx > 0 ? 'r' : 'l';
        } else if ((pc.y - pa.y) * sy < 0) {
            cRoute = Route(pc, {Sq{pc.x, pa.y - 7 * sy}, off(0, -7 * sy)}, cSquares);
            cLast = sy > 0 ? 'd' : 'u';
        }
        const Sq cEnd = cLast == 'r' || cLast == 'l' ? off(-6 * sx, 0) : off(0, -6 * sy);
        if (cLast == 0 || !Apart(cSquares, {pa, bEnd}) || Dist(cEnd, bEnd) <= 6) {
            cLast = 0;
        }
    }
    ASSERT_NE(cLast, 0) << "no round with a usable layout";
    QuietTick(all);

    std::int64_t bSeq = 0, cSeq = 0;
    Walk(b, bRoute, bSeq, all); // passes (5,4): distance √41, no meeting
    clock.Advance(30s);
    Steps(b, std::string(1, bLast), bSeq); // (3,5): distance √34
    srv->Tick();
    for (const Joined* j : all) {
        EXPECT_EQ((*j)->NextLine(), R"({"t":"met","meets":[{"a":1,"b":2,"at":30}]})");
        const Msg tick = (*j)->Expect(proto::Kind::Tick);
        EXPECT_EQ(PosOf(tick, b.id)->Group, a.id);
        EXPECT_EQ(PosOf(tick, c.id)->Group, c.id);
    }
    EXPECT_TRUE(Logged("Setkání: Ema + Bob"));
    QuietTick(all); // still close: no second met

    Walk(c, cRoute, cSeq, all);
    clock.Advance(45900ms);                // 75.9 s into the round
    Steps(c, std::string(1, cLast), cSeq); // distance 6 exactly
    srv->Tick();
    for (const Joined* j : all) {
        SCOPED_TRACE((*j).id);
        EXPECT_EQ((*j)->Expect(proto::Kind::Met).Meets, (std::vector<proto::Meet>{{1, 3, 75}}));
        const Msg end = (*j)->Expect(proto::Kind::End);
        EXPECT_EQ(end.Elapsed, 75);
        ASSERT_EQ(end.Players.size(), 3u);
        EXPECT_EQ(end.Players[2].Group, a.id);
        EXPECT_EQ((*j)->Expect(proto::Kind::Lobby).Phase, proto::Phase::End);
        const Msg tick = (*j)->Expect(proto::Kind::Tick);
        EXPECT_EQ(PosOf(tick, c.id)->Group, a.id);
    }
    EXPECT_TRUE(Logged("Všichni se našli za 1:15!"));
    srv->Tick(); // no ticks after the end
    c->Step("r", ++cSeq);
    ASSERT_TRUE(srv->WaitGot(c.id, cSeq, TestPeer::Patience));
    Peer d = Dial();
    d->Hello("Dana");
    d->Expect(proto::Kind::Welcome);
    EXPECT_EQ(d->Expect(proto::Kind::Start).Phase, proto::Phase::End);
    EXPECT_EQ(a->Expect(proto::Kind::Lobby).Players.size(), 4u); // Dana's lobby, no tick before it
}

TEST_F(ServerTest, OfflinePlayersDoNotHoldUpTheEnd) {
    Options o;
    o.world = Tiny();
    Make(o);
    Joined a = Join("Ema");
    Joined b = Join("Bob", "", {&a});
    Joined c = Join("Cyril", "", {&a, &b});
    StartRound({&a, &b, &c});
    c->Close();
    a->Expect(proto::Kind::Lobby);
    b->Expect(proto::Kind::Lobby);
    clock.Advance(62s);
    srv->Tick();
    a->Expect(proto::Kind::Met);
    const Msg end = a->Expect(proto::Kind::End);
    EXPECT_EQ(end.Elapsed, 62);
    EXPECT_EQ(end.Players[2].Group, c.id);
    EXPECT_EQ(a->Expect(proto::Kind::Lobby).Phase, proto::Phase::End);
    EXPECT_EQ(PosOf(a->Expect(proto::Kind::Tick), c.id)->Online, false);
    EXPECT_TRUE(Logged("Všichni se našli za 1:02!"));

    // A newcomer after the end: a spawn on the last map and the start message in phase "end".
    Peer d = Dial();
    d->Hello("Dana");
    EXPECT_EQ(d->Expect(proto::Kind::Welcome).ID, 4);
    const Msg start = d->Expect(proto::Kind::Start);
    EXPECT_EQ(start.Phase, proto::Phase::End);
    EXPECT_EQ(start.Pos.size(), 4u);
    EXPECT_EQ(start.Meets.size(), 1u);
    EXPECT_EQ(d->Expect(proto::Kind::Lobby).Phase, proto::Phase::End);
    EXPECT_EQ(a->SkipTo(proto::Kind::Lobby).Players.size(), 4u);
}

TEST_F(ServerTest, LonePlayerRoundNeverEndsAndEndWithinASecondHasNoElapsed) {
    Options o;
    o.world = Tiny();
    Make(o);
    Joined a = Join("Ema");
    StartRound({&a});
    for (int i = 0; i < 3; ++i) {
        QuietTick({&a});
    }
    Peer b = Dial();
    b->Hello("Bob");
    b->Expect(proto::Kind::Welcome);
    EXPECT_EQ(b->Expect(proto::Kind::Start).Phase, proto::Phase::Game);
    b->Expect(proto::Kind::Lobby);
    a->Expect(proto::Kind::Lobby);
    clock.Advance(900ms);
    srv->Tick();
    b->Expect(proto::Kind::Met);
    const std::string end = b->NextLine().value_or("");
    EXPECT_EQ(end.rfind(R"({"t":"end","players":[)", 0), 0u) << end;
    EXPECT_EQ(end.find("elapsed"), std::string::npos) << end;
    EXPECT_TRUE(Logged("Všichni se našli za 0:00!"));
}

TEST_F(ServerTest, JoiningDuringARound) {
    Joined a, b;
    const Msg moved = BobWalkedRight(a, b);

    // A newcomer gets a square of its own, and the others learn of its block in the next tick.
    Peer c = Dial();
    c->Hello("Cyril");
    EXPECT_EQ(c->Expect(proto::Kind::Welcome).ID, 3);
    const Msg start = c->Expect(proto::Kind::Start);
    EXPECT_EQ(start.Phase, proto::Phase::Game);
    ASSERT_EQ(start.Pos.size(), 3u);
    const Sq pc = SqOf(start, 3);
    EXPECT_GT(Dist(pc, SqOf(moved, a.id)), 6);
    EXPECT_GT(Dist(pc, SqOf(moved, b.id)), 6);
    EXPECT_EQ(PosOf(start, 3)->Group, 3);
    c->Expect(proto::Kind::Lobby);
    a->Expect(proto::Kind::Lobby);
    b->Expect(proto::Kind::Lobby);
    srv->Tick();
    std::vector<proto::Change> block;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            block.push_back({pc.x + dx, pc.y + dy, proto::CellTunnel});
        }
    }
    EXPECT_EQ(a->Expect(proto::Kind::Tick).Ch, block);
    b->Expect(proto::Kind::Tick);
    c->Expect(proto::Kind::Tick);

    // Bob leaves and comes back by name: same square, same group, step counting anew.
    b.peer.reset();
    a->Expect(proto::Kind::Lobby);
    c->Expect(proto::Kind::Lobby);
    srv->Tick();
    const Msg frozen = a->Expect(proto::Kind::Tick);
    EXPECT_FALSE(PosOf(frozen, b.id)->Online);
    c->Expect(proto::Kind::Tick);
    Peer back = Dial();
    back->Hello("BOB");
    EXPECT_EQ(back->Expect(proto::Kind::Welcome).ID, b.id);
    const Msg again = back->Expect(proto::Kind::Start);
    EXPECT_EQ(SqOf(again, b.id).x, SqOf(moved, b.id).x);
    EXPECT_EQ(SqOf(again, b.id).y, SqOf(moved, b.id).y);
    EXPECT_EQ(PosOf(again, b.id)->Group, b.id);
    EXPECT_EQ(PosOf(again, b.id)->Seq, 0); // a new connection counts its steps anew
    back->Expect(proto::Kind::Lobby);
}

// A window whose connection outlived an outage, silent behind TCP's back-off, dials again with its
// seat's key: the seat moves to the new connection and the old one is closed, with no leave.
TEST_F(ServerTest, ASeatKeyMovesTheSeatToANewConnection) {
    Joined a, b;
    const Msg moved = BobWalkedRight(a, b);

    Peer fresh = Dial();
    Msg hello;
    hello.T = proto::Kind::Hello;
    hello.Name = "Bob";
    hello.Animal = "liska";
    hello.Key = "k2"; // the room's seat keys count k1, k2, … in these tests
    fresh->SendMsg(hello);
    const Msg welcome = fresh->Expect(proto::Kind::Welcome);
    EXPECT_EQ(welcome.ID, b.id);
    EXPECT_EQ(welcome.Key, "k2");
    const Msg again = fresh->Expect(proto::Kind::Start);
    EXPECT_EQ(again.Round, 1);
    EXPECT_EQ(SqOf(again, b.id).x, SqOf(moved, b.id).x);
    EXPECT_EQ(SqOf(again, b.id).y, SqOf(moved, b.id).y);
    EXPECT_TRUE(PosOf(again, b.id)->Online);
    fresh->Expect(proto::Kind::Lobby);
    EXPECT_TRUE(b->WaitEnded());
    const Msg roster = a->Expect(proto::Kind::Lobby);
    ASSERT_EQ(roster.Players.size(), 2u);
    EXPECT_TRUE(roster.Players[1].Online);

    // The new connection counts its steps anew and walks on from where Bob stood.
    fresh->Step("d", 1);
    ASSERT_TRUE(srv->WaitGot(b.id, 1, TestPeer::Patience));
    srv->Tick();
    const Msg tick = fresh->Expect(proto::Kind::Tick);
    EXPECT_EQ(SqOf(tick, b.id).y, SqOf(moved, b.id).y + 1);
    EXPECT_EQ(PosOf(tick, b.id)->Seq, 1);
    EXPECT_TRUE(PosOf(a->Expect(proto::Kind::Tick), b.id)->Online);

    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Přešel na nové spojení: Bob (127.0.0.1:");
    }));
    EXPECT_FALSE(Logged("Odpojil se: Bob"));
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("k2"), std::string::npos) << "a seat key in the log: " << l;
    }
}

// A key takes only the seat it was given for: an unknown one is an ordinary hello, and a
// removed player's key is no way past the removal.
TEST_F(ServerTest, ASeatKeyOpensNothingElse) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined b = Join("Bob", "", {&h});
    Peer stranger = Dial();
    Msg hello;
    hello.T = proto::Kind::Hello;
    hello.Name = "Bob";
    hello.Key = "k7";
    stranger->SendMsg(hello);
    EXPECT_EQ(stranger->Expect(proto::Kind::Welcome).ID, 3); // a second Bob, as without a key
    stranger.reset();

    Msg kick;
    kick.T = proto::Kind::Kick;
    kick.ID = b.id;
    h->SendMsg(kick);
    EXPECT_TRUE(b->WaitEnded());
    Peer back = Dial();
    hello.Key = "k2";
    back->SendMsg(hello);
    EXPECT_EQ(back->SkipTo(proto::Kind::Kicked).T, proto::Kind::Kicked);
}

// A step still on its way when the host starts a new round belongs to the old round: the room
// counts it as had, so the window forgets it, but does not walk it from the new spawn. A step
// without a round (an older window) is taken as before.
TEST_F(ServerTest, AStepOfAnEarlierRoundIsNotTakenIntoTheNext) {
    Options o;
    o.world = FillWith(proto::CellTunnel);
    Make(o);
    Joined a = Join("Ema");
    EXPECT_EQ(StartRound({&a}).Round, 1);
    const Msg second = StartRound({&a});
    ASSERT_EQ(second.Round, 2);
    const Sq spawn = SqOf(second, a.id);
    struct Case {
        std::int64_t round;
        std::int64_t dx;
    };
    const Case cases[] = {{1, 0}, {2, 1}, {0, 1}};
    std::int64_t seq = 0;
    Sq at = spawn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.round);
        Msg step;
        step.T = proto::Kind::Step;
        step.D = "r";
        step.Seq = ++seq;
        step.Round = c.round;
        a->SendMsg(step);
        ASSERT_TRUE(srv->WaitGot(a.id, seq, TestPeer::Patience));
        const Msg tick = QuietTick({&a});
        EXPECT_EQ(SqOf(tick, a.id).x, at.x + c.dx);
        EXPECT_EQ(PosOf(tick, a.id)->Seq, seq);
        at = SqOf(tick, a.id);
    }
}

TEST(Server, TickLoopRunsRoundsAndStopsWithTheServer) {
    Options o;
    o.gamePort = 0;
    o.probePort = 0;
    auto srv = Server::New("Tunelov", "", o);
    srv->Log = [](std::string_view) {};
    ASSERT_TRUE(srv->Listen().ok());
    Peer a = TestPeer::Dial(srv->GamePort());
    a->Hello("Ema");
    a->Expect(proto::Kind::Welcome);
    a->Expect(proto::Kind::Lobby);
    srv->Start();
    a->Expect(proto::Kind::Start);
    a->Expect(proto::Kind::Lobby);
    EXPECT_FALSE(a->Expect(proto::Kind::Tick).Ch.empty());
    EXPECT_TRUE(a->Expect(proto::Kind::Tick).Ch.empty());
    EXPECT_GE(srv->Internals().loop->lateness.Count(), 2u); // each tick noted how late it ran
    srv.reset();
    EXPECT_TRUE(a->WaitEnded());
}

// The benchmarks' record of tick lateness: quantiles are the upper ends of 10 µs steps, and
// anything past the last step lands in it.
TEST(ServerLoop, TickLatenessQuantiles) {
    server::TickLateness late;
    EXPECT_EQ(late.Quantile(0.99), 0us);
    for (int i = 0; i < 98; ++i) {
        late.Add(5us);
    }
    late.Add(1500us);
    late.Add(10s);
    EXPECT_EQ(late.Count(), 100u);
    const struct {
        double q;
        std::chrono::microseconds want;
    } cases[] = {{0.5, 10us}, {0.98, 10us}, {0.99, 1510us}, {1, 50010us}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(late.Quantile(c.q), c.want);
    }
    late.Clear();
    EXPECT_EQ(late.Count(), 0u);
}

// ---- discovery ----

TEST_F(ServerTest, ProbeGetsTheRoomAndNothingElseDoes) {
    Make();
    auto asker = tunelov::testing::UdpSocket::Open(0);
    auto other = tunelov::testing::UdpSocket::Open(0);
    ASSERT_TRUE(asker.ok() && other.ok());
    const auto loop = asio::ip::address_v4::loopback();
    char buf[1024];

    ASSERT_TRUE(asker->SendTo("TUNELOV?\n", loop, srv->ProbePort()).ok());
    ASSERT_TRUE(other->SendTo("TUNELOV?", loop, srv->ProbePort()).ok());
    auto d = other->Receive(buf, sizeof buf);
    ASSERT_TRUE(d.ok());
    const std::string port = std::to_string(srv->GamePort());
    EXPECT_EQ(std::string(buf, d->size),
              R"({"name":"Tunelov","port":)" + port + R"(,"players":0,"phase":"lobby"})");

    // The 9-byte probe was read before the 8-byte one; had it been answered, the asker would
    // now read a reply counting nobody.
    Joined a = Join("Ema");
    ASSERT_TRUE(asker->SendTo("TUNELOV?", loop, srv->ProbePort()).ok());
    d = asker->Receive(buf, sizeof buf);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(std::string(buf, d->size),
              R"({"name":"Tunelov","port":)" + port + R"(,"players":1,"phase":"lobby"})");
}

// ---- the host's end, and bounds on what peers can take ----

TEST_F(ServerTest, HostEndsTheRoundAtTheNextTickAsIfAllHadMet) {
    Options o;
    o.world = FillWith(proto::CellTunnel);
    Make(o);
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {&h});
    e->Send(R"({"t":"end"})"); // outside a round, and not the host: ignored
    h->Send(R"({"t":"end"})"); // outside a round: ignored
    std::int64_t hSeq = 0;
    Steps(h, "u", hSeq); // read after the ends, so they were read before the round
    StartRound({&h, &e});
    e->Send(R"({"t":"end"})"); // not the host: ignored
    std::int64_t seq = 0;
    Steps(e, "r", seq); // the host's end follows Ema's step, so the room has read it by then
    QuietTick({&h, &e});
    clock.Advance(61s);
    h->Send(R"({"t":"end"})");
    Steps(h, "u", hSeq);
    srv->Tick();
    for (const Joined* j : {&h, &e}) {
        const Msg end = (*j)->Expect(proto::Kind::End);
        EXPECT_EQ(end.Elapsed, 61);
        EXPECT_EQ(end.Players.size(), 2u);
        EXPECT_EQ((*j)->Expect(proto::Kind::Lobby).Phase, proto::Phase::End);
        (*j)->Expect(proto::Kind::Tick);
    }
    EXPECT_EQ(srv->Status().first, proto::Phase::End);
    EXPECT_TRUE(Logged("Hostitel ukončil kolo po 1:01."));
}

TEST_F(ServerTest, RosterCapReplacesTheLongestOfflineAndRefusesWhenAllAreOnline) {
    Options o;
    o.rosterCap = 3;
    Make(o);
    Joined a = Join("Ema");
    Joined b = Join("Bob", "", {&a});
    Joined c = Join("Cyril", "", {&a, &b});
    b.peer.reset(); // offline first
    a->Expect(proto::Kind::Lobby);
    c.peer.reset();
    a->Expect(proto::Kind::Lobby);

    Joined d = Join("Dana", "", {&a}); // takes Bob's place, the one offline longest
    EXPECT_TRUE(Logged("Místnost je plná: Dana dostává místo hráče Bob, který byl nejdéle "
                       "odpojený."));
    Peer back = Dial();
    back->Hello("cyril"); // an offline player still comes back by name at the cap
    EXPECT_EQ(back->Expect(proto::Kind::Welcome).ID, c.id);
    const Msg full = back->Expect(proto::Kind::Lobby);
    ASSERT_EQ(full.Players.size(), 3u);
    EXPECT_EQ(full.Players[2].Name, "Dana");

    Peer late = Dial(); // everyone online: refused, and nobody hears of it
    late->Hello("Eva");
    EXPECT_TRUE(late->WaitEnded());
    EXPECT_FALSE(late->NextLine(0ms).has_value());
    EXPECT_TRUE(Logged("Místnost je plná (nejvýš 3 hráčů): pro hráče Eva už není místo."));
    EXPECT_EQ(srv->Status().second.size(), 3u);
}

TEST_F(ServerTest, ConnectionCapClosesTheOldestSilentConnectionFirst) {
    Options o;
    o.connCap = 3;
    Make(o);
    Joined a = Join("Ema");
    Peer quiet1 = Dial();
    Peer quiet2 = Dial();
    quiet2->Send(R"({"t":"step","d":"r","seq":1})"); // not a hello: still silent
    Peer extra = Dial();                             // at the cap: the oldest silent one goes
    EXPECT_TRUE(quiet1->WaitEnded());
    extra->Hello("Bob");
    EXPECT_EQ(extra->Expect(proto::Kind::Welcome).ID, 2);
    quiet2->Hello("Cyril"); // three admitted connections fill the room's cap
    EXPECT_EQ(quiet2->Expect(proto::Kind::Welcome).ID, 3);
    Peer refused = Dial();
    EXPECT_TRUE(refused->WaitEnded());
    EXPECT_EQ(srv->Status().second.size(), 3u);
    const auto lines = LogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("Příliš mnoho spojení (3): ", 0) == 0;
                            }),
              2);
}

TEST_F(ServerTest, AFloodOfHellosIsAdmittedLaterNotRefused) {
    Options o;
    o.admitsPerTick = 1;
    Make(o);
    std::vector<Peer> peers;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(Dial());
        peers.back()->Hello("Hráč " + std::to_string(i));
    }
    std::set<std::int64_t> ids;
    for (const Peer& p : peers) {
        ids.insert(p->Expect(proto::Kind::Welcome).ID);
    }
    EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ServerTest, EndedConnectionsGiveBackTheirDescriptorsAndStopClosesTheRest) {
    Make();
    auto& open = srv->Internals().loop->open;
    Joined a = Join("Ema");
    std::vector<Peer> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(Dial());
    }
    for (int i = 0; i < 500 && open.load() < 21; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(open.load(), 21u);
    silent.clear();
    for (int i = 0; i < 500 && open.load() > 1; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(open.load(), 1u);
    EXPECT_EQ(LogLines().size(), 1u); // silent connections leave no trace
    Peer b = Dial();
    srv.reset();
    EXPECT_TRUE(a->WaitEnded());
    EXPECT_TRUE(b->WaitEnded());
    EXPECT_FALSE(a->NextLine(0ms).has_value()); // no lobby while stopping
}

// Descriptor limits and /proc are Linux's; Windows has neither.
#ifdef __linux__

// Out of descriptors, the room refuses the one connection it cannot hold and goes on: fills the
// process's descriptors with connections, then checks the log and that a newcomer gets in once
// some are closed. Returns the exit status for the death test below.
int RunOutOfDescriptors() {
    Options o;
    o.gamePort = 0;
    o.probePort = 0;
    auto srv = Server::New("Tunelov", "", o);
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    srv->Log = [lines, mu](std::string_view l) {
        std::lock_guard lk(*mu);
        lines->emplace_back(l);
    };
    if (!srv->Listen().ok()) {
        return 2;
    }
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++open;
    }
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = open + 10;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<Peer> peers;
    for (int i = 0; i < 20; ++i) {
        auto c = tunelov::testing::Dial("127.0.0.1:" + std::to_string(srv->GamePort()), 1000ms);
        if (!c.ok()) {
            break;
        }
        peers.push_back(std::make_unique<TestPeer>(std::move(c.value()), false));
    }
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lk(*mu);
        for (const auto& l : *lines) {
            refused = refused || l.rfind("Nové spojení nejde přijmout (", 0) == 0;
        }
    }
    peers.clear();
    std::this_thread::sleep_for(100ms);
    Peer p = TestPeer::Dial(srv->GamePort());
    p->Hello("Ema");
    const bool welcomed = p->Next().T == proto::Kind::Welcome;
    return refused && welcomed ? 0 : 1;
}

// Run in a child process, since the limit is the whole process's.
TEST(ServerLimits, RunningOutOfDescriptorsRefusesOneConnectionAndGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(RunOutOfDescriptors()), ::testing::ExitedWithCode(0), "");
}
#endif

// The room's queues without sockets.
TEST(ServerQueue, NewerLobbyReplacesAnUnsentOneAndCapsDropThePeer) {
    Options o;
    o.queueCap = 4;
    o.queueBytes = 100;
    auto srv = Server::New("Tunelov", "", o);
    server::Server::Impl& r = srv->Internals();
    auto cl = std::make_shared<server::Client>("test");
    const auto bytes = [](std::string s) { return std::make_shared<const std::string>(s); };
    server::OnRoomThread on(r); // no loop: this thread is the room's
    r.push(*cl, bytes("lobby 1"), true);
    r.push(*cl, bytes("lobby 2"), true);
    ASSERT_EQ(cl->out.size(), 1u);
    EXPECT_EQ(*cl->out.back().b, "lobby 2");
    r.push(*cl, bytes("tick"));
    r.push(*cl, bytes("lobby 3"), true);
    ASSERT_EQ(cl->out.size(), 3u);
    EXPECT_EQ(cl->bytes, 7u + 4u + 7u);
    r.push(*cl, bytes(std::string(90, 'x'))); // past the byte cap
    EXPECT_TRUE(cl->doomed);
    EXPECT_TRUE(cl->out.empty());

    auto other = std::make_shared<server::Client>("test");
    for (int i = 0; i < 5; ++i) {
        r.push(*other, bytes("t"));
    }
    EXPECT_TRUE(other->doomed); // the fifth message is past the message cap
}

// The meetings check through the grid finds exactly the pairs, in the order, of all pairs.
TEST(ServerMeet, GridFindsThePairsOfTheWalkOverAllPairs) {
    std::mt19937_64 rng(7);
    struct Layout {
        int n;
        std::int64_t w, h;
    };
    for (const Layout l : {Layout{2, 8, 8}, Layout{50, 30, 15}, Layout{300, 60, 30},
                           Layout{500, 240, 120}, Layout{40, 3, 3}, Layout{200, 1000, 7}}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::to_string(l.n) + " on " + std::to_string(l.w));
            std::vector<game::Point> pts;
            for (int i = 0; i < l.n; ++i) {
                pts.push_back({static_cast<std::int64_t>(rng() % l.w) - (round % 3 == 0 ? 4 : 0),
                               static_cast<std::int64_t>(rng() % l.h)});
            }
            std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
            for (std::uint32_t i = 0; i < pts.size(); ++i) {
                for (std::uint32_t j = i + 1; j < pts.size(); ++j) {
                    const double d = std::sqrt(std::pow(double(pts[i].x - pts[j].x), 2) +
                                               std::pow(double(pts[i].y - pts[j].y), 2));
                    if (d <= 6) {
                        want.emplace_back(i, j);
                    }
                }
            }
            ASSERT_EQ(server::ClosePairs(pts), want);
        }
    }
}

} // namespace
} // namespace tunelov
