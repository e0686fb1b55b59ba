// The real client, the real finder and the window's drawers against a hostile room: a scripted
// room on loopback that sends texts of 100 KB, rosters of 10,000, floods of meetings, half a line
// or nothing at all, and discovery replies from thousands of addresses. What is checked is what
// a child would suffer: the mirror's memory stays bounded, a frame renders a bounded number of
// text lines (and none anew once shown), nonsense ports are never listed, and a silent room is
// noticed on an injected clock.

#include "base/utf8.h"
#include "client/client.h"
#include "client/finder.h"
#include "proto/msg.h"
#include "tests/hostile_room.h"
#include "window/app/app.h"
#include "window/display/input.h"
#include "window/kit/kit.h"
#include "window/testing/soft_screen.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRoom;

// Text lines one frame may render anew in a 1280 × 800 window: every line on the screen at
// once, with room to spare. The count of what the room sent must not matter.
constexpr std::size_t FrameBudget = 120;

std::string longText(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) {
        s += "Žížala-";
    }
    return s;
}

proto::Msg welcome(std::string room = "Sklep") {
    proto::Msg m;
    m.T = proto::Kind::Welcome;
    m.ID = 1;
    m.Room = std::move(room);
    return m;
}

std::vector<proto::PlayerInfo> roster(std::size_t n, const std::string& name) {
    std::vector<proto::PlayerInfo> ps;
    for (std::size_t i = 1; i <= n; ++i) {
        const auto id = static_cast<std::int64_t>(i);
        ps.push_back(
            {id, name + std::to_string(i), std::string(proto::Animals[i % 8].Key), true, id, id});
    }
    return ps;
}

proto::Msg startOf(const std::vector<proto::PlayerInfo>& players) {
    proto::Msg m;
    m.T = proto::Kind::Start;
    m.Phase = proto::Phase::Game;
    m.W = 60;
    m.H = 40;
    m.Cells.assign(60 * 40, proto::CellTunnel);
    m.Players = players;
    for (const auto& p : players) {
        m.Pos.push_back({p.ID, 20 + p.ID % 9, 15 + p.ID % 7, 1, 0, true, 0});
    }
    return m;
}

// A game in a room reached through the real client, drawn on a software screen.
struct Hostile : ::testing::Test {
    ManualClock clock;
    ScriptedRoom room;
    Game g;
    std::unique_ptr<SoftScreen> screen;

    void SetUp() override {
        auto s = SoftScreen::Start(1280, 800);
        ASSERT_TRUE(s.ok()) << s.error().text;
        screen = std::move(s.value());
        g.opts.dial.clock = clock.Fn();
        g.opts.dial.welcome = 5s;
        g.opts.finder.prober = false;
        g.opts.finder.clock = clock.Fn();
        g.opts.finder.interfaces = [] { return Result(std::vector<net::Interface>{}); };
    }
    void TearDown() override {
        g.cl.reset(); // before the room goes, so the client's reader ends on its own close
    }
    void Join(const proto::Msg& hello = welcome()) {
        room.Send(hello);
        joinNow(g, room.Addr(), "");
        ASSERT_EQ(g.scr, Page::Play) << g.err;
    }
    // Waits until the reader has applied what makes pred true (the room writes on its own
    // thread); false after 10 s.
    bool Eventually(const std::function<bool(client::Client&)>& pred) {
        for (int i = 0; i < 5000; ++i) {
            {
                MutexLock lk(g.cl->Mu);
                if (pred(*g.cl)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Text lines rendered anew by one whole frame.
    std::size_t Frame() {
        const std::size_t before = TextTexturesCreated();
        Draw(g, screen->canvas());
        return TextTexturesCreated() - before;
    }
};

TEST_F(Hostile, HugeTextsAreCutAndDrawnOnce) {
    const std::string huge = longText(100'000);
    Join(welcome(huge));
    proto::Msg lobby;
    lobby.T = proto::Kind::Lobby;
    lobby.Phase = proto::Phase::Lobby;
    lobby.Players = roster(30, huge);
    room.Send(lobby);
    ASSERT_TRUE(
        Eventually([](client::Client& c) REQUIRES(c.Mu) { return c.Players.size() == 30; }));
    {
        MutexLock lk(g.cl->Mu);
        EXPECT_EQ(client::CutText(g.cl->Room).size(), g.cl->Room.size());
        EXPECT_LE(g.cl->Room.size(), 4 * client::MaxText);
        for (const auto& p : g.cl->Players) {
            EXPECT_LE(p.Name.size(), 4 * client::MaxText);
        }
    }
    EXPECT_LE(Frame(), FrameBudget);
    EXPECT_EQ(Frame(), 0U) << "a line too wide for the window is kept, not rendered again";

    room.Send(startOf(roster(30, huge)));
    ASSERT_TRUE(Eventually([](client::Client& c) REQUIRES(c.Mu) { return c.W != 0; }));
    EXPECT_LE(Frame(), FrameBudget);
    EXPECT_EQ(Frame(), 0U);
}

TEST_F(Hostile, OversizedListsAreDroppedWhole) {
    Join();
    proto::Msg lobby;
    lobby.T = proto::Kind::Lobby;
    lobby.Phase = proto::Phase::Lobby;
    lobby.Players = roster(3, "Ota");
    room.Send(lobby);
    lobby.Players = roster(10'000, "");
    room.Send(lobby);
    room.Send(startOf(roster(10'000, "")));
    proto::Msg end;
    end.T = proto::Kind::End;
    end.Players.resize(20'000); // empty players: the cheapest way to a huge roster
    room.Send(end);
    proto::Msg last;
    last.T = proto::Kind::Msg;
    last.Text = "konec";
    room.Send(last);
    ASSERT_TRUE(Eventually([](client::Client& c) REQUIRES(c.Mu) { return !c.Log.empty(); }));
    MutexLock lk(g.cl->Mu);
    EXPECT_EQ(g.cl->Players.size(), 3U);
    EXPECT_EQ(g.cl->W, 0) << "the start of 10,000 was dropped";
    EXPECT_EQ(g.cl->Phase, proto::Phase::Lobby) << "so was the end of 20,000";
}

TEST_F(Hostile, MeetingFloodsKeepTheNewest) {
    Join();
    room.Send(startOf(roster(30, "Hráč ")));
    proto::Msg flood;
    flood.T = proto::Kind::Met;
    for (std::int64_t i = 0; i < 100'000; ++i) {
        flood.Meets.push_back({1 + i % 30, 1 + (i + 1) % 30, i});
    }
    room.Send(flood);
    proto::Msg one;
    one.T = proto::Kind::Met;
    one.Meets = {{1, 2, 7}};
    for (int i = 0; i < 2'000; ++i) {
        room.Send(one);
    }
    ASSERT_TRUE(
        Eventually([](client::Client& c) REQUIRES(c.Mu) { return c.MeetCount == 102'000; }));
    {
        MutexLock lk(g.cl->Mu);
        EXPECT_EQ(g.cl->Meets.size(), client::MaxMeets);
        EXPECT_LE(g.cl->Flashes.size(), client::MaxFlashes);
    }
    EXPECT_LE(Frame(), FrameBudget);
}

TEST_F(Hostile, SilentOrHalfSpokenRoomsFailTheJoin) {
    g.opts.dial.welcome = 300ms;
    for (const std::string said : {"", R"({"t":"welcome","id":1,"ro)"}) {
        SCOPED_TRACE(said);
        ScriptedRoom quiet;
        if (!said.empty()) {
            quiet.Raw(said);
        }
        joinNow(g, quiet.Addr(), "");
        EXPECT_EQ(g.cl, nullptr);
        EXPECT_EQ(g.err,
                  "Na adresu " + quiet.Addr() + " se nejde připojit. Je správně? Běží tam server?");
    }
}

TEST_F(Hostile, ARoundThatStopsTickingSaysSoAndEscLeaves) {
    Join();
    room.Send(startOf(roster(2, "Hráč ")));
    proto::Msg tick;
    tick.T = proto::Kind::Tick;
    tick.Pos = {{1, 20, 15, 1, 0, true, 0}};
    room.Send(tick);
    room.Raw(R"({"t":"tick","pos":[{"i":1,)"); // and then nothing more
    ASSERT_TRUE(Eventually([](client::Client& c) REQUIRES(c.Mu) { return c.Pos.size() == 1; }));
    const auto coralAtTop = [&] {
        // The notice's coral edge across the middle of the window.
        return screen->At(640, 800 / 2 - 58) == colorCoral;
    };
    Frame();
    EXPECT_FALSE(coralAtTop());
    clock.Advance(client::StallAfter);
    Frame();
    EXPECT_TRUE(coralAtTop());

    ManualInput in;
    in.Press(Key::Escape);
    Update(g, in);
    EXPECT_EQ(g.scr, Page::Rooms);
    EXPECT_EQ(g.err, "Místnost neodpovídá.");
    EXPECT_EQ(g.cl, nullptr);
}

// A round falls silent in a room that named an heir. A child whose own Wi-Fi is down cannot reach
// the heir's computer either: it stays on the map, where its seat is taken over once the link is
// back. It goes to the heir only once the heir's computer answers and the founder's room takes
// no connection.
TEST_F(Hostile, ASilentRoundSendsTheChildToTheHeirOnlyWhenTheFounderIsGone) {
    Join();
    room.Send(startOf(roster(2, "Dítě ")));
    const std::uint16_t nothing = testing::UnusedPort();
    ASSERT_NE(nothing, 0);
    struct Case {
        std::string heir;
        bool founderGone;
        bool toHeir;
    };
    const Case cases[] = {
        {"10.255.255.1:4747", false, false}, // no route: this computer is off the network
        {"127.0.0.1:" + std::to_string(nothing), false, false}, // the founder's room still listens
        {"127.0.0.1:" + std::to_string(nothing), true, true},
    };
    ManualInput in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heir);
        proto::Msg heir;
        heir.T = proto::Kind::Heir;
        heir.ID = 2;
        heir.Gen = 1;
        heir.Addr = c.heir;
        room.Send(heir);
        ASSERT_TRUE(
            Eventually([&](client::Client& cl) REQUIRES(cl.Mu) { return cl.HeirAddr == c.heir; }));
        if (c.founderGone) {
            room.StopListening();
        }
        clock.Advance(FounderGoneAfter + 1s);
        // Long enough for every look under way to end and a fresh one to be taken.
        for (const auto until = std::chrono::steady_clock::now() + 2 * FounderLookFor + 500ms;
             std::chrono::steady_clock::now() < until && g.scr == Page::Play;) {
            Update(g, in);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(g.scr == Page::Rooms, c.toHeir);
    }
    EXPECT_EQ(g.handAddr, cases[2].heir);
    EXPECT_TRUE(g.rejoin);
}

// The cut found by doubling and halving is the one the character-by-character rule gives: the
// longest prefix whose width fits, with "…" after it.
TEST(Trim, AgreesWithTheCharacterByCharacterRule) {
    auto screen = SoftScreen::Start(320, 200);
    ASSERT_TRUE(screen.ok()) << screen.error().text;
    const auto slow = [](const std::u32string& chars, double maxWidth, double size) {
        std::size_t n = chars.size();
        std::string result = ToUtf8(chars);
        while (n > 1 && width(ToUtf8(chars.substr(0, n)), false, size) > maxWidth) {
            --n;
            result = ToUtf8(chars.substr(0, n)) + "…";
        }
        return result;
    };
    for (const std::u32string& text :
         std::vector<std::u32string>{U"", U"W", U"Ema a Ota", U"Žížala-2 a Křeček s dlouhým jménem",
                                     std::u32string(300, U'm') + U"i"}) {
        for (double maxWidth = -1; maxWidth < 420; maxWidth += 13) {
            SCOPED_TRACE(ToUtf8(text) + " in " + std::to_string(maxWidth));
            EXPECT_EQ(trimTo(ToUtf8(text), maxWidth, 19), slow(text, maxWidth, 19));
        }
    }
}

// Replies sent to the finder from many loopback addresses, as if from many machines.
struct Replies {
    // Sends reply from 127.a.b.c for the n-th address.
    static bool From(std::uint32_t n, std::uint16_t to, const std::string& reply) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000000U | (0x10000U + n));
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_port = htons(to);
        d.sin_addr.s_addr = htonl(0x7F000001U);
        ok = ok && sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&d),
                          sizeof d) == static_cast<ssize_t>(reply.size());
        close(fd);
        return ok;
    }
};

// Bytes waiting in the receive queue of this namespace's UDP socket on port, from /proc/net/udp;
// -1 when there is no such socket.
long udpQueued(std::uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line); // the header
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        if (colon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
            continue;
        }
        const auto sep = queues.find(':');
        return sep == std::string::npos ? -1 : std::stol(queues.substr(sep + 1), nullptr, 16);
    }
    return -1;
}

std::string reply(std::int64_t port, std::int64_t players = 2, std::string name = "Sklep") {
    return proto::EncodeRoomInfo({std::move(name), port, players, proto::Phase::Lobby, ""});
}

TEST(HostileDiscovery, AFloodFillsOnlyTheTableUntilItAges) {
    ManualClock clock;
    auto f = client::NewFinder(
        {4748, clock.Fn(), [] { return Result(std::vector<net::Interface>{}); }, false});
    ASSERT_NE(f->Port(), 0);
    for (std::uint32_t n = 0; n < 10'000; ++n) {
        ASSERT_TRUE(Replies::From(n, f->Port(), reply(4747)));
        if (n % 500 == 0) {
            ASSERT_LE(f->Rooms().size(), client::MaxRooms);
        }
    }
    std::size_t listed = 0;
    for (int i = 0; i < 2000 && listed < client::MaxRooms; ++i) {
        std::this_thread::sleep_for(2ms);
        listed = f->Rooms().size();
    }
    EXPECT_EQ(listed, client::MaxRooms);
    // The finder reads the flood on its own thread: what is still queued would arrive after the
    // clock moved on and count as fresh.
    for (int i = 0; i < 5000 && udpQueued(f->Port()) > 0; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(20ms); // the last datagram read is applied

    clock.Advance(4100ms);
    EXPECT_TRUE(f->Rooms().empty()) << "stale entries are gone";
    ASSERT_TRUE(Replies::From(20'000, f->Port(), reply(4747, 3, "Nová")));
    std::vector<proto::RoomInfo> r;
    for (int i = 0; i < 2000 && r.empty(); ++i) {
        std::this_thread::sleep_for(2ms);
        r = f->Rooms();
    }
    ASSERT_EQ(r.size(), 1U) << "a new room gets in once old ones expired";
    EXPECT_EQ(r[0].Name, "Nová");
}

TEST(HostileDiscovery, ImplausibleRepliesAreIgnored) {
    ManualClock clock;
    auto f = client::NewFinder(
        {4748, clock.Fn(), [] { return Result(std::vector<net::Interface>{}); }, false});
    const std::vector<std::string> bad = {
        reply(70283), // would wrap to 4747 of another machine
        reply(99999999),
        reply(0),
        reply(-1),
        reply(4747, -1),
        reply(4747, 1LL << 40),
        "{\"name\":\"\xC3\x28\",\"port\":4747,\"players\":1,\"phase\":\"lobby\"}",
    };
    std::uint32_t n = 0;
    for (const std::string& b : bad) {
        ASSERT_TRUE(Replies::From(n++, f->Port(), b));
    }
    ASSERT_TRUE(Replies::From(n, f->Port(), reply(4747, 1, longText(900))));
    std::vector<proto::RoomInfo> r;
    for (int i = 0; i < 2000 && r.empty(); ++i) {
        std::this_thread::sleep_for(2ms);
        r = f->Rooms();
    }
    std::this_thread::sleep_for(20ms);
    r = f->Rooms();
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0].Port, 4747);
    EXPECT_EQ(client::CutText(r[0].Name, client::MaxText), r[0].Name);
    EXPECT_LT(r[0].Name.size(), 900U);
}

} // namespace
} // namespace tunelov::app
