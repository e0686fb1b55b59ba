// A class of thirty whose founder goes mid-round: the founder's window runs in a child process
// with its room in-process (as the game does), 29 windows in this process play, and the founder
// is killed (SIGKILL) or closes its window. The round must go on at the heir's window with every
// id, crystal, place, group and dug square as it was, without a key pressed. Each window dials
// from an address of its own on loopback, so that the room tells the computers apart.

#include "server/impl.h"
#include "tests/dovu_app_fixture.h"
#include "window/app/app.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tunelov::app {
namespace {

using namespace apptest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Windows besides the founder's: a class of 30. TUNELOV_HANDOVER_WINDOWS measures a larger one.
int windowCount() {
    const char* n = std::getenv("TUNELOV_HANDOVER_WINDOWS");
    return n != nullptr ? std::clamp(std::atoi(n), 2, 1000) : 29;
}
constexpr std::uint16_t FounderPort = 24747;
constexpr std::uint16_t HeirPort = 25747;
constexpr std::uint16_t TakenPort = 26747;

// Vanished: the founder's computer is gone without a word, as when a laptop's lid closes; no
// connection ends, the room just goes silent (its port is black-holed).
enum class Going { Killed, Closed, Ended, Vanished };

// Drops every packet to and from the founder's port; false when the firewall will not.
bool blackhole(bool on) {
    FILE* nft = ::popen("nft -f - 2>/dev/null", "w");
    if (nft == nullptr) {
        return false;
    }
    if (on) {
        std::fprintf(nft,
                     "add table inet vanish\n"
                     "add chain inet vanish in { type filter hook input priority 0; }\n"
                     "add rule inet vanish in tcp dport %d drop\n"
                     "add rule inet vanish in tcp sport %d drop\n",
                     FounderPort, FounderPort);
    } else {
        std::fprintf(nft, "delete table inet vanish\n");
    }
    return ::pclose(nft) == 0;
}

// Every window gets an address of its own on loopback; false when the namespace will not.
bool ownAddresses() {
    FILE* ip = ::popen("ip -batch - 2>/dev/null", "w");
    if (ip == nullptr) {
        return false;
    }
    for (int k = 0; k < windowCount(); ++k) {
        std::fprintf(ip, "addr replace 10.47.%d.%d/32 dev lo\n", k / 200, k % 200 + 1);
    }
    return ::pclose(ip) == 0;
}

std::string windowAddr(int k, std::uint16_t port) {
    return "10.47." + std::to_string(k / 200) + "." + std::to_string(k % 200 + 1) + ":" +
           std::to_string(port);
}

// A map of crystals: every square dug pays, so the scores to keep are not all zero.
game::World crystalWorld(std::int64_t W, std::int64_t H, std::int64_t seed) {
    game::World w = game::World::New(W, H, seed);
    for (proto::Cell& c : w.Cells) {
        c = c == proto::CellEarth ? proto::CellCrystal : c;
    }
    return w;
}

void quietOptions(Game& g, std::uint16_t port) {
    g.opts.server.gamePort = port;
    g.opts.server.probePort = static_cast<std::uint16_t>(port + 1);
    g.opts.hostAddr = [](const server::Server& s) { return loopback(s.GamePort()); };
    g.opts.finder.prober = false;
    g.opts.finder.interfaces = [] { return Result(std::vector<net::Interface>{}); };
    g.opts.interfaces = g.opts.finder.interfaces;
}

// The founder's process: founds the room, then follows the parent's orders on `orders`:
// 's' starts a round, 'q' closes the window handing the room on, 'k' ends it for everyone.
[[noreturn]] void founder(int orders) {
    Game g;
    quietOptions(g, FounderPort);
    g.opts.server.world = crystalWorld;
    g.name = U"Hostitel";
    host(g);
    ManualInput in;
    for (;;) {
        char c = 0;
        if (::read(orders, &c, 1) == 1) {
            if (c == 's' && g.cl) {
                g.cl->Start();
            } else if (c == 'q' || c == 'k') {
                WindowClose(g);
                in.Press(c == 'q' ? Key::Enter : Key::LetterK);
            }
        }
        Update(g, in);
        if (g.quit) {
            std::_Exit(0); // the window closes: its room's sockets with it
        }
        in.Advance();
        std::this_thread::sleep_for(5ms);
    }
}

struct Snapshot {
    std::int64_t id = 0;
    std::map<std::int64_t, proto::Pos> pos;
    std::vector<proto::Cell> cells;
};

class Handover : public ::testing::TestWithParam<Going> {
protected:
    void SetUp() override {
        if (!ownAddresses()) {
            GTEST_SKIP() << "no addresses of our own on loopback here";
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        child = ::fork();
        if (child == 0) {
            ::close(fds[1]);
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            founder(fds[0]);
        }
        ::close(fds[0]);
        orders = fds[1];
    }
    void TearDown() override {
        if (vanished) {
            blackhole(false);
        }
        games.clear();
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    void Order(char c) { ASSERT_EQ(::write(orders, &c, 1), 1); }

    void TickAll() {
        for (auto& g : games) {
            Update(*g, in);
        }
    }
    bool Until(const std::function<bool()>& cond, std::chrono::seconds limit = 10s) {
        const auto until = Clock::now() + limit;
        while (!cond()) {
            if (Clock::now() > until) {
                return false;
            }
            TickAll();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    template <class F> bool All(F f) {
        for (auto& g : games) {
            if (!g->cl || g->scr != Page::Play) {
                return false;
            }
            const std::lock_guard lock(g->cl->Mu);
            if (!f(*g->cl)) {
                return false;
            }
        }
        return true;
    }

    Snapshot Snap(Game& g) {
        Snapshot s;
        const std::lock_guard lock(g.cl->Mu);
        s.id = g.cl->ID;
        s.pos = g.cl->Pos;
        s.cells = g.cl->Cells;
        return s;
    }

    pid_t child = -1;
    int orders = -1;
    bool vanished = false;
    ManualInput in;
    std::vector<std::unique_ptr<Game>> games;
};

TEST_P(Handover, TheRoundGoesOnAtTheHeirsWithEverythingAsItWas) {
    const Going going = GetParam();
    const int Windows = windowCount();
    // The oldest window cannot listen in the first case: its port is taken, so it is passed over.
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::tcp::v4(), TakenPort});
    ASSERT_TRUE(waitFor([] { return tunelov::testing::Dial(loopback(FounderPort), 100ms).ok(); }));
    for (int k = 0; k < Windows; ++k) {
        auto g = std::make_unique<Game>();
        quietOptions(*g, k == 0 && going == Going::Killed ? TakenPort : HeirPort);
        g->name = U"Dítě " + ToU32(std::to_string(k));
        g->animal = k % 8;
        join(*g, windowAddr(k, FounderPort), "");
        games.push_back(std::move(g));
        ASSERT_TRUE(Until([&] { return games.back()->dialing == nullptr; }, 5s));
        ASSERT_EQ(games.back()->scr, Page::Play) << games.back()->err;
    }
    const int heir = going == Going::Killed ? 1 : 0;
    ASSERT_TRUE(Until(
        [&] { return All([&](client::Client& c) { return c.HeirID != 0 && c.HeirGen == 1; }); }));
    Order('s');
    ASSERT_TRUE(Until(
        [&] { return All([](client::Client& c) { return c.Phase == proto::Phase::Game; }); }));
    // Everyone digs for a second, as a held key would: one wanted step at a time.
    for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
        for (auto& g : games) {
            g->cl->Move(std::vector<std::string>{"u", "d", "l", "r"}[g->animal % 4]);
        }
        TickAll();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(Until([&] {
        return All([](client::Client& c) {
            return c.Pos.contains(c.ID) && c.Pos.at(c.ID).Seq == c.StepsSent();
        });
    }));
    std::this_thread::sleep_for(200ms); // a few quiet ticks: every mirror agrees
    TickAll();
    std::vector<Snapshot> before;
    for (auto& g : games) {
        before.push_back(Snap(*g));
    }
    {
        const std::lock_guard lock(games[heir]->cl->Mu);
        EXPECT_EQ(games[heir]->cl->HeirID, before[heir].id);
    }

    const auto t0 = Clock::now();
    if (going == Going::Vanished) {
        if (!blackhole(true)) {
            GTEST_SKIP() << "no firewall here to make the founder's computer vanish";
        }
        vanished = true;
    } else if (going == Going::Killed) {
        ::kill(child, SIGKILL);
    } else {
        Order(going == Going::Closed ? 'q' : 'k');
    }
    if (going != Going::Vanished) {
        ASSERT_TRUE(waitFor([&] { return ::waitpid(child, nullptr, WNOHANG) == child; }))
            << "the founder's window did not close";
        child = -1;
    }
    if (going == Going::Ended) {
        // The founder ended the room for everyone: nobody starts it again or dials an heir.
        ASSERT_TRUE(Until([&] {
            for (auto& g : games) {
                if (g->scr != Page::Rooms) {
                    return false;
                }
            }
            return true;
        }));
        for (auto& g : games) {
            EXPECT_EQ(g->srv, nullptr);
            EXPECT_EQ(g->handGen, 0);
        }
        return;
    }
    server::Server* srv = nullptr;
    Clock::time_point firstTick{};
    ASSERT_TRUE(Until(
        [&] {
            srv = games[heir]->srv.get();
            if (srv != nullptr && firstTick == Clock::time_point{}) {
                server::Server::Impl& r = srv->Internals();
                r.call([&]() REQUIRES(server::RoomThread) {
                    if (r.ticks > 0 && !r.clients.empty()) {
                        firstTick = Clock::now();
                    }
                });
            }
            return firstTick != Clock::time_point{} && All([](client::Client& c) {
                       return c.Gen == 1 && c.Phase == proto::Phase::Game;
                   });
        },
        10s + std::chrono::seconds(Windows / 5))); // a larger class shares this computer's cores
    TickAll(); // the hand-over's words go up once each room's start is applied
    const auto back = Clock::now();
    std::printf("hand-over of %d windows: first tick at the heir after %lld ms, everyone back "
                "after %lld ms\n",
                Windows + 1, static_cast<long long>((firstTick - t0) / 1ms),
                static_cast<long long>((back - t0) / 1ms));

    ASSERT_NE(srv, nullptr);
    const auto roster = srv->Players();
    server::Server::Impl& r = srv->Internals();
    std::vector<proto::Cell> cells;
    std::map<std::int64_t, server::Player> players;
    r.call([&]() REQUIRES(server::RoomThread) {
        cells = r.world->Cells;
        players = r.players;
    });
    EXPECT_EQ(cells, before[2].cells) << "every dug square, as the founder had it";
    for (std::size_t k = 0; k < games.size(); ++k) {
        SCOPED_TRACE(k);
        {
            const std::lock_guard lock(games[k]->cl->Mu);
            EXPECT_EQ(games[k]->cl->ID, before[k].id);
            EXPECT_FALSE(games[k]->cl->Log.empty());
            EXPECT_EQ(games[k]->cl->Host, static_cast<int>(k) == heir);
        }
        const proto::Pos& was = before[2].pos.at(before[k].id);
        const server::Player& p = players.at(before[k].id);
        EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(was.X, was.Y));
        EXPECT_EQ(p.Score, was.Score);
        EXPECT_EQ(p.Group, was.Group);
        EXPECT_TRUE(p.Online);
    }
    std::int64_t crystals = 0;
    for (const auto& [id, p] : before[2].pos) {
        crystals += p.Score;
    }
    EXPECT_GT(crystals, 0);
    EXPECT_EQ(roster.size(), static_cast<std::size_t>(Windows + 1)) << "the founder keeps a place";
}

// The fence: at the named heir's address only a room of the named generation is kept; a room of
// another generation there (an older heir, a stranger) is dropped and the window dials on.
TEST(HandoverFence, OnlyTheNamedGenerationIsKeptAtTheHeirsAddress) {
    for (const std::int64_t gen : {1, 2}) {
        SCOPED_TRACE(gen);
        server::RoomState st;
        st.room = "Místnost – Eva";
        st.gen = gen;
        st.players = {{1, "Eva", "liska", false, 0, 1}, {2, "Ota", "mys", false, 0, 2}};
        server::Options o;
        o.gamePort = 0;
        o.probePort = 0;
        auto made = server::Server::NewFrom(st, "tok", o);
        ASSERT_TRUE(made);
        (*made)->Log = [](std::string_view) {};
        ASSERT_TRUE((*made)->Listen().ok());
        Fixture f;
        f.g.name = U"Ota";
        const std::string addr = loopback((*made)->GamePort());
        f.g.handAddr = addr;
        f.g.handGen = 2;
        f.g.handNote = "Místnost teď běží u Evy";
        f.g.handPhase = proto::Phase::Lobby;
        lost(f.g, WayBack{addr, "", false}, st.room, 2);
        f.g.scr = Page::Rooms;
        join(f.g, addr, "");
        ASSERT_TRUE(f.Settle());
        if (gen != 2) {
            EXPECT_EQ(f.g.scr, Page::Rooms);
            EXPECT_EQ(f.g.cl, nullptr);
            EXPECT_TRUE(f.g.rejoin) << "the window keeps dialling the named address";
            continue;
        }
        ASSERT_EQ(f.g.scr, Page::Play);
        f.Tick();
        const std::lock_guard lock(f.g.cl->Mu);
        EXPECT_EQ(f.g.cl->ID, 2) << "rejoining by name gives the place back";
        ASSERT_FALSE(f.g.cl->Log.empty());
        EXPECT_EQ(f.g.cl->Log.back(), "Místnost teď běží u Evy");
    }
}

// The founder's window left alone in its running round (the class went to the heir while this
// computer's link was down) follows them to the heir its room named; when no room runs there, it
// goes back to its own room, keeps the host's rights and does not look again.
TEST(FollowHeir, TheFounderLeftAloneFollowsTheClassOrStaysWhenNobodyTookOver) {
    if (!ownAddresses()) {
        GTEST_SKIP() << "no addresses of our own on loopback here";
    }
    for (const bool heirRuns : {true, false}) {
        SCOPED_TRACE(heirRuns);
        Fixture f;
        f.g.name = U"Hostitel";
        host(f.g);
        ASSERT_TRUE(f.Settle());
        ASSERT_EQ(f.g.scr, Page::Play);
        client::DialOptions o;
        o.canHost = [] { return std::int64_t{HeirPort}; };
        auto eva = client::Client::Dial(windowAddr(0, f.g.srv->GamePort()), "Eva", "liska", "", o);
        ASSERT_TRUE(eva);
        f.g.srv->Start();
        const auto founder = [&](auto cond) {
            return waitFor([&] {
                f.Tick();
                const std::lock_guard lock(f.g.cl->Mu);
                return cond(*f.g.cl);
            });
        };
        ASSERT_TRUE(founder(
            [](client::Client& c) { return c.HeirGen == 1 && c.Phase == proto::Phase::Game; }));
        eva->reset(); // Eva's window went to her room; the founder's room sees her leave
        std::unique_ptr<server::Server> heirRoom;
        if (heirRuns) {
            server::RoomState st;
            st.room = "Místnost – Hostitel";
            st.gen = 1;
            st.players = {{1, "Hostitel", "mys", false, 0, 1}, {2, "Eva", "liska", false, 0, 2}};
            server::Options ho;
            ho.gamePort = HeirPort;
            ho.probePort = 0;
            auto made = server::Server::NewFrom(st, "tok", ho);
            ASSERT_TRUE(made);
            heirRoom = std::move(made).value();
            heirRoom->Log = [](std::string_view) {};
            ASSERT_TRUE(heirRoom->Listen().ok());
        }
        ASSERT_TRUE(founder([](client::Client& c) { return c.HeirID == 0; }));
        f.Tick();
        f.clock.Advance(FounderGoneAfter);
        f.Tick();
        ASSERT_EQ(f.g.scr, Page::Rooms)
            << "alone for FounderGoneAfter: the founder looks for the heir";
        ASSERT_TRUE(waitFor([&] {
            f.clock.Advance(RejoinEvery);
            f.Tick();
            return f.g.scr == Page::Play && f.g.dialing == nullptr;
        }));
        const std::lock_guard lock(f.g.cl->Mu);
        EXPECT_EQ(f.g.cl->Gen, heirRuns ? 1 : 0);
        EXPECT_EQ(f.g.srv == nullptr, heirRuns) << "the own room goes only when the class is gone";
        EXPECT_EQ(f.g.cl->Host, !heirRuns) << "back in the own room, the founder is its host";
        EXPECT_TRUE(f.g.namedAddr.empty() || heirRuns);
    }
}

std::string goingName(const ::testing::TestParamInfo<Going>& info) {
    switch (info.param) {
    case Going::Killed:
        return "KilledAndTheOldestCannotListen";
    case Going::Closed:
        return "ClosedHandingOn";
    case Going::Vanished:
        return "VanishedWithoutAWord";
    default:
        return "EndedForEveryone";
    }
}

INSTANTIATE_TEST_SUITE_P(Founder, Handover,
                         ::testing::Values(Going::Killed, Going::Closed, Going::Ended,
                                           Going::Vanished),
                         goingName);

} // namespace
} // namespace tunelov::app
