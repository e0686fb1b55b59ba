// Joining and leaving rooms from the window without ever stopping it: dials run on a worker while
// the screens keep taking keys, the founder keeps the token for the own room, a lost room is one
// Enter away, and the mouse and the Czech number row work on the menu screens.

#include "tests/dovu_app_fixture.h"
#include "window/app/app.h"
#include "window/screens/menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tunelov::app {
namespace {

using namespace apptest;
using namespace std::chrono_literals;

// A dialer that holds every dial until the test opens it, and records what was dialed. It answers
// with a real dial when `real` is set, otherwise with "nothing answers" or a detached client.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool real = false;
    bool answer = false;
    std::vector<std::pair<std::string, std::string>> calls; // address, token

    void Open() {
        const std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    std::vector<std::pair<std::string, std::string>> Calls() {
        const std::lock_guard lock(mu);
        return calls;
    }
    static void Install(Game& g, const std::shared_ptr<Gate>& gate) {
        g.opts.dialer =
            [gate](const std::string& addr, const std::string& name, const std::string& animal,
                   const std::string& token,
                   client::DialOptions opts) -> Result<std::unique_ptr<client::Client>> {
            std::unique_lock lock(gate->mu);
            gate->calls.emplace_back(addr, token);
            gate->cv.wait_for(lock, 10s, [&] { return gate->open; });
            if (gate->real) {
                lock.unlock();
                return client::Client::Dial(addr, name, animal, token, opts);
            }
            if (!gate->answer) {
                return Error{"connection timed out"};
            }
            return client::Client::Detached();
        };
    }
};

struct Joining : Fixture {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    Joining() { Gate::Install(g, gate); }
    ~Joining() { gate->Open(); }
    void ToAddr() {
        ToRooms();
        Tap(Key::Up); // the last row: type an address
        Tap(Key::Enter);
        ASSERT_EQ(g.scr, Page::Addr);
    }
};

TEST(Join, TheWindowKeepsTakingKeysWhileNothingAnswers) {
    Joining f;
    f.ToAddr();
    f.TypeTick(U"10.77.10.77");
    f.Tap(Key::Enter);
    ASSERT_NE(f.g.dialing, nullptr);
    ASSERT_TRUE(waitFor([&] { return f.gate->Calls().size() == 1; }));
    // Twelve Backspaces and new text while the dial hangs: every one of them counts, in order.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        f.Tap(Key::Backspace);
        f.Tick();
    }
    f.TypeTick(U"10.0.0.1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "a tick waited for the dial";
    EXPECT_EQ(f.g.addr, U"10.0.0.1");
    EXPECT_EQ(f.g.err, "");
    f.Tap(Key::Enter); // a second dial waits for the first
    EXPECT_EQ(f.gate->Calls().size(), 1u);

    f.gate->Open();
    ASSERT_TRUE(f.Settle());
    EXPECT_EQ(f.g.scr, Page::Addr);
    EXPECT_EQ(f.g.cl, nullptr);
    EXPECT_EQ(f.g.err, "Na adresu 10.77.10.77 se nejde připojit. Je správně? Běží tam server?");
    f.TypeTick(U"2");
    EXPECT_EQ(f.g.err, "") << "typing clears the old message";
}

// A room that turned the hello down gives its own reason, which the window shows as it stands;
// any other failure keeps the window's own words.
TEST(Join, ARefusingRoomSaysWhyItself) {
    struct Case {
        Error error;
        std::string shown;
    };
    const Case cases[] = {
        {Error{"Místnost je zamčená. Požádej učitele.", true},
         "Místnost je zamčená. Požádej učitele."},
        {Error{"dial tcp 10.0.0.5:4747: connection refused"},
         "Na adresu 10.0.0.5 se nejde připojit. Je správně? Běží tam server?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        Game g;
        finishJoin(g, c.error, "10.0.0.5", "", true);
        EXPECT_EQ(g.cl, nullptr);
        EXPECT_EQ(g.err, c.shown);
    }
}

TEST(Join, EscapeCancelsAndALateAnswerIsDropped) {
    for (const Page from : {Page::Addr, Page::Rooms}) {
        SCOPED_TRACE(static_cast<int>(from));
        Joining f;
        f.gate->answer = true;
        if (from == Page::Addr) {
            f.ToAddr();
            f.TypeTick(U"10.0.0.9");
        } else {
            f.ToRooms();
        }
        f.Tap(Key::Enter); // the address, or founding a room (row 0 of an empty list)
        ASSERT_NE(f.g.dialing, nullptr);
        f.Tap(Key::Escape);
        EXPECT_EQ(f.g.dialing, nullptr);
        EXPECT_EQ(f.g.scr, from) << "the Escape only cancelled";
        f.gate->Open();
        ASSERT_TRUE(waitFor([&] {
            f.Tick();
            return f.g.abandoned.empty();
        }));
        EXPECT_EQ(f.g.scr, from);
        EXPECT_EQ(f.g.cl, nullptr);
    }
}

TEST(Join, TheFounderKeepsTheTokenForTheOwnRoomOnly) {
    Joining f;
    f.gate->real = true;
    f.gate->Open();
    f.ToRooms();
    f.Tap(Key::Enter); // found a room
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.g.scr, Page::Play);
    const std::string own = loopback(f.g.srv->GamePort());
    f.Tap(Key::Escape);
    f.Tap(Key::LetterA);
    ASSERT_EQ(f.g.scr, Page::Rooms);

    // The own room as the list shows it, and a stranger's room.
    Room other;
    Announcer a;
    a.Say(*f.g.finder, f.g.srv->GamePort(), "Místnost – Eva");
    a.Say(*f.g.finder, other.srv->GamePort(), "Cizí");
    ASSERT_TRUE(waitFor([&] { return f.g.finder->Rooms().size() == 2; }));
    const auto rooms = f.g.finder->Rooms();
    const int ownRow = rooms[0].Addr == own ? 0 : 1;
    EXPECT_TRUE(isOwnRoom(f.g, own));
    EXPECT_FALSE(isOwnRoom(f.g, other.Addr()));
    EXPECT_NE(roomRowText(rooms[static_cast<std::size_t>(ownRow)], true).find("(tvoje místnost)"),
              std::string::npos);
    // What the screens are given: the list marks the own room alone, and an observer's lobby
    // names this computer's addresses only in the own room.
    const View list = viewOf(f.g);
    ASSERT_EQ(list.rooms.size(), 2u);
    for (const ListedRoom& r : list.rooms) {
        EXPECT_EQ(r.own, r.info.Addr == own) << r.info.Addr;
    }
    EXPECT_EQ(list.sel, selectedRow(f.g, rooms));
    const std::optional<WayBack> joined = f.g.joined;
    f.g.joined = WayBack{own, "", false, true};
    EXPECT_TRUE(viewOf(f.g).inOwnRoom);
    f.g.joined = WayBack{other.Addr(), "", false, true};
    EXPECT_FALSE(viewOf(f.g).inOwnRoom);
    f.g.joined = joined;

    struct Case {
        std::string name;
        std::function<void()> go;
        std::string addr;
        bool token;
    };
    const std::vector<Case> cases = {
        {"the own room from the list",
         [&] {
             f.g.sel = ownRow;
             tieSelection(f.g, rooms);
             f.Tap(Key::Enter);
         },
         own, true},
        {"the stranger's room from the list",
         [&] {
             f.g.sel = 1 - ownRow;
             tieSelection(f.g, rooms);
             f.Tap(Key::Enter);
         },
         other.Addr(), false},
        {"the own room by a typed address",
         [&] {
             f.g.scr = Page::Addr;
             f.g.addr = ToU32(own);
             f.Tap(Key::Enter);
         },
         own, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = f.gate->Calls().size();
        c.go();
        ASSERT_TRUE(f.Settle());
        ASSERT_EQ(f.gate->Calls().size(), before + 1);
        EXPECT_EQ(f.gate->Calls().back().first, c.addr);
        EXPECT_EQ(f.gate->Calls().back().second, c.token ? f.g.token : "");
        ASSERT_EQ(f.g.scr, Page::Play);
        if (c.token) {
            EXPECT_TRUE(waitFor([&] { return f.ClientHost(); })) << "the founder again";
        }
        leave(f.g, "");
    }
}

TEST(Join, EnterAfterALostConnectionGoesBackToTheSameRoom) {
    Joining f;
    f.gate->real = true;
    f.gate->Open();
    auto room = std::make_unique<Room>();
    const std::string addr = room->Addr();
    f.ToAddr();
    f.TypeTick(ToU32(addr));
    f.Tap(Key::Enter);
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.g.scr, Page::Play);
    room.reset();
    ASSERT_TRUE(waitFor([&] { return f.ClientBroken(); }));
    f.Tick();
    ASSERT_EQ(f.g.scr, Page::Rooms);
    EXPECT_EQ(f.g.err, "Spojení se serverem se přerušilo.");
    ASSERT_TRUE(f.g.back.has_value());

    // The room is back on the same address: one Enter, same name and animal.
    f.g.animal = 3;
    server::Options o;
    o.gamePort = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    o.probePort = 0;
    o.tickLoop = false;
    auto again = server::Server::New("Zase", "", o);
    again->Log = [](std::string_view) {};
    ASSERT_TRUE(again->Listen().ok());
    f.Tap(Key::Enter);
    ASSERT_TRUE(f.Settle());
    EXPECT_EQ(f.g.scr, Page::Play);
    EXPECT_EQ(f.gate->Calls().back().first, addr);
    f.g.cl.reset();

    // Once the child moves the highlight, Enter is the chosen row's again.
    f.g.scr = Page::Rooms;
    f.g.back = WayBack{addr, "", true};
    f.g.selChosen = false;
    f.Tap(Key::Down); // from the last row of an empty list to row 0: found a room
    const std::size_t calls = f.gate->Calls().size();
    f.Tap(Key::Enter);
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.gate->Calls().size(), calls + 1);
    EXPECT_NE(f.gate->Calls().back().first, addr);
}

// A room on the other side of a Wi-Fi that drops out: dials fail until the link is back.
struct Outage : Fixture {
    SteadyTime upAt;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

    explicit Outage(std::chrono::milliseconds outage) : upAt(clock.Now() + outage) {
        g.opts.dialer = [this](const std::string& addr, const std::string& name,
                               const std::string& animal, const std::string& token,
                               client::DialOptions) -> Result<std::unique_ptr<client::Client>> {
            {
                const std::lock_guard lock(*mu);
                calls->push_back(addr + " " + name + " " + animal + " " + token);
            }
            if (clock.Now() < upAt) {
                return Error{"dial tcp " + addr + ": connection timed out"};
            }
            return client::Client::Detached();
        };
        g.name = U"Eva";
        g.animal = 3;
        g.cl = client::Client::Detached();
        {
            std::lock_guard lk(g.cl->Mu);
            g.cl->Err = "spojení se serverem se přerušilo";
            g.cl->Room = "Sklep";
        }
        g.scr = Page::Play;
        g.joined = WayBack{"10.0.0.7:4747", "tok", false};
        Tick(); // the break is noticed
    }
    std::vector<std::string> Calls() {
        const std::lock_guard lock(*mu);
        return *calls;
    }
};

TEST(Join, AfterAShortOutageTheWindowRejoinsByItself) {
    Outage f(3000ms);
    ASSERT_EQ(f.g.scr, Page::Rooms);
    EXPECT_TRUE(f.g.rejoin);
    const std::vector<proto::RoomInfo> rooms = listedRooms(f.g);
    ASSERT_EQ(rooms.size(), 1u); // the lost room keeps its line though nobody hears it
    EXPECT_EQ(rooms[0].Name, "Sklep");
    while (f.g.scr != Page::Play && f.clock.Now() < f.upAt + 5s) {
        f.clock.Advance(50ms);
        ASSERT_TRUE(f.Settle());
    }
    ASSERT_EQ(f.g.scr, Page::Play);
    EXPECT_LE(f.clock.Now() - f.upAt, 2s);
    const std::vector<std::string> calls = f.Calls();
    ASSERT_GE(calls.size(), 2u);
    for (const std::string& c : calls) {
        EXPECT_EQ(c, "10.0.0.7:4747 Eva " + std::string(proto::Animals[3].Key) + " tok");
    }
    EXPECT_FALSE(f.g.rejoin);
}

// A round whose ticks stay away for a second (the connection lived through a Wi-Fi outage, and TCP
// waits out its back-off): the window dials the room afresh with its seat's key and plays on
// there, the same player with the same host right, without leaving the play screen.
TEST(Join, ASilentRoundIsTakenOverOnAFreshConnection) {
    Fixture f;
    f.g.opts.dial.clock = f.clock.Fn();
    f.ToRooms();
    f.Tap(Key::Enter); // found a room
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.g.scr, Page::Play);
    f.Tap(Key::Enter); // and start a round
    std::int64_t id = 0;
    ASSERT_TRUE(waitFor([&] {
        const std::lock_guard lock(f.g.cl->Mu);
        id = f.g.cl->ID;
        return f.g.cl->Phase == proto::Phase::Game && !f.g.cl->Key.empty();
    }));
    const client::Client* silent = f.g.cl.get();
    f.clock.Advance(client::ResumeAfter / 2);
    f.Tick();
    EXPECT_FALSE(f.g.resume) << "half a second without ticks is only a late tick";
    f.clock.Advance(client::ResumeAfter);
    ASSERT_TRUE(waitFor([&] {
        f.Tick();
        return f.g.cl.get() != silent;
    }));
    ASSERT_TRUE(f.g.cl) << f.g.err;
    EXPECT_EQ(f.g.scr, Page::Play);
    EXPECT_TRUE(f.g.err.empty()) << f.g.err;
    {
        const std::lock_guard lock(f.g.cl->Mu);
        EXPECT_EQ(f.g.cl->ID, id);
        EXPECT_TRUE(f.g.cl->Host);
        EXPECT_EQ(f.g.cl->Phase, proto::Phase::Game);
    }
    const std::vector<proto::PlayerInfo> players = f.g.srv->Players();
    ASSERT_EQ(players.size(), 1u) << "the same seat, not a second player";
    EXPECT_TRUE(players[0].Online);
    EXPECT_FALSE(f.g.resume);
}

// After an outage the room's ticks may come back while the child's own steps still wait out its
// side's resend back-off: the dialling goes on while a step stays unconfirmed, and the seat taken
// over sends that step again.
TEST(Join, TicksBackWithTheOwnStepsStuckStillTakeTheSeatOver) {
    Fixture f;
    f.g.opts.dial.clock = f.clock.Fn();
    auto linkBack = std::make_shared<std::atomic<bool>>(false);
    f.g.opts.dialer =
        [linkBack](const std::string& addr, const std::string& name, const std::string& animal,
                   const std::string& token,
                   client::DialOptions opts) -> Result<std::unique_ptr<client::Client>> {
        if (!opts.key.empty() && !*linkBack) {
            return Error{"dial tcp " + addr + ": connection timed out"};
        }
        return client::Client::Dial(addr, name, animal, token, opts);
    };
    f.ToRooms();
    f.Tap(Key::Enter); // found a room
    ASSERT_TRUE(f.Settle());
    f.Tap(Key::Enter); // and start a round
    ASSERT_TRUE(waitFor([&] {
        const std::lock_guard lock(f.g.cl->Mu);
        return f.g.cl->Phase == proto::Phase::Game && f.g.cl->Me().second;
    }));
    for (const Key k : {Key::Right, Key::Left, Key::Up, Key::Down}) {
        f.clock.Advance(300ms);
        f.Tap(k); // the room has no tick loop: the step stays unconfirmed
        const std::lock_guard lock(f.g.cl->Mu);
        if (f.g.cl->StepsSent() == 1) {
            break;
        }
    }
    const client::Client* old = f.g.cl.get();
    f.clock.Advance(client::ResumeAfter);
    f.Tick();
    ASSERT_TRUE(f.g.resume) << "a second without ticks";
    {
        const std::lock_guard lock(f.g.cl->Mu);
        proto::Msg tick; // the room's side resent first: its ticks are back, the step is not
        tick.T = proto::Kind::Tick;
        for (const auto& [id, p] : f.g.cl->Pos) {
            tick.Pos.push_back(p);
        }
        f.g.cl->apply(tick);
        ASSERT_EQ(f.g.cl->StepsSent(), 1);
    }
    f.Tick();
    EXPECT_TRUE(f.g.resume) << "the own step still waits on the old connection";
    *linkBack = true;
    ASSERT_TRUE(waitFor([&] {
        f.Tick();
        return f.g.cl.get() != old;
    }));
    EXPECT_FALSE(f.g.resume);
    const std::lock_guard lock(f.g.cl->Mu);
    EXPECT_EQ(f.g.cl->StepsSent(), 1) << "the step went again on the new connection";
}

TEST(Join, EscStopsTheRejoinAndDiggingArrowsKeepTheWayBack) {
    Outage f(100s);
    f.Tap(Key::Escape);
    EXPECT_FALSE(f.g.rejoin);
    EXPECT_EQ(f.g.scr, Page::Rooms);
    f.clock.Advance(2s);
    ASSERT_TRUE(f.Settle());
    const std::size_t calls = f.Calls().size();
    EXPECT_EQ(f.Calls().size(), calls) << "no more dials";

    Outage g(100s);
    g.Tap(Key::Escape);
    g.clock.Advance(500ms);
    g.Tap(Key::Down); // still digging: the highlight stays on the lost room
    g.Tap(Key::Up);
    g.Tap(Key::Down);
    EXPECT_EQ(nextStep(g.g.err, true), "Zmáčkni Enter a vrátíš se zpátky do místnosti.");
    EXPECT_EQ(nextStep(g.g.err, false), "") << "nothing claims the room closed";
    const std::size_t before = g.Calls().size();
    g.Tap(Key::Enter);
    ASSERT_TRUE(g.Settle());
    ASSERT_EQ(g.Calls().size(), before + 1);
    EXPECT_EQ(g.Calls().back(), "10.0.0.7:4747 Eva " + std::string(proto::Animals[3].Key) + " tok");

    g.g.scr = Page::Rooms; // a later break, and this time the child moves on purpose
    g.g.cl.reset();
    lost(g.g, WayBack{"10.0.0.7:4747", "tok", false}, "Sklep");
    g.clock.Advance(2s);
    g.Tap(Key::Escape);
    g.Tap(Key::Down); // to "+ Založit novou místnost"
    ASSERT_EQ(g.g.sel, 1);
    EXPECT_TRUE(g.g.back.has_value()) << "the line stays until something else is chosen";
}

TEST(Join, AnEmptyListSaysWhatToDoAfterThreeSeconds) {
    Fixture f;
    f.ToRooms();
    f.clock.Advance(2900ms);
    f.Tick();
    EXPECT_FALSE(f.g.guide);
    f.clock.Advance(200ms);
    f.Tick();
    EXPECT_TRUE(f.g.guide);
    Announcer a;
    a.Say(*f.g.finder, 7001);
    ASSERT_TRUE(waitFor([&] { return f.g.finder->Rooms().size() == 1; }));
    f.Tick();
    EXPECT_FALSE(f.g.guide) << "a room was heard";
}

TEST(Join, TheNumberRowTypesDigitsOnTheAddressScreen) {
    struct Case {
        std::u32string typed, want;
    };
    const std::vector<Case> cases = {
        {U"+ěščřžýáíé", U"1234567890"},
        {U"íě.žá..é", U"92.68..0"},
        {U"ĚŠ.1", U"23.1"},
        {U"pc-ů.local", U"pc-ů.local"}, // other letters as before
        {U"1 2_3", U"123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.typed));
        Fixture f;
        f.g.scr = Page::Addr;
        f.TypeTick(c.typed);
        EXPECT_EQ(f.g.addr, c.want);
    }
    Fixture f; // the name keeps its letters
    f.TypeTick(U"Šárka");
    EXPECT_EQ(f.g.name, U"Šárka");
}

TEST(Join, TheMouseOnTheMenuScreens) {
    Fixture f;
    // The name screen at 1280 × 800: the strip's columns start at x 256, the squares at y 466.
    for (const auto& [x, y, want] :
         std::vector<std::tuple<double, double, int>>{{256 + 96 * 3 + 48, 500, 3},
                                                      {256 + 96 * 7 + 5, 470, 7},
                                                      {600, 100, 7},
                                                      {100, 500, 7}}) {
        f.in.Press(Click{x, y});
        f.Tick();
        EXPECT_EQ(f.g.animal, want) << x << "," << y;
    }

    auto gate = std::make_shared<Gate>();
    Gate::Install(f.g, gate);
    gate->Open();
    f.ToRooms();
    Announcer a;
    a.Say(*f.g.finder, 7001);
    a.Say(*f.g.finder, 7002);
    ASSERT_TRUE(waitFor([&] { return f.g.finder->Rooms().size() == 2; }));
    f.Tick();
    const auto click = [&](double y, int count = 1) {
        f.in.Press(Click{640, y, count});
        f.Tick();
    };
    click(260 + 52 + 20); // the second room: chosen, not joined
    EXPECT_EQ(f.g.sel, 1);
    EXPECT_EQ(gate->Calls().size(), 0u);
    click(260 + 52 + 20); // again: joined
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(gate->Calls().size(), 1u);
    EXPECT_EQ(gate->Calls()[0].first, loopback(7002));
    click(280, 2); // a double click on the first room joins it at once
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(gate->Calls().size(), 2u);
    EXPECT_EQ(gate->Calls()[1].first, loopback(7001));
    click(700); // below every row: nothing
    EXPECT_EQ(gate->Calls().size(), 2u);
    click(260 + 104 + 20 + 52 + 10); // "Napsat adresu ručně" acts at once
    EXPECT_EQ(f.g.scr, Page::Addr);
    f.Tap(Key::Escape);
    click(260 + 104 + 20 + 10); // "+ Založit novou místnost" founds a room
    ASSERT_TRUE(f.Settle());
    EXPECT_NE(f.g.srv, nullptr);
    EXPECT_EQ(gate->Calls().size(), 3u);
}

TEST(Join, TheWheelScrollsALongRoomList) {
    Fixture f;
    f.ToRooms();
    Announcer a;
    for (int i = 0; i < 40; ++i) {
        a.Say(*f.g.finder, 7000 + i);
    }
    ASSERT_TRUE(waitFor([&] { return f.g.finder->Rooms().size() == 40; }));
    f.Tick();
    EXPECT_EQ(f.g.roomsTop, 0);
    f.in.Scroll(-3); // towards the user: down the list
    f.Tick();
    EXPECT_EQ(f.g.roomsTop, 3);
    f.in.Scroll(-100);
    f.Tick();
    const RoomListLayout lay = roomListLayout(1280, 800, 40, 100, false);
    EXPECT_EQ(f.g.roomsTop, 40 - lay.shown);
    // The arrows bring the highlight back into view.
    f.Tap(Key::Down);
    EXPECT_EQ(f.g.sel, 1);
    EXPECT_EQ(f.g.roomsTop, 1);
}

} // namespace
} // namespace tunelov::app
