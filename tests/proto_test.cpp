#include "base/utf8.h"
#include "proto/base64.h"
#include "proto/json_text.h"
#include "proto/lines.h"
#include "proto/msg.h"
#include "proto/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::proto {
namespace {

std::string Encoded(const Msg& m) {
    std::string out;
    EncodeTo(out, m);
    return out;
}

std::string JsonString(std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
}

TEST(Animals, LookupIsExactWithFallback) {
    EXPECT_EQ(AnimalByKey("").Key, "mravenec");
    EXPECT_EQ(AnimalByKey("LISKA").Key, "mravenec");
    EXPECT_EQ(AnimalByKey("liska ").Key, "mravenec");
    EXPECT_EQ(&AnimalByKey("liska"), &Animals[6]);
    EXPECT_EQ(&AnimalByKey("jezek"), &Animals[7]);
}

TEST(Dirs, LettersGiveOffsets) {
    struct Case {
        std::string_view letter;
        int dx, dy;
    };
    for (const Case c : {Case{"u", 0, -1}, Case{"d", 0, 1}, Case{"l", -1, 0}, Case{"r", 1, 0}}) {
        SCOPED_TRACE(c.letter);
        const auto d = DirByLetter(c.letter);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->dx, c.dx);
        EXPECT_EQ(d->dy, c.dy);
    }
    for (std::string_view bad : {"", "U", "ud", "x", "u "}) {
        EXPECT_FALSE(DirByLetter(bad).has_value()) << bad;
    }
}

TEST(Msg, EscapesAwkwardTexts) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain Žížala 🦊", R"("plain Žížala 🦊")"},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
        {"\xff", R"("\ufffd")"},
        {"\x80", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"é\xffé", "\"é\\ufffdé\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(JsonString(c.in), c.want);
        // Whatever the text, the message stays one line and reads back with each invalid byte
        // turned into U+FFFD.
        Msg m;
        m.T = Kind::Msg;
        m.Text = c.in;
        const std::string line = EncodeLine(m);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        const auto back = Decode(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->Text, ToUtf8(ToU32(c.in)));
    }
}

Msg Make(Kind t) {
    Msg m;
    m.T = t;
    return m;
}

// The message of each type as the server and the client build it, with its exact line.
struct EncodeCase {
    std::string name;
    Msg m;
    std::string want;
};

std::vector<EncodeCase> EncodeCases() {
    std::vector<EncodeCase> cases;
    auto add = [&](std::string name, Msg m, std::string want) {
        cases.push_back({std::move(name), std::move(m), std::move(want)});
    };
    Msg tick = Make(Kind::Tick);
    tick.Pos = {Pos{1, 41, 17, 1, 2, true, 5}};
    tick.Ch = {Change{41, 17, CellTunnel}};
    add("tick", tick,
        R"({"t":"tick","pos":[{"i":1,"x":41,"y":17,"g":1,"s":2,"o":true,"q":5}],)"
        R"("ch":[{"x":41,"y":17,"c":1}]})");
    tick.Ch.clear();
    tick.Pos = {Pos{2, 0, 0, 0, 0, false, 0}};
    add("tick without changes", tick,
        R"({"t":"tick","pos":[{"i":2,"x":0,"y":0,"g":0,"s":0,"o":false}]})");
    add("empty tick", Make(Kind::Tick), R"({"t":"tick"})");

    Msg step = Make(Kind::Step);
    step.D = "u";
    add("step seq 0", step, R"({"t":"step","d":"u"})");
    step.Seq = 12;
    add("step", step, R"({"t":"step","d":"u","seq":12})");
    step.Round = 3;
    add("step of round 3", step, R"({"t":"step","d":"u","seq":12,"round":3})");

    Msg hello = Make(Kind::Hello);
    hello.Name = "Ája";
    hello.Animal = "mys";
    hello.Token = "00ff";
    add("hello", hello, R"({"t":"hello","name":"Ája","animal":"mys","token":"00ff"})");
    hello.Key = "9c1e";
    add("hello taking a seat over", hello,
        R"({"t":"hello","name":"Ája","animal":"mys","token":"00ff","key":"9c1e"})");
    add("start request", Make(Kind::Start), R"({"t":"start"})");

    Msg welcome = Make(Kind::Welcome);
    welcome.ID = 3;
    welcome.Room = "Třída 4.B";
    add("welcome", welcome, R"({"t":"welcome","id":3,"room":"Třída 4.B"})");
    welcome.Host = true;
    add("host welcome", welcome, R"({"t":"welcome","id":3,"host":true,"room":"Třída 4.B"})");
    welcome.Key = "9c1e";
    add("welcome with the seat's key", welcome,
        R"({"t":"welcome","key":"9c1e","id":3,"host":true,"room":"Třída 4.B"})");
    welcome.Seq = 7;
    add("welcome to a seat taken over", welcome,
        R"({"t":"welcome","key":"9c1e","seq":7,"id":3,"host":true,"room":"Třída 4.B"})");

    const PlayerInfo eva{2, "Eva", "liska", false, 0, 0};
    const std::string evaJson =
        R"({"id":2,"name":"Eva","animal":"liska","online":false,"score":0,"group":0})";
    Msg lobby = Make(Kind::Lobby);
    lobby.Room = "r";
    lobby.Phase = Phase::Lobby;
    lobby.Players = {eva, PlayerInfo{5, "Jo", "mys", true, 3, 2}};
    add("lobby", lobby,
        R"({"t":"lobby","room":"r","phase":"lobby","players":[)" + evaJson +
            R"(,{"id":5,"name":"Jo","animal":"mys","online":true,"score":3,"group":2}]})");

    Msg end = Make(Kind::End);
    end.Players = {eva};
    add("end within a second", end, R"({"t":"end","players":[)" + evaJson + "]}");
    end.Elapsed = 75;
    add("end", end, R"({"t":"end","players":[)" + evaJson + R"(],"elapsed":75})");

    Msg met = Make(Kind::Met);
    met.Meets = {Meet{4, 2, 0}};
    add("met", met, R"({"t":"met","meets":[{"a":4,"b":2,"at":0}]})");
    Msg text = Make(Kind::Msg);
    text.Text = "Krystal! Máš jich 3.";
    add("msg", text, R"({"t":"msg","text":"Krystal! Máš jich 3."})");

    // The teacher's keys come after "meets", each only when set.
    Msg watcher = Make(Kind::Hello);
    watcher.Name = "Projektor";
    watcher.Watch = true;
    add("observer hello", watcher, R"({"t":"hello","name":"Projektor","watch":true})");
    Msg settings = Make(Kind::Lobby);
    settings.Room = "r";
    settings.Phase = Phase::Game;
    settings.Limit = 300;
    settings.Locked = true;
    settings.Paused = true;
    add("lobby with settings", settings,
        R"({"t":"lobby","room":"r","phase":"game","limit":300,"locked":true,"paused":true})");
    Msg late = Make(Kind::Start);
    late.Phase = Phase::Game;
    late.Elapsed = 42;
    late.Meets = {Meet{1, 2, 7}};
    late.Limit = 600;
    late.Paused = true;
    add("late start, paused", late,
        R"({"t":"start","phase":"game","elapsed":42,"meets":[{"a":1,"b":2,"at":7}],)"
        R"("limit":600,"paused":true})");
    late.Round = 2;
    add("late start of round 2", late,
        R"({"t":"start","round":2,"phase":"game","elapsed":42,"meets":[{"a":1,"b":2,"at":7}],)"
        R"("limit":600,"paused":true})");
    Msg timeUp = Make(Kind::End);
    timeUp.Players = {eva};
    timeUp.Elapsed = 300;
    timeUp.Why = "time";
    add("end by the limit", timeUp,
        R"({"t":"end","players":[)" + evaJson + R"(],"elapsed":300,"why":"time"})");
    Msg kicked = Make(Kind::Kicked);
    kicked.Text = "Učitel tě odebral z místnosti.";
    add("kicked", kicked, R"({"t":"kicked","text":"Učitel tě odebral z místnosti."})");
    Msg banned = Make(Kind::Banned);
    banned.Players = {PlayerInfo{0, "Ema", "", false, 0, 0}};
    add("banned", banned,
        R"({"t":"banned","players":[{"id":0,"name":"Ema","animal":"","online":false,)"
        R"("score":0,"group":0}]})");

    // Handing the room on: the keys come after "why", each only when set.
    Msg ask = Make(Kind::HeirAsk);
    ask.Gen = 1;
    add("heir question", ask, R"({"t":"heir?","gen":1})");
    Msg yes = Make(Kind::Heir);
    yes.Gen = 1;
    yes.Port = 4747;
    add("heir answer", yes, R"({"t":"heir","gen":1,"port":4747})");
    Msg named = Make(Kind::Heir);
    named.ID = 3;
    named.Gen = 2;
    named.Addr = "10.0.0.7:4747";
    add("heir named", named, R"({"t":"heir","id":3,"gen":2,"addr":"10.0.0.7:4747"})");
    Msg heirRoom = Make(Kind::Welcome);
    heirRoom.ID = 4;
    heirRoom.Room = "r";
    heirRoom.Gen = 1;
    add("welcome of an heir's room", heirRoom, R"({"t":"welcome","id":4,"room":"r","gen":1})");
    add("bye", Make(Kind::Bye), R"({"t":"bye"})");

    // Nobody sends an unknown type; written anyway it is an empty "t", which reads back as one.
    Msg extremes = Make(Kind::Unknown);
    extremes.Seq = INT64_MIN;
    extremes.ID = INT64_MAX;
    add("int64 extremes", extremes,
        R"({"t":"","seq":-9223372036854775808,"id":9223372036854775807})");
    return cases;
}

TEST(Msg, EncodesEachTypeExactly) {
    for (const EncodeCase& c : EncodeCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encoded(c.m), c.want);
        EXPECT_EQ(EncodeLine(c.m), c.want + "\n");
        EXPECT_EQ(Decode(c.want), c.m);
    }
}

TEST(Msg, TypesAndPhasesMapToTheirWireTextsBothWays) {
    for (int k = 0; k <= static_cast<int>(Kind::Bye); ++k) {
        const auto kind = static_cast<Kind>(k);
        SCOPED_TRACE(KindText(kind));
        EXPECT_EQ(KindFromText(KindText(kind)), kind);
        EXPECT_EQ(KindText(kind).empty(), kind == Kind::Unknown);
    }
    for (int p = 0; p <= static_cast<int>(Phase::End); ++p) {
        const auto phase = static_cast<Phase>(p);
        EXPECT_EQ(PhaseFromText(PhaseText(phase)), phase);
    }
    EXPECT_EQ(KindText(Kind::HeirAsk), "heir?");
    EXPECT_EQ(PhaseText(Phase::Game), "game");
    // Case, padding and near misses name nothing.
    for (const std::string_view text : {"Tick", " tick", "tick ", "heir??", "heir!", "x"}) {
        EXPECT_EQ(KindFromText(text), Kind::Unknown) << text;
    }
    for (const std::string_view text : {"Game", "lobby ", "games", "pause"}) {
        EXPECT_EQ(PhaseFromText(text), Phase::None) << text;
    }
}

// A type or phase this side does not know decodes as Unknown or None and so does a missing or
// null one, while the rest of the line still reads; written back, it is "t":"" and no phase.
TEST(Msg, UnknownTypesAndPhasesReadAsNone) {
    struct Case {
        std::string line;
        Kind t;
        Phase phase;
        std::string again;
    };
    const Case cases[] = {
        {R"({"t":"hop","id":3})", Kind::Unknown, Phase::None, R"({"t":"","id":3})"},
        {R"({"id":3})", Kind::Unknown, Phase::None, R"({"t":"","id":3})"},
        {R"({"t":null,"id":3})", Kind::Unknown, Phase::None, R"({"t":"","id":3})"},
        {R"({"t":"","id":3})", Kind::Unknown, Phase::None, R"({"t":"","id":3})"},
        {R"({"t":"lobby","phase":"pauza","id":3})", Kind::Lobby, Phase::None,
         R"({"t":"lobby","id":3})"},
        {R"({"t":"lobby","phase":null,"id":3})", Kind::Lobby, Phase::None,
         R"({"t":"lobby","id":3})"},
        {R"({"t":"lobby","phase":"","id":3})", Kind::Lobby, Phase::None, R"({"t":"lobby","id":3})"},
        {R"({"t":"start","phase":"end","id":3})", Kind::Start, Phase::End,
         R"({"t":"start","id":3,"phase":"end"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto m = Decode(c.line);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->T, c.t);
        EXPECT_EQ(m->Phase, c.phase);
        EXPECT_EQ(m->ID, 3);
        EXPECT_EQ(Encoded(*m), c.again);
        EXPECT_EQ(Decode(c.again), m);
    }
    EXPECT_FALSE(Decode(R"({"t":"lobby","phase":1})"));
    EXPECT_FALSE(Decode(R"({"t":"lobby","phase":["game"]})"));
}

TEST(Msg, StartCarriesTheMapAsBase64) {
    Msg m = Make(Kind::Start);
    m.Phase = Phase::Game;
    m.W = 109;
    m.H = 54;
    m.Cells.assign(109 * 54, CellEarth);
    m.Cells[0] = CellRock;
    m.Cells[5885] = CellCrystal;
    m.Pos = {Pos{1, 2, 3, 1, 0, true, 0}};
    m.Meets = {Meet{1, 2, 7}};
    const std::string line = Encoded(m);
    const std::string prefix = R"({"t":"start","phase":"game","w":109,"h":54,"cells":")";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    const std::size_t close = line.find('"', prefix.size());
    EXPECT_EQ(close - prefix.size(), 7848u);
    EXPECT_EQ(line.substr(prefix.size(), 4), "AgAA");
    EXPECT_EQ(line.substr(close - 4, 4), "AAAD");
    EXPECT_EQ(
        line.substr(close),
        R"(","pos":[{"i":1,"x":2,"y":3,"g":1,"s":0,"o":true}],"meets":[{"a":1,"b":2,"at":7}]})");
    EXPECT_EQ(Decode(line), m);
}

// The map is lifted out of a start line before parsing when the line is written as the room
// writes it; every other shape takes the general path, and both must read the same message.
TEST(Msg, MapReadsTheSameWhicheverWayTheLineIsWritten) {
    struct Case {
        std::string_view line;
        std::optional<std::vector<Cell>> cells; // nothing: the line is dropped
        std::string_view name = {};
    };
    const Case cases[] = {
        {R"({"t":"start","cells":"AQID"})", std::vector<Cell>{1, 2, 3}},
        {R"({"t":"start", "cells":"AQID"})", std::vector<Cell>{1, 2, 3}},
        {R"({"t":"start","cells":"AQ\u0049D"})", std::vector<Cell>{1, 2, 3}},
        {R"({"t":"start","cells":"AAAA","cells":"AQID"})", std::vector<Cell>{1, 2, 3}},
        {R"({"t":"start","cells":"AQID","cells":null})", std::vector<Cell>{}},
        {R"({"cells":"AQID","t":"start","w":1.5})", std::nullopt},
        {R"({"t":"start","cells":"AQI!"})", std::nullopt},
        {R"({"t":"start","cells":"AQID",})", std::nullopt},
        {R"({"t":"start","players":[{"cells":"AQID"}]})", std::vector<Cell>{}},
        {R"({"t":"start","name":"\",\"cells\":\"AQID","cells":"AAAA"})", std::vector<Cell>{0, 0, 0},
         "\",\"cells\":\"AQID"},
        {R"({"t":"start","name":"x\\","cells":"AQID"})", std::vector<Cell>{1, 2, 3}, "x\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<Msg> m = Decode(c.line);
        ASSERT_EQ(m.has_value(), c.cells.has_value());
        if (m) {
            EXPECT_EQ(m->Cells, *c.cells);
            EXPECT_EQ(m->Name, c.name);
        }
    }
}

TEST(Msg, RoomInfoHasExactlyFourKeys) {
    const RoomInfo r{"Kája <3", GamePort, 0, Phase::Lobby, "10.0.0.5:4747"};
    const std::string text = EncodeRoomInfo(r);
    EXPECT_EQ(text, R"({"name":"Kája \u003c3","port":4747,"players":0,"phase":"lobby"})");
    EXPECT_EQ(DecodeRoomInfo(text), (RoomInfo{"Kája <3", GamePort, 0, Phase::Lobby, ""}));
    EXPECT_EQ(DecodeRoomInfo(R"({"Addr":"1.2.3.4:1","name":"a","port":1})"),
              (RoomInfo{"a", 1, 0, Phase::None, ""}));
    // A phase this side does not know reads as none, and none is written as an empty phase.
    const auto odd = DecodeRoomInfo(R"({"name":"a","port":1,"players":2,"phase":"pauza"})");
    EXPECT_EQ(odd, (RoomInfo{"a", 1, 2, Phase::None, ""}));
    EXPECT_EQ(EncodeRoomInfo(*odd), R"({"name":"a","port":1,"players":2,"phase":""})");
    EXPECT_FALSE(DecodeRoomInfo(R"({"port":"4747"})"));
    EXPECT_FALSE(DecodeRoomInfo("TUNELOV?"));
}

TEST(Msg, DropsLinesOfTheWrongShape) {
    const std::string_view bad[] = {
        "",
        " ",
        "{",
        R"({"t":"step"} x)",
        R"({"t":"step"}{"t":"step"})",
        "[]",
        R"("step")",
        "null",
        "42",
        R"({"t":"step",})",
        R"({'t':'step'})",
        R"({"t":"step","seq":"3"})",
        R"({"t":"step","seq":1.0})",
        R"({"t":"step","seq":1.5})",
        R"({"t":"step","seq":1e3})",
        R"({"t":"step","seq":1E+2})",
        R"({"t":"step","seq":-0.0})",
        R"({"t":"step","seq":9223372036854775808})",
        R"({"t":"step","seq":18446744073709551615})",
        R"({"t":"step","seq":18446744073709551616})",
        R"({"t":"step","seq":-9223372036854775809})",
        R"({"t":"step","seq":true})",
        R"({"t":"step","seq":[1]})",
        R"({"t":"step","seq":01})",
        R"({"t":"step","seq":+1})",
        R"({"t":7})",
        R"({"t":["tick"]})",
        R"({"t":"welcome","host":1})",
        R"({"t":"welcome","host":"true"})",
        R"({"t":"msg","text":{}})",
        R"({"t":"tick","pos":{}})",
        R"({"t":"tick","pos":[1]})",
        R"({"t":"tick","pos":[[]]})",
        R"({"t":"tick","pos":["x"]})",
        R"({"t":"tick","pos":[{"i":1}],"ch":[{"x":1,"y":1,"c":256}]})",
        R"({"t":"tick","ch":[{"x":1,"y":1,"c":-1}]})",
        R"({"t":"tick","ch":[{"x":1,"y":1,"c":"1"}]})",
        R"({"t":"tick","pos":[{"i":1,"o":"yes"}]})",
        R"({"t":"lobby","players":[{"id":1,"name":5}]})",
        R"({"t":"met","meets":[{"a":1,"b":2,"at":0.5}]})",
        R"({"t":"start","cells":"AAA"})",
        R"({"t":"start","cells":"AA=A"})",
        R"({"t":"start","cells":"AB=="})",
        R"({"t":"start","cells":"A\nAA"})",
        R"({"t":"start","cells":[0,1]})",
        R"({"t":"start","cells":1})",
        "{\"t\":\"msg\",\"text\":\"a\xff\"}",
        "{\"t\":\"msg\",\"text\":\"\xed\xa0\x80\"}",
        "{\"t\":\"msg\",\"text\":\"a\tb\"}",
        R"({"t":"msg","text":"\x"})",
        R"({"t":"msg","text":"\ud800\x"})",
        R"({"t":"msg","text":"\u12"})",
    };
    for (const std::string_view line : bad) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(Decode(line).has_value());
    }
}

TEST(Msg, ReadsWhatValidJsonAllows) {
    struct Case {
        std::string_view line;
        Msg want;
    };
    std::vector<Case> cases;
    Msg step = Make(Kind::Step);
    step.D = "u";
    cases.push_back({R"({"t":"step","d":"u"})", step});
    cases.push_back({R"( {"x":{"t":"no"},"T":"no","d":"u","t":"step","SEQ":3,"seq":null} )", step});
    cases.push_back({R"({"t":"step","d":"u","seq":5,"seq":0})", step});
    cases.push_back({R"({"t":"step","d":"r","d":"u","seq":-0})", step});
    cases.push_back(
        {R"({"t":"step","d":"u","pos":null,"cells":null,"host":null,"text":null})", step});
    Msg text = Make(Kind::Msg);
    text.Text = "é😀\"<\n/";
    cases.push_back({R"({"t":"msg","text":"\u00e9\ud83d\ude00\"\u003c\n\/"})", text});
    cases.push_back({R"({"\u0074":"msg","text":"é😀\"<\n/"})", text});
    // Unpaired surrogate escapes are valid JSON; they read as U+FFFD.
    text.Text = "\uFFFDa\uFFFD\\ud800\uFFFDé\uFFFD😀";
    cases.push_back(
        {R"({"t":"msg","text":"\ud800a\uDC00\\ud800\udbff\u00e9\ud83d\ud83d\ude00"})", text});
    Msg tick = Make(Kind::Tick);
    tick.Pos = {Pos{7, 0, 0, 0, 0, true, 0}, Pos{}};
    tick.Ch = {Change{1, 2, 200}};
    cases.push_back({R"({"t":"tick","pos":[{"i":7,"o":true,"zz":[1,{}],"q":null},null],)"
                     R"("ch":[{"c":9},{"x":1,"y":2,"c":200}],"ch":[{"x":1,"y":2,"c":200}]})",
                     tick});
    Msg start = Make(Kind::Start);
    start.Cells = {0xfb, 0xff};
    start.W = -3;
    cases.push_back({R"({"t":"start","cells":"+/8=","w":-3})", start});
    cases.push_back({R"({})", Msg{}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Decode(c.line), c.want);
    }
}

// Damaged lines never crash the reader, and whatever it accepts survives another round trip.
TEST(Msg, DamagedLinesAreDroppedOrReadConsistently) {
    std::vector<std::string> seeds;
    for (const EncodeCase& c : EncodeCases()) {
        seeds.push_back(c.want);
    }
    seeds.push_back(R"({"t":"msg","text":"\ud83d\ude00\ud800\u00e9","cells":"AAECAw=="})");
    std::mt19937 rng(7);
    const std::string_view alphabet = "{}[]\",:\\u0123456789-.eE+ tfnrx\xc3\xa9\xff\x80";
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const std::size_t at = rng() % line.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 4) {
            case 0:
                line[at] = c;
                break;
            case 1:
                line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            case 2:
                line.erase(at, 1);
                break;
            default:
                line.resize(at);
            }
        }
        const auto m = Decode(line);
        if (m) {
            ++accepted;
            ASSERT_EQ(Decode(Encoded(*m)), m) << line;
        }
    }
    EXPECT_GT(accepted, 100);
}

// Each thread reads with its own parser, so readers on many connections never share one.
TEST(Msg, DecodesOnManyThreadsAtOnce) {
    const std::vector<EncodeCase> cases = EncodeCases();
    std::vector<std::thread> threads;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                for (const EncodeCase& c : cases) {
                    if (Decode(c.want) != c.m) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Base64, EncodesStandardPadded) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0xfb, 0xef, 0xff}, "++//"},
        {{0, 1, 2, 3}, "AAECAw=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "x";
        AppendBase64(out, c.bytes);
        EXPECT_EQ(out, "x" + std::string(c.text));
        std::vector<std::uint8_t> back = {9};
        EXPECT_TRUE(DecodeBase64(c.text, back));
        EXPECT_EQ(back, c.bytes);
    }
    // Every byte value and every tail length survives the trip.
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256 * 3 + 2; ++i) {
        all.push_back(static_cast<std::uint8_t>(i * 7));
        std::string text;
        AppendBase64(text, all);
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(DecodeBase64(text, back));
        ASSERT_EQ(back, all);
    }
}

TEST(Base64, RefusesAnythingNotCanonical) {
    for (const std::string_view text : {"Z", "Zg", "Zg=", "Zm9", "Zg===", "====", "Z===", "=Zm8",
                                        "Zm=8", "Zh==", "Zm9=", "Zm9v====", "Zg==Zm9v", "Zm9v\n",
                                        "Zm 9v", "Zm-_", "Zm9v YmFy", "Zm9\x80"}) {
        SCOPED_TRACE(text);
        std::vector<std::uint8_t> out;
        EXPECT_FALSE(DecodeBase64(text, out));
    }
}

// Long texts are decoded 16 characters at a time where the processor allows: any byte outside the
// alphabet, in any lane of a block or in the tail after the blocks, still refuses the text.
TEST(Base64, RefusesAForeignByteInAnyPosition) {
    std::vector<std::uint8_t> bytes(72);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    std::string text;
    AppendBase64(text, bytes);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
            if (alphabet.find(static_cast<char>(c)) != std::string_view::npos) {
                continue;
            }
            std::string bad = text;
            bad[at] = static_cast<char>(c);
            std::vector<std::uint8_t> out;
            ASSERT_FALSE(DecodeBase64(bad, out)) << "byte " << c << " at " << at;
        }
    }
}

// Feeds text cut at the given points and collects lines, then the end of the stream.
struct Split {
    std::vector<std::string> lines;
    bool ok = true;
};

Split SplitAt(std::string_view text, std::vector<std::size_t> cuts, std::size_t maxLine) {
    LineSplitter s(maxLine);
    Split got;
    std::size_t from = 0;
    cuts.push_back(text.size());
    for (std::size_t cut : cuts) {
        cut = std::min(cut, text.size());
        got.ok = s.Feed(text.substr(from, cut - from), [&](std::string_view line) {
            got.lines.emplace_back(line);
        }) && got.ok;
        from = cut;
    }
    std::string last;
    if (s.Finish(last)) {
        got.lines.push_back(last);
    }
    return got;
}

TEST(LineSplitter, SameLinesWhereverReadsCut) {
    const std::string text = "{\"t\":\"a\"}\r\n\nxy\r\r\n\rz\nlast\r";
    const std::vector<std::string> want = {"{\"t\":\"a\"}", "", "xy\r", "\rz", "last"};
    for (std::size_t a = 0; a <= text.size(); ++a) {
        for (std::size_t b = a; b <= text.size(); ++b) {
            SCOPED_TRACE(testing::Message() << "cuts " << a << " " << b);
            const Split got = SplitAt(text, {a, b}, 100);
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.lines, want);
        }
    }
    const Split bytes = SplitAt(text, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 100);
    EXPECT_EQ(bytes.lines, want);
    EXPECT_EQ(SplitAt("a\n", {}, 100).lines, std::vector<std::string>{"a"});
    EXPECT_TRUE(SplitAt("", {}, 100).lines.empty());
}

TEST(LineSplitter, LimitCountsTheLineWithoutItsNewline) {
    const std::size_t max = 16;
    const std::string exact(max, 'a');
    const std::string over(max + 1, 'b');
    for (std::size_t cut = 0; cut <= max + 1; ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(SplitAt(exact + "\nc\n", {cut}, max).lines,
                  (std::vector<std::string>{exact, "c"}));
        EXPECT_EQ(SplitAt(exact, {cut}, max).lines, std::vector<std::string>{exact});
        EXPECT_EQ(SplitAt(exact.substr(1) + "\r\n", {cut}, max).lines,
                  std::vector<std::string>{exact.substr(1)});

        const Split tooLong = SplitAt("ok\n" + over + "\nnever\n", {cut}, max);
        EXPECT_FALSE(tooLong.ok);
        EXPECT_EQ(tooLong.lines, std::vector<std::string>{"ok"});
        EXPECT_FALSE(SplitAt(over, {cut}, max).ok);
        EXPECT_FALSE(SplitAt(exact + "\r\n", {cut}, max).ok);
    }
}

} // namespace
} // namespace tunelov::proto
