// The teacher's acts on a real room over loopback: observers, pause and resume, the time limit,
// rename, removal with its list, the lock, and the same acts from anyone else. Ticks are driven
// by hand and round time by a ManualClock; a message that must not come is shown absent by the
// next one that must.

#include "server/impl.h"
#include "tests/test_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunelov {
namespace {

using namespace std::chrono_literals;
using proto::Msg;
using server::Act;
using server::Options;
using server::Server;
using testing::TestPeer;
using Peer = std::unique_ptr<TestPeer>;

game::World Open(std::int64_t W, std::int64_t H, std::int64_t seed) {
    game::World w = game::World::New(W, H, seed);
    for (std::int64_t y = 1; y < H - 1; ++y) {
        for (std::int64_t x = 1; x < W - 1; ++x) {
            w.Set(x, y, proto::CellTunnel);
        }
    }
    return w;
}

// A 7 x 7 open map: its only spawn square is (3, 3), so everyone starts together and meets.
game::World Tiny(std::int64_t, std::int64_t, std::int64_t seed) {
    return Open(7, 7, seed);
}

struct Joined {
    Peer peer;
    std::int64_t id = 0;
    TestPeer* operator->() const { return peer.get(); }
};

std::string Line(std::string_view t, std::string_view rest = "") {
    return R"({"t":")" + std::string(t) + "\"" + std::string(rest) + "}";
}

class Teacher : public ::testing::Test {
protected:
    void Make(Options o = {}) {
        o.gamePort = 0;
        o.probePort = 0;
        o.tickLoop = false;
        o.clock = clock.Fn();
        o.seed = [] { return std::int64_t{7}; };
        if (!o.world) {
            o.world = Open;
        }
        srv = Server::New("Tunelov", "tajne", std::move(o));
        srv->Log = [this](std::string_view l) {
            std::lock_guard lk(logMu);
            logs.emplace_back(l);
        };
        ASSERT_TRUE(srv->Listen().ok());
    }

    Peer Dial() { return TestPeer::Dial(srv->GamePort()); }

    // Joins as a player and reads the own welcome and lobby, and the lobby of everyone listed.
    Joined Join(std::string_view name, std::string_view token = "",
                std::vector<TestPeer*> others = {}) {
        Joined j{Dial()};
        j->Hello(name, "liska", token);
        j.id = j->Expect(proto::Kind::Welcome).ID;
        j->Expect(proto::Kind::Lobby);
        for (TestPeer* o : others) {
            o->Expect(proto::Kind::Lobby);
        }
        return j;
    }

    // Starts a round; everyone listed reads its start and lobby.
    void StartRound(std::vector<TestPeer*> all) {
        srv->Start();
        for (TestPeer* p : all) {
            p->Expect(proto::Kind::Start);
            p->Expect(proto::Kind::Lobby);
        }
    }

    // Runs f on the room's thread and returns what it returns.
    template <class F> auto Room(F f) {
        Server::Impl& r = srv->Internals();
        using R = std::invoke_result_t<F, Server::Impl&>;
        if constexpr (std::is_void_v<R>) {
            r.call([&]() REQUIRES(server::RoomThread) { f(r); });
        } else {
            std::optional<R> out;
            r.call([&]() REQUIRES(server::RoomThread) { out.emplace(f(r)); });
            return std::move(*out);
        }
    }

    // Waits (a while) for a line that begins with prefix: some arise after the test's last
    // message, when the room notices a closed connection.
    bool LoggedSoon(std::string_view prefix) {
        for (int i = 0; i < 1000; ++i) {
            srv->Internals().logs.Flush();
            {
                std::lock_guard lk(logMu);
                for (const auto& l : logs) {
                    if (l.rfind(prefix, 0) == 0) {
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    bool Logged(std::string_view line) {
        srv->Internals().logs.Flush();
        std::lock_guard lk(logMu);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    ManualClock clock;
    std::mutex logMu;
    std::vector<std::string> logs;
    std::unique_ptr<Server> srv;
};

std::vector<std::string> Names(const Msg& m) {
    std::vector<std::string> out;
    for (const auto& p : m.Players) {
        out.push_back(p.Name);
    }
    return out;
}

TEST_F(Teacher, ObserversWatchEverythingButAreNeverPlayers) {
    Options o;
    o.world = Tiny;
    Make(o);
    Joined a = Join("Ema");
    Peer w = Dial();
    w->Send(R"({"t":"hello","name":"Projektor","animal":"mys","watch":true})");
    EXPECT_EQ(w->NextLine(), R"({"t":"welcome","room":"Tunelov","watch":true})");
    EXPECT_EQ(Names(w->Expect(proto::Kind::Lobby)), std::vector<std::string>{"Ema"});
    EXPECT_EQ(Room([](Server::Impl& r)
                       REQUIRES(server::RoomThread) { return r.probeReply(proto::ProbeMagic); }),
              R"({"name":"Tunelov","port":)" + std::to_string(srv->GamePort()) +
                  R"(,"players":1,"phase":"lobby"})");

    // The room's cap: eight observers at once, the ninth is closed without a word.
    std::vector<Peer> more;
    for (int i = 0; i < 8; ++i) {
        Peer p = Dial();
        p->Send(R"({"t":"hello","watch":true})");
        if (i < 7) {
            EXPECT_EQ(p->Expect(proto::Kind::Welcome).ID, 0);
        } else {
            EXPECT_TRUE(p->WaitEnded());
            EXPECT_EQ(p->NextLine(), std::nullopt);
        }
        more.push_back(std::move(p));
    }
    more.clear();

    // A step from an observer moves nobody; two players on one square meet at the first tick,
    // and the observer, who never meets, does not hold the round up.
    Joined b = Join("Bob", "", {a.peer.get(), w.get()});
    StartRound({a.peer.get(), b.peer.get(), w.get()});
    w->Step("r", 1);
    srv->Tick();
    EXPECT_EQ(w->Expect(proto::Kind::Met).Meets.size(), 1u);
    const Msg end = w->Expect(proto::Kind::End);
    EXPECT_EQ(end.Players.size(), 2u);
    EXPECT_EQ(end.Why, "");
    EXPECT_EQ(w->Expect(proto::Kind::Lobby).Phase, proto::Phase::End);
    EXPECT_EQ(w->Expect(proto::Kind::Tick).Pos.size(), 2u);
    EXPECT_EQ(Room([](Server::Impl& r) REQUIRES(server::RoomThread) { return r.players.size(); }),
              2u);

    // A late observer gets the round's state; an observer with the host token may act.
    Peer teacher = Dial();
    teacher->Send(R"({"t":"hello","token":"tajne","watch":true})");
    EXPECT_EQ(teacher->NextLine(), R"({"t":"welcome","host":true,"room":"Tunelov","watch":true})");
    EXPECT_EQ(teacher->Expect(proto::Kind::Start).Pos.size(), 2u);
    teacher->Expect(proto::Kind::Lobby);
    teacher->Send(Line("lock"));
    a->SkipTo(proto::Kind::Tick);
    b->SkipTo(proto::Kind::Tick);
    for (TestPeer* p : {a.peer.get(), b.peer.get(), w.get(), teacher.get()}) {
        EXPECT_TRUE(p->Expect(proto::Kind::Lobby).Locked);
    }
}

TEST_F(Teacher, PauseFreezesStepsTicksAndTheClock) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {h.peer.get()});
    StartRound({h.peer.get(), e.peer.get()});
    const auto x0 =
        Room([&](Server::Impl& r) REQUIRES(server::RoomThread) { return r.players.at(e.id).x; });

    clock.Advance(10500ms);
    e->Step("r", 1);
    e->Step("r", 2);
    ASSERT_TRUE(srv->WaitGot(e.id, 2, TestPeer::Patience));
    h->Send(Line("pause"));
    EXPECT_EQ(e->NextLine(), R"({"t":"pause","elapsed":10})");
    EXPECT_EQ(h->NextLine(), R"({"t":"pause","elapsed":10})");
    e->Step("r", 3); // dropped, as the two queued before the pause were
    ASSERT_TRUE(srv->WaitGot(e.id, 3, TestPeer::Patience));
    clock.Advance(60s);
    srv->Tick(); // sends nothing

    // A late joiner learns the pause; the lobby that follows is everyone's next message.
    Peer z = Dial();
    z->Hello("Zoe");
    z->Expect(proto::Kind::Welcome);
    const Msg start = z->Expect(proto::Kind::Start);
    EXPECT_TRUE(start.Paused);
    EXPECT_EQ(start.Elapsed, 10);
    EXPECT_TRUE(e->Expect(proto::Kind::Lobby).Paused);

    h->Send(Line("resume"));
    EXPECT_EQ(e->NextLine(), R"({"t":"resume","elapsed":10})");
    e->Step("r", 4); // the countdown drops steps too
    ASSERT_TRUE(srv->WaitGot(e.id, 4, TestPeer::Patience));
    clock.Advance(2999ms);
    srv->Tick(); // still counting down: nothing
    clock.Advance(1ms);
    srv->Tick();
    Msg tick = e->Expect(proto::Kind::Tick);
    for (const auto& p : tick.Pos) {
        if (p.ID == e.id) {
            EXPECT_EQ(p.X, x0) << "no step survived the pause";
            EXPECT_EQ(p.Seq, 4);
        }
    }
    e->Step("r", 5);
    ASSERT_TRUE(srv->WaitGot(e.id, 5, TestPeer::Patience));
    srv->Tick();
    tick = e->Expect(proto::Kind::Tick);
    for (const auto& p : tick.Pos) {
        if (p.ID == e.id) {
            EXPECT_EQ(p.X, x0 + 1);
        }
    }

    // 10.5 s before the pause and 5 s after the countdown: the end says 15.
    clock.Advance(5s);
    EXPECT_EQ(srv->End(), Act::Done);
    srv->Tick();
    EXPECT_EQ(e->SkipTo(proto::Kind::End).Elapsed, 15);
}

// The round's clock through pauses, resumes and a pause cut into the countdown, on the room
// itself: after each act the clock advances and the played seconds are read.
TEST_F(Teacher, PausedTimeIsLeftOutOfTheRoundClock) {
    Make();
    srv->Start();
    struct Case {
        const char* act; // "", "pause" or "resume"
        Act want;
        std::chrono::milliseconds then;
        std::int64_t played; // whole seconds after `then`
    };
    const Case cases[] = {
        {"", Act::Done, 10s, 10},           {"pause", Act::Done, 30s, 10},
        {"pause", Act::Unchanged, 0s, 10},  {"resume", Act::Done, 2s, 10},
        {"pause", Act::Done, 20s, 10},      {"resume", Act::Done, 3s, 10},
        {"resume", Act::Unchanged, 5s, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.act);
        const Act got = std::string_view(c.act) == "pause"    ? srv->Pause()
                        : std::string_view(c.act) == "resume" ? srv->Resume()
                                                              : Act::Done;
        EXPECT_EQ(got, c.want);
        clock.Advance(c.then);
        EXPECT_EQ(
            Room([](Server::Impl& r) REQUIRES(server::RoomThread) { return r.elapsedSecs(); }),
            c.played);
    }
}

TEST_F(Teacher, TheLimitEndsTheRoundWithWhyTime) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {h.peer.get()});
    h->Send(R"({"t":"limit","limit":100})"); // not an allowed limit: ignored
    h->Send(R"({"t":"limit","limit":180})");
    EXPECT_EQ(e->Expect(proto::Kind::Lobby).Limit, 180);
    EXPECT_EQ(h->Expect(proto::Kind::Lobby).Limit, 180);
    srv->Start();
    EXPECT_EQ(e->Expect(proto::Kind::Start).Limit, 180);
    e->Expect(proto::Kind::Lobby);

    clock.Advance(100s);
    EXPECT_EQ(srv->Pause(), Act::Done);
    clock.Advance(500s);
    EXPECT_EQ(srv->Resume(), Act::Done);
    clock.Advance(3s + 79s);
    srv->Tick();
    EXPECT_EQ(e->SkipTo(proto::Kind::Tick).T, proto::Kind::Tick); // 179 s played
    clock.Advance(1s);
    srv->Tick();
    const Msg end = e->Expect(proto::Kind::End);
    EXPECT_EQ(end.Why, proto::WhyTime);
    EXPECT_EQ(end.Elapsed, 180);
    EXPECT_EQ(end.Players.size(), 2u);
    EXPECT_TRUE(Logged("Čas kola vypršel po 3:00."));
    EXPECT_EQ(srv->SetLimit(120), Act::BadLimit);
    EXPECT_EQ(srv->SetLimit(0), Act::Done);
    EXPECT_EQ(srv->End(), Act::NoRound);
}

TEST_F(Teacher, RenameKeepsTheJoiningRulesAndRefusesWithoutChange) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {h.peer.get()});
    Joined b = Join("Bob", "", {h.peer.get(), e.peer.get()});
    struct Case {
        std::int64_t id;
        std::string name;
        std::string want; // Ema's name afterwards; unchanged when refused
    };
    const Case cases[] = {
        {e.id, "  Eva\u00a0", "Eva"}, {e.id, "eva", "eva"}, // the same folded name is still hers
        {e.id, "BOB", "eva"},         {e.id, " \t ", "eva"},
        {99, "Zed", "eva"},           {e.id, "Abcdefghijklmnopqrst", "Abcdefghijklmnop"},
    };
    std::int64_t limit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->SendMsg([&] {
            Msg m;
            m.T = proto::Kind::Rename;
            m.ID = c.id;
            m.Name = c.name;
            return m;
        }());
        // A marker: the lobby of this limit is the last of this case. A newer lobby may take
        // the place of one not yet sent, so the rename's own lobby may not come separately.
        limit = limit == 0 ? 300 : 0;
        h->Send(R"({"t":"limit","limit":)" + std::to_string(limit) + "}");
        Msg lobby;
        do {
            lobby = b->Expect(proto::Kind::Lobby);
        } while (lobby.Limit != limit && lobby.T != proto::Kind::Unknown);
        ASSERT_EQ(lobby.Players.size(), 3u);
        EXPECT_EQ(lobby.Players[1].Name, c.want);
    }
    EXPECT_TRUE(Logged("Přejmenovat hráče eva na BOB nejde: to jméno už má jiný hráč."));
    EXPECT_EQ(srv->Rename("bob", "Boris"), Act::Done);
    EXPECT_EQ(srv->Rename("nikdo", "X"), Act::NoPlayer);
}

TEST_F(Teacher, KickRemovesAndBansNameAndTokenUntilAllowed) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "ema-token", {h.peer.get()});
    h->Send(R"({"t":"kick","id":)" + std::to_string(h.id) + "}"); // the host stays
    h->Send(R"({"t":"kick","id":)" + std::to_string(e.id) + "}");
    EXPECT_EQ(e->NextLine(), R"({"t":"kicked","text":"Učitel tě odebral z místnosti."})");
    EXPECT_TRUE(e->WaitEnded());
    EXPECT_EQ(Names(h->Expect(proto::Kind::Lobby)), std::vector<std::string>{"Hana"});
    EXPECT_EQ(h->NextLine(), R"({"t":"banned","players":[{"id":0,"name":"Ema","animal":"",)"
                             R"("online":false,"score":0,"group":0}]})");

    struct Case {
        std::string name, token;
        bool in;
    };
    const Case cases[] = {
        {"EMA", "", false},
        {"Jiná", "ema-token", false},
        {"Jiná", "", true},
    };
    std::vector<Peer> kept; // open, so that no disconnect's lobby crosses the host's messages
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.token);
        Peer& p = kept.emplace_back(Dial());
        p->Hello(c.name, "mys", c.token);
        if (c.in) {
            EXPECT_EQ(p->Expect(proto::Kind::Welcome).T, proto::Kind::Welcome);
            h->Expect(proto::Kind::Lobby);
        } else {
            EXPECT_EQ(p->NextLine(),
                      R"({"t":"kicked","text":"Učitel tě z této místnosti odebral."})");
            EXPECT_TRUE(p->WaitEnded());
        }
    }

    // The host's next connection learns the list after its welcome; allowing clears it.
    Joined h2 = Join("Hana 2", "tajne", {h.peer.get()});
    EXPECT_EQ(h2->Expect(proto::Kind::Banned).Players.size(), 1u);
    EXPECT_EQ(srv->Kick("hana 2"), Act::IsHost);
    h2->Send(R"({"t":"allow","name":" ema "})");
    EXPECT_EQ(h2->NextLine(), R"({"t":"banned"})");
    EXPECT_EQ(srv->Allow("Ema"), Act::NotBanned);
    Peer back = Dial();
    back->Hello("Ema", "mys", "ema-token");
    EXPECT_EQ(back->Expect(proto::Kind::Welcome).T, proto::Kind::Welcome);
    EXPECT_TRUE(Logged("Učitel odebral hráče Ema."));
}

TEST_F(Teacher, TheBanListKeepsTheNewestNames) {
    Options o;
    o.banCap = 2;
    Make(o);
    for (const char* name : {"A", "B", "C"}) {
        Joined p = Join(name);
        EXPECT_EQ(srv->Kick(name), Act::Done);
        EXPECT_TRUE(p->WaitEnded());
    }
    const Msg list =
        Room([](Server::Impl& r) REQUIRES(server::RoomThread) { return r.bannedMsg(); });
    EXPECT_EQ(Names(list), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(srv->Kick("A"), Act::NoPlayer);
}

TEST_F(Teacher, ALockedRoomTakesBackItsPlayersButNoNewNames) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {h.peer.get()});
    e->Close();
    h->Expect(proto::Kind::Lobby);
    h->Send(Line("lock"));
    EXPECT_TRUE(h->Expect(proto::Kind::Lobby).Locked);

    Peer z = Dial();
    z->Hello("Zoe");
    EXPECT_EQ(z->NextLine(), R"({"t":"kicked","text":"Místnost je zamčená. Požádej učitele."})");
    EXPECT_TRUE(z->WaitEnded());
    Joined back = Join("EMA", "", {h.peer.get()});
    EXPECT_EQ(back.id, e.id);
    Joined twin = Join("Nová", "tajne", {h.peer.get(), back.peer.get()}); // the teacher

    EXPECT_EQ(srv->Lock(false), Act::Done);
    EXPECT_FALSE(h->Expect(proto::Kind::Lobby).Locked);
    Joined zoe = Join("Zoe", "", {h.peer.get()});
    EXPECT_GT(zoe.id, 0);
}

TEST_F(Teacher, ActsFromAnyoneButTheHostChangeNothing) {
    Make();
    Joined h = Join("Hana", "tajne");
    Joined e = Join("Ema", "", {h.peer.get()});
    Peer w = Dial();
    w->Send(R"({"t":"hello","watch":true})");
    w->Expect(proto::Kind::Welcome);
    w->Expect(proto::Kind::Lobby);
    StartRound({h.peer.get(), e.peer.get(), w.get()});
    const std::string acts[] = {
        Line("pause"),
        Line("resume"),
        R"({"t":"limit","limit":300})",
        R"({"t":"rename","id":1,"name":"Zloun"})",
        R"({"t":"kick","id":1})",
        R"({"t":"allow","name":"Ema"})",
        Line("lock"),
        Line("unlock"),
        Line("end"),
        Line("start"),
    };
    for (const std::string& a : acts) {
        e->Send(a);
        w->Send(a);
        EXPECT_TRUE(Server::Impl::relevant(*proto::Decode(a), true)) << a;
        EXPECT_FALSE(Server::Impl::relevant(*proto::Decode(a), false)) << a;
    }
    e->Step("u", 1);
    ASSERT_TRUE(srv->WaitGot(e.id, 1, TestPeer::Patience));
    // The observer's lines are all read before the room notices it left.
    w->Close();
    ASSERT_TRUE(LoggedSoon("Odešel divák"));
    h->Send(R"({"t":"limit","limit":600})");
    const Msg lobby = e->Expect(proto::Kind::Lobby);
    EXPECT_EQ(lobby.Limit, 600);
    EXPECT_FALSE(lobby.Locked || lobby.Paused);
    EXPECT_EQ(Names(lobby), (std::vector<std::string>{"Hana", "Ema"}));
    Room([](Server::Impl& r) REQUIRES(server::RoomThread) {
        EXPECT_TRUE(r.bans.empty());
        EXPECT_FALSE(r.endAsked);
        EXPECT_EQ(r.phase, proto::Phase::Game);
    });
}

} // namespace
} // namespace tunelov
