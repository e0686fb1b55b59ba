// The window program's screen flow, driven tick by tick through ManualInput against real rooms on
// loopback. The finder never probes: rooms are announced to it by hand from a local UDP socket.

#include "tests/dovu_app_fixture.h"
#include "window/app/app.h"
#include "window/app/run.h"
#include "window/assets.h"

#include "base/clock.h"
#include "base/utf8.h"
#include "net/net.h"
#include "proto/msg.h"
#include "server/server.h"
#include "tests/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::app {
namespace {

using namespace apptest;
using namespace std::chrono_literals;

// Each string in ticks is typed in one tick, so a case can check both what a single batch keeps
// and how later batches meet the length limit. The page must stay the same throughout, since
// typing alone never leaves a screen here.
TEST(Game, TypingIntoTheNameAndTheAddress) {
    struct Case {
        Page scr;
        std::vector<std::u32string> ticks;
        std::u32string want;
    };
    // A name keeps letters, digits, spaces and hyphens, up to 16 characters. With 14 already
    // there, the batch "opqrstu" adds only "op" and the rest is dropped. Values that are not valid
    // code points, such as 0x110000 and the lone surrogate 0xD800, vanish without a trace. An
    // address also takes dots and colons but no spaces, and stops at 40: after 39 ones, "23" adds
    // only the "2".
    const std::vector<Case> cases = {
        {Page::Name, {U"Ž", U"í", U"ž", U"ala-2"}, U"Žížala-2"},
        {Page::Name, {U"Eva Nová"}, U"Eva Nová"},
        {Page::Name, {U"a.b_c", U"\t!d\u00A0"}, U"abcd"},
        {Page::Name, {U"٣x"}, U"٣x"}, // any decimal digit, not only ASCII
        {Page::Name, {U"abcdefghijklmnop", U"q"}, U"abcdefghijklmnop"},
        {Page::Name, {U"abcdefghijklmn", U"opqrstu"}, U"abcdefghijklmnop"},
        {Page::Name,
         {std::u32string(1, char32_t{0x110000}), std::u32string(1, char32_t{0xD800})},
         U""},
        {Page::Addr, {U"192.168.1.10:4747"}, U"192.168.1.10:4747"},
        {Page::Addr, {U"pc-7 .local", U"_/"}, U"pc-7.local"},
        {Page::Addr, {std::u32string(39, U'1'), U"23"}, std::u32string(39, U'1') + U"2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.want));
        Fixture f;
        f.g.scr = c.scr;
        for (const std::u32string& t : c.ticks) {
            f.TypeTick(t);
        }
        EXPECT_EQ(c.scr == Page::Name ? f.g.name : f.g.addr, c.want);
        EXPECT_EQ(f.g.scr, c.scr);
    }
}

// A held key acts on its first tick, pauses for twenty, then repeats every third tick. Thirty
// ticks remove five of the sixteen characters, so the name never runs empty and each removal shows
// up as a smaller size.
TEST(Game, HeldBackspaceRemovesOnTicksOneTwentyOneThenEveryThird) {
    Fixture f;
    f.g.name = U"abcdefghijklmnop";
    f.in.Press(Key::Backspace);
    std::vector<int> removedOn;
    for (int tick = 1; tick <= 30; ++tick) {
        const std::size_t before = f.g.name.size();
        f.Tick();
        if (f.g.name.size() < before) {
            removedOn.push_back(tick);
        }
    }
    EXPECT_EQ(removedOn, (std::vector<int>{1, 21, 24, 27, 30}));

    // Backspace on an address that is already empty must do nothing; in particular it must not act
    // as a way back to the room list.
    f.g.scr = Page::Addr;
    f.in.Release(Key::Backspace);
    f.Tap(Key::Backspace);
    EXPECT_TRUE(f.g.addr.empty());
    EXPECT_EQ(f.g.scr, Page::Addr);
}

// The indices run from 0 to 7. Left from 0 gives 7, and two steps right from 6 pass through 7
// before reaching 0, which shows that the last animal can be reached from both sides.
TEST(Game, ArrowsWrapAroundTheAnimals) {
    Fixture f;
    f.Tap(Key::Left);
    EXPECT_EQ(f.g.animal, 7);
    f.Tap(Key::Right);
    EXPECT_EQ(f.g.animal, 0);
    f.g.animal = 6;
    f.Tap(Key::Right);
    f.Tap(Key::Right);
    EXPECT_EQ(f.g.animal, 0);
    // A held arrow moves once, not per tick.
    f.in.Press(Key::Right);
    for (int i = 0; i < 30; ++i) {
        f.Tick();
    }
    EXPECT_EQ(f.g.animal, 1);
}

// A name of nothing but spaces counts as empty, so Enter neither changes the page nor creates a
// finder. The accepted name may still have spaces around it. Entering the list clears the old
// message and puts the row back to 0, whatever it was before.
TEST(Game, EnterNeedsANameThatIsNotBlank) {
    Fixture f;
    f.g.name = U"   ";
    f.Tap(Key::Enter);
    EXPECT_EQ(f.g.scr, Page::Name);
    EXPECT_EQ(f.g.finder, nullptr);

    f.g.name = U" Eva ";
    f.g.sel = 5;
    f.g.err = "stará zpráva";
    f.Tap(Key::Enter);
    EXPECT_EQ(f.g.scr, Page::Rooms);
    EXPECT_EQ(f.g.sel, 0);
    EXPECT_EQ(f.g.err, "");
    ASSERT_NE(f.g.finder, nullptr);

    // The finder is started once and kept.
    client::Finder* first = f.g.finder.get();
    f.Tap(Key::Escape);
    f.Tap(Key::Enter);
    EXPECT_EQ(f.g.finder.get(), first);
}

// The cases cover more than ASCII blanks: no-break space, ideographic space and line separator all
// go, while the space inside a name stays. A text of white space alone becomes empty, and a hyphen
// is not trimmed although names may contain one.
TEST(Game, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trimSpace(U"\u00A0\t Eva Nová\u3000 "), U"Eva Nová");
    EXPECT_EQ(trimSpace(U" \u2028 "), U"");
    EXPECT_EQ(trimSpace(U"-x-"), U"-x-");
}

// Keeps the order given and does not sort, so a test decides which row each room gets. The address
// is what tells the rooms apart when the highlight is followed from one list to the next.
std::vector<proto::RoomInfo> roomsAt(const std::vector<std::string>& addrs) {
    std::vector<proto::RoomInfo> out;
    for (const std::string& a : addrs) {
        out.push_back({"Místnost " + a, 4747, 1, proto::Phase::Lobby, a});
    }
    return out;
}

// The rows are the rooms, then "found a room", then "type an address". With n rooms those two are
// rows n and n + 1, so they move whenever the list changes length. Example: with b and c listed,
// row 2 is "found a room"; once a appears, the same choice is row 3.
TEST(Game, TheHighlightStaysOnWhatWasChosen) {
    struct Case {
        std::string name;
        std::vector<std::string> before;
        int sel;
        bool chosen;
        std::vector<std::string> after;
        int want;
    };
    // The chosen flag matters most when the list was empty. Row 0 is then "found a room", and an
    // untouched highlight goes to the first room heard instead of following that entry down to row
    // 2. Once the player has chosen, the highlight follows the entry itself. When all rooms vanish
    // from under a chosen room, it lands on row 1, the address entry, and not on founding.
    const std::vector<Case> cases = {
        {"a room appears above the chosen one", {"b", "c", "d"}, 1, true, {"a", "b", "c", "d"}, 2},
        {"a room appears below it", {"b", "c"}, 1, true, {"b", "c", "d"}, 1},
        {"the chosen room vanishes: the next takes its row",
         {"a", "b", "c"},
         1,
         true,
         {"a", "c"},
         1},
        {"the chosen last room vanishes: the last room", {"a", "b", "c"}, 2, true, {"a", "b"}, 1},
        {"every room vanishes: type an address", {"a", "b"}, 0, true, {}, 1},
        {"found a room stays chosen when a room appears", {"b", "c"}, 2, true, {"a", "b", "c"}, 3},
        {"found a room stays chosen when a room vanishes", {"a", "b", "c"}, 3, true, {"a", "b"}, 2},
        {"type an address stays the last row", {"a", "b", "c"}, 4, true, {"a"}, 2},
        {"the first room heard takes the untouched highlight", {}, 0, false, {"a", "b"}, 0},
        {"an untouched room highlight stays on its room", {"b"}, 0, false, {"a", "b"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Game g;
        g.sel = c.sel;
        // selectedRow is given only the new list, so what the highlighted row stood for in the old
        // list has to be stored in the game first. That is why sel is set before this call.
        tieSelection(g, roomsAt(c.before));
        g.selChosen = c.chosen;
        EXPECT_EQ(selectedRow(g, roomsAt(c.after)), c.want);
    }
    // A row number set by hand (no list seen yet) is only kept inside the list.
    Game g;
    // Two rooms make four rows, 0 to 3, so 5 is cut down to 3.
    g.sel = 5;
    EXPECT_EQ(selectedRow(g, roomsAt({"a", "b"})), 3);
}

TEST(Game, ArrowsWrapAndTheChosenRoomKeepsItsHighlight) {
    Fixture f;
    f.ToRooms();
    // No rooms: two rows, and the arrows wrap between them.
    f.Tap(Key::Up);
    EXPECT_EQ(f.g.sel, 1);
    f.Tap(Key::Down);
    EXPECT_EQ(f.g.sel, 0);

    Announcer a;
    // Waits without running ticks, so the finder's list can grow while the game has not yet
    // reacted to it. The row numbers below depend on both rooms being there before the next key.
    const auto heard = [&](std::size_t n) {
        return waitFor([&] { return f.g.finder->Rooms().size() == n; });
    };
    a.Say(*f.g.finder, 7002);
    a.Say(*f.g.finder, 7003);
    ASSERT_TRUE(heard(2));
    f.Tap(Key::Up); // from "found a room" (row 2 now) up to the second room
    EXPECT_EQ(f.g.sel, 1);
    a.Say(*f.g.finder, 7001); // sorts above the chosen room
    ASSERT_TRUE(heard(3));
    // The chosen room 7003 was row 1. With 7001 sorted in above it, the next tick has to move the
    // highlight to row 2 with no key pressed.
    f.Tick();
    EXPECT_EQ(f.g.sel, 2);
    EXPECT_EQ(f.g.selAddr, loopback(7003));
    // Three rooms make five rows, so the three taps go from 2 to 1, to 0 and then to 4.
    f.Tap(Key::Up);
    f.Tap(Key::Up);
    f.Tap(Key::Up); // row 0 wraps to the last row
    EXPECT_EQ(f.g.sel, 4);
}

// The highlight starts on "found a room" and no up or down key is pressed, so the announced room
// takes row 0 and Enter joins it. Had Right counted as a choice, Enter would have founded a new
// room and this one would stay empty. The name arrives trimmed, behind the picture of animal 0,
// which also shows that Right did not change the animal.
TEST(Game, EnterOnARoomRowJoinsItsAddress) {
    Fixture f;
    Room room;
    f.ToRooms(U"  Eva Nová ");
    f.Tap(Key::Right); // no effect on the room list
    Announcer a;
    a.Say(*f.g.finder, room.srv->GamePort(), "Pokusná");
    ASSERT_TRUE(waitFor([&] { return f.g.finder->Rooms().size() == 1; }));
    f.Tap(Key::Enter);
    // The dial is not finished in the tick that handles Enter. Ticks must go on until its result
    // is applied, or the page would still be the room list.
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.g.scr, Page::Play);
    ASSERT_NE(f.g.cl, nullptr);
    EXPECT_FALSE(f.g.ask);
    EXPECT_TRUE(waitFor([&] { return room.Online().size() == 1; }));
    EXPECT_EQ(room.Online(), (std::vector<std::string>{"\U0001F41C Eva Nová"}));
}

// Enter clears the message as it moves forward, while Escape carries it back, so an error from the
// address page can still be read on the list. The messages are set by hand, which keeps any
// network out of the test.
TEST(Game, EscapePathsKeepTheMessageAndTheSelection) {
    Fixture f;
    f.ToRooms();
    f.Tap(Key::Down); // row 1: type an address
    f.g.err = "chyba";
    f.Tap(Key::Enter);
    EXPECT_EQ(f.g.scr, Page::Addr);
    EXPECT_EQ(f.g.err, "");

    f.TypeTick(U"10.0.0.1");
    f.g.err = "adresa nejde";
    f.Tap(Key::Escape);
    EXPECT_EQ(f.g.scr, Page::Rooms);
    EXPECT_EQ(f.g.err, "adresa nejde");
    EXPECT_EQ(f.g.sel, 1);

    f.Tap(Key::Escape);
    EXPECT_EQ(f.g.scr, Page::Name);
    EXPECT_EQ(f.g.err, "adresa nejde");

    // Back again: Enter on the name resets the row; the typed address is still there.
    f.Tap(Key::Enter);
    EXPECT_EQ(f.g.sel, 0);
    f.Tap(Key::Down);
    f.Tap(Key::Enter);
    EXPECT_EQ(f.g.scr, Page::Addr);
    EXPECT_EQ(f.g.addr, U"10.0.0.1");
}

TEST(Game, AJoinThatFailsStaysWithTheMessage) {
    // Zero would mean that no port could be found, and the rest of the test would then prove
    // nothing.
    const std::uint16_t closed = tunelov::testing::UnusedPort();
    ASSERT_NE(closed, 0);
    Fixture f;
    f.ToRooms();
    f.Tap(Key::Down);
    f.Tap(Key::Enter);
    // The first Enter opened the address page; this one finds the field empty and must leave no
    // message behind.
    f.Tap(Key::Enter); // an empty address is not dialled
    EXPECT_EQ(f.g.err, "");
    const std::string addr = loopback(closed);
    f.TypeTick(ToU32(addr));
    f.Tap(Key::Enter);
    ASSERT_TRUE(f.Settle());
    EXPECT_EQ(f.g.scr, Page::Addr);
    EXPECT_EQ(f.g.cl, nullptr);
    EXPECT_EQ(f.g.err, "Na adresu " + addr + " se nejde připojit. Je správně? Běží tam server?");
}

// Leaving a room one has founded drops the client but keeps the server and its token. Founding
// again therefore joins the same server, even after a change of name: the room keeps its first
// name and the player becomes host again.
TEST(Game, FoundingTwiceReusesTheServerAndItsToken) {
    Fixture f;
    f.ToRooms(U" Eva ");
    f.Tap(Key::Enter); // row 0 of an empty list: found a room
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.g.scr, Page::Play);
    ASSERT_NE(f.g.srv, nullptr);
    EXPECT_EQ(f.g.srv->Room, "Místnost – Eva");
    const std::string token = f.g.token;
    ASSERT_EQ(token.size(), 16u);
    // Host status reaches the client after the join, so it has to be waited for and read under the
    // client's lock.
    EXPECT_TRUE(waitFor([&] { return f.ClientHost(); }));

    f.Tap(Key::Escape);
    f.Tap(Key::LetterA);
    ASSERT_EQ(f.g.scr, Page::Rooms);
    EXPECT_EQ(f.g.cl, nullptr);

    server::Server* first = f.g.srv.get();
    f.g.name = U"Jiná";
    f.Tap(Key::Enter);
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.g.scr, Page::Play);
    EXPECT_EQ(f.g.srv.get(), first);
    EXPECT_EQ(f.g.token, token);
    EXPECT_EQ(f.g.srv->Room, "Místnost – Eva");
    EXPECT_TRUE(waitFor([&] { return f.ClientHost(); }));
}

// The other room holds the port for the whole test. There is no Settle after Enter because the
// failure to listen is already known within that tick, before anything is dialled.
TEST(Game, FoundingWhileTheGamePortIsTakenKeepsNoServer) {
    Room taken;
    Fixture f;
    f.g.opts.server.gamePort = taken.srv->GamePort();
    f.ToRooms();
    f.Tap(Key::Enter);
    EXPECT_EQ(f.g.scr, Page::Rooms);
    EXPECT_EQ(f.g.srv, nullptr);
    EXPECT_EQ(f.g.cl, nullptr);
    EXPECT_EQ(f.g.err, "Místnost nejde založit – na tomhle počítači už jedna běží?");
}

// Escape opens the question and a second Escape answers no, while A, Y and Enter answer yes.
// LetterA and MoveA are separate keys, and only the letter is an answer; after MoveA the question
// is still open, which is the one case where ask stays true.
TEST(Game, TheLeaveQuestion) {
    struct Case {
        std::string name;
        std::vector<Key> keys;
        Page scr;
    };
    const std::vector<Case> cases = {
        {"Esc N", {Key::Escape, Key::LetterN}, Page::Play},
        {"Esc Esc", {Key::Escape, Key::Escape}, Page::Play},
        {"Esc A", {Key::Escape, Key::LetterA}, Page::Rooms},
        {"Esc Y", {Key::Escape, Key::LetterY}, Page::Rooms},
        {"Esc Enter", {Key::Escape, Key::Enter}, Page::Rooms},
        {"Esc MoveA", {Key::Escape, Key::MoveA}, Page::Play}, // W A S D are not answers
    };
    Room room;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.g.name = U"Eva";
        f.g.err = "stará";
        // Joins within the call, so no Settle is needed, and clears the old message.
        joinNow(f.g, room.Addr(), "");
        ASSERT_EQ(f.g.scr, Page::Play);
        EXPECT_EQ(f.g.err, "");
        f.g.opts.move = [&f](client::Client&, std::string_view d) { f.moves.emplace_back(d); };
        for (Key k : c.keys) {
            f.Tap(k);
        }
        EXPECT_EQ(f.g.scr, c.scr);
        EXPECT_EQ(f.g.ask, c.name == "Esc MoveA");
        EXPECT_TRUE(f.moves.empty()); // nothing moves while asked
        if (c.scr == Page::Rooms) {
            EXPECT_EQ(f.g.cl, nullptr);
            EXPECT_EQ(f.g.err, "");
            EXPECT_NE(f.g.finder, nullptr); // the room was entered without the room list
        }
    }
}

// The loss of the connection must be noticed whether or not the leave question is open. The first
// tick shows that a healthy connection keeps the page; after the room is destroyed, a single tick
// with no key pressed must do the whole exit.
TEST(Game, ABrokenConnectionLeavesWithTheMessage) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        Fixture f;
        // Held by pointer so that the server can be destroyed in the middle of the test while the
        // client is still connected.
        auto room = std::make_unique<Room>();
        f.g.name = U"Eva";
        joinNow(f.g, room->Addr(), "");
        ASSERT_EQ(f.g.scr, Page::Play);
        f.g.ask = asked;
        f.Tick();
        EXPECT_EQ(f.g.scr, Page::Play);
        room.reset();
        ASSERT_TRUE(waitFor([&] { return f.ClientBroken(); }));
        f.Tick();
        EXPECT_EQ(f.g.scr, Page::Rooms);
        EXPECT_EQ(f.g.err, "Spojení se serverem se přerušilo.");
        EXPECT_FALSE(f.g.ask);
        EXPECT_EQ(f.g.cl, nullptr);
    }
}

// Uses a detached client, so host and phase are set directly and Enter is only counted. A host may
// start from the lobby or after a finished round.
TEST(Game, OnlyTheFounderStartsAndNotDuringARound) {
    struct Case {
        bool isHost;
        proto::Phase phase;
        int starts;
    };
    for (const Case& c : std::vector<Case>{{true, proto::Phase::Lobby, 1},
                                           {true, proto::Phase::End, 1},
                                           {true, proto::Phase::Game, 0},
                                           {false, proto::Phase::Lobby, 0},
                                           {false, proto::Phase::End, 0}}) {
        SCOPED_TRACE(std::string(proto::PhaseText(c.phase)) + (c.isHost ? " host" : " guest"));
        Fixture f;
        f.Detached(c.isHost, c.phase);
        f.Tap(Key::Enter);
        EXPECT_EQ(f.starts, c.starts);
        EXPECT_EQ(f.g.scr, Page::Play);
    }
}

TEST(Game, TheFoundersEnterStartsARound) {
    Fixture f;
    f.ToRooms();
    f.Tap(Key::Enter);
    ASSERT_TRUE(f.Settle());
    ASSERT_EQ(f.g.scr, Page::Play);
    // Enter is ignored until the client knows it is the host, so pressing it earlier would lose
    // the key and the phase would never change.
    ASSERT_TRUE(waitFor([&] { return f.ClientHost(); }));
    f.Tap(Key::Enter);
    EXPECT_TRUE(waitFor([&] {
        // The lock is taken anew for each poll and released between polls, so the thread that
        // applies the server's messages can get in to change the phase.
        std::lock_guard lk(f.g.cl->Mu);
        return f.g.cl->Phase == proto::Phase::Game;
    }));
}

// Movement pauses for a shorter time than Backspace: the first repeat comes on tick 15, then every
// third tick. The loop stops at 22, before the next repeat would be due on 24.
TEST(Game, HeldMovementKeysRepeat) {
    Fixture f;
    f.Detached(false, proto::Phase::Game);
    f.in.Press(Key::Right);
    std::vector<int> movedOn;
    for (int tick = 1; tick <= 22; ++tick) {
        const std::size_t before = f.moves.size();
        f.Tick();
        if (f.moves.size() > before) {
            movedOn.push_back(tick);
        }
    }
    EXPECT_EQ(movedOn, (std::vector<int>{1, 15, 18, 21}));

    // Both keys of one direction: two calls a tick; all eight keys: the table's order.
    f.moves.clear();
    f.in.Release(Key::Right);
    f.in.Press(Key::Right);
    f.in.Press(Key::MoveD);
    f.Tick();
    EXPECT_EQ(f.moves, (std::vector<std::string>{"r", "r"}));
    f.moves.clear();
    // The keys are pressed in the reverse of the expected order, so the result can only come from
    // the table and not from the order of pressing.
    for (Key k : {Key::MoveD, Key::Right, Key::MoveA, Key::Left, Key::MoveS, Key::Down, Key::MoveW,
                  Key::Up}) {
        f.in.Press(k);
    }
    f.Tick();
    EXPECT_EQ(f.moves, (std::vector<std::string>{"u", "u", "d", "d", "l", "l", "r", "r"}));
}

// Searching for the first character outside the set also rules out uppercase digits. Sixteen hex
// digits hold 64 bits.
TEST(Game, TokensAreSixteenLowercaseHexDigits) {
    const std::string a = newToken();
    const std::string b = newToken();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

TEST(Game, EnvironmentPresets) {
    Room room;
    {
        SCOPED_TRACE("address without a name");
        Fixture f;
        ApplyPresets(f.g, "", room.Addr());
        EXPECT_EQ(f.g.scr, Page::Name);
        EXPECT_EQ(f.g.cl, nullptr);
        EXPECT_TRUE(f.g.name.empty());
    }
    {
        // The preset has 26 characters, and the limit of 16 applies only to typing. Ten Backspaces
        // bring it to exactly 16, so "x" is still refused. One more leaves 15, and of "xy" only
        // the "x" fits.
        SCOPED_TRACE("a long name is kept whole");
        Fixture f;
        ApplyPresets(f.g, "  Bartoloměj Veliký z Hor ", "");
        EXPECT_EQ(f.g.name, U"  Bartoloměj Veliký z Hor ");
        f.TypeTick(U"x");
        EXPECT_EQ(f.g.name, U"  Bartoloměj Veliký z Hor ");
        for (int i = 0; i < 10; ++i) {
            f.Tap(Key::Backspace);
        }
        f.TypeTick(U"x");
        EXPECT_EQ(f.g.name, U"  Bartoloměj Vel");
        f.Tap(Key::Backspace);
        f.TypeTick(U"xy");
        EXPECT_EQ(f.g.name, U"  Bartoloměj Vex");
    }
    {
        SCOPED_TRACE("both set, the room answers");
        Fixture f;
        ApplyPresets(f.g, "Eva", room.Addr());
        ASSERT_EQ(f.g.scr, Page::Play);
        EXPECT_EQ(f.g.animal, 0);
        EXPECT_TRUE(waitFor([&] { return room.Online().size() == 1; }));
        EXPECT_EQ(room.Online(), (std::vector<std::string>{"\U0001F41C Eva"}));
        f.Tap(Key::Escape);
        f.Tap(Key::Enter);
        EXPECT_EQ(f.g.scr, Page::Rooms);
        EXPECT_NE(f.g.finder, nullptr);
    }
    {
        // A failed join falls back to the name page with the preset name kept, so the player can
        // simply go on from there.
        SCOPED_TRACE("both set, nobody answers");
        Fixture f;
        const std::uint16_t closed = tunelov::testing::UnusedPort();
        ASSERT_NE(closed, 0);
        ApplyPresets(f.g, "Eva", loopback(closed));
        EXPECT_EQ(f.g.scr, Page::Name);
        EXPECT_EQ(f.g.name, U"Eva");
        EXPECT_EQ(f.g.cl, nullptr);
        // The name screen shows no message line, and going on clears it.
        f.Tap(Key::Enter);
        EXPECT_EQ(f.g.err, "");
    }
}

} // namespace
} // namespace tunelov::app

namespace tunelov::app {
namespace {

// The pixel at (x, y) of the renderer's current target.
Color pixelAt(SDL_Renderer* r, int x, int y) {
    // RGBA32 puts the bytes in the order red, green, blue, alpha in memory on any byte order, so
    // they are read one by one and not shifted out of the integer. If the read fails, px stays
    // zero and the expectation reports it.
    std::uint32_t px = 0;
    SDL_Rect at{x, y, 1, 1};
    EXPECT_EQ(SDL_RenderReadPixels(r, &at, SDL_PIXELFORMAT_RGBA32, &px, 4), 0) << SDL_GetError();
    const auto* b = reinterpret_cast<const std::uint8_t*>(&px);
    return Color{b[0], b[1], b[2], b[3]};
}

// Base options for the program tests: no vsync, no probing and an empty list of network
// interfaces. Each test then sets its own loop in place of the real one.
RunOptions quietRun() {
    RunOptions o;
    o.display.vsync = false;
    o.game.finder.prober = false;
    o.game.finder.interfaces = [] { return Result(std::vector<net::Interface>{}); };
    return o;
}

TEST(Program, AnAssetThatDoesNotDecodeEndsWithStatusOne) {
    RunOptions o = quietRun();
    o.assets = [](std::string_view path) -> std::span<const std::byte> {
        // Static because the returned span only points at the bytes and must outlive this call.
        static const std::byte junk[4] = {};
        return path == "img/krystal.png" ? std::span<const std::byte>(junk)
                                         : AssetsFrom(BuiltinAssets())(path);
    };
    bool looped = false;
    o.loop = [&](Display&, LoopHandler&, Game&) {
        looped = true;
        return Ok();
    };
    std::ostringstream errors;
    EXPECT_EQ(RunProgram(std::move(o), errors), 1);
    EXPECT_FALSE(looped);
    const std::string text = errors.str();
    // Needed before the next check: for an empty text both find and size() - 1 give the largest
    // size_t, and the comparison would pass.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(Program, TheLoopsEndDecidesTheStatus) {
    Room room;
    const std::string addr = room.Addr();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        RunOptions o = quietRun();
        o.jmeno = "Eva";
        o.adresa = addr;
        // Both values start out as the opposite of what is expected, so the test also fails if the
        // loop is never called. They are copied out inside the loop, while the game and window
        // exist.
        Page scr = Page::Name;
        bool shown = true;
        o.loop = [&](Display& d, LoopHandler&, Game& g) -> Result<void> {
            scr = g.scr;
            shown = (SDL_GetWindowFlags(d.Window()) & SDL_WINDOW_SHOWN) != 0;
            return fails ? Result<void>(Error{"okno spadlo"}) : Ok();
        };
        std::ostringstream errors;
        EXPECT_EQ(RunProgram(std::move(o), errors), fails ? 1 : 0);
        EXPECT_EQ(errors.str(), fails ? "okno spadlo\n" : "");
        EXPECT_EQ(scr, Page::Play); // joined before the window showed
        EXPECT_FALSE(shown);
    }
}

TEST(Program, DrawFillsTheBackgroundAndLeavesTheClientUnlocked) {
    RunOptions o = quietRun();
    o.loop = [](Display& d, LoopHandler& h, Game& g) -> Result<void> {
        Canvas c = d.Screen();
        // The four screens and a value no screen has: the background is drawn whatever it is.
        for (const Page scr :
             {Page::Name, Page::Rooms, Page::Addr, Page::Play, static_cast<Page>(9)}) {
            SCOPED_TRACE(static_cast<int>(scr));
            g.scr = scr;
            g.cl = scr == Page::Play ? client::Client::Detached() : nullptr;
            // Fills the target with a colour other than the background first, so a Draw that
            // paints nothing cannot pass on leftover pixels. The two opposite corners then show
            // that the fill covers the full width and height.
            SDL_SetRenderDrawColor(c.r, 255, 0, 255, 255);
            SDL_RenderClear(c.r);
            h.Draw(c);
            EXPECT_EQ(pixelAt(c.r, 0, 0), colorBg);
            EXPECT_EQ(pixelAt(c.r, static_cast<int>(c.W) - 1, static_cast<int>(c.H) - 1), colorBg);
            if (g.cl) {
                // Trying the lock turns one that Draw failed to release into a failed expectation;
                // a blocking lock would wait instead.
                std::unique_lock lk(g.cl->Mu, std::try_to_lock);
                EXPECT_TRUE(lk.owns_lock());
            }
        }
        g.cl.reset();
        return Ok();
    };
    std::ostringstream errors;
    EXPECT_EQ(RunProgram(std::move(o), errors), 0);
}

} // namespace
} // namespace tunelov::app
