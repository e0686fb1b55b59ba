#include "base/utf8.h"
#include "proto/base64.h"
#include "proto/json_text.h"
#include "proto/lines.h"
#include "proto/msg.h"
#include "proto/records.h"

#include <gtest/gtest.h>

#include <string>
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
        m.T = "msg";
        m.Text = c.in;
        const std::string line = EncodeLine(m);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        const auto back = Decode(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->Text, ToUtf8(ToU32(c.in)));
    }
}

Msg Make(std::string t) {
    Msg m;
    m.T = std::move(t);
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
    Msg tick = Make("tick");
    tick.Pos = {Pos{1, 41, 17, 1, 2, true, 5}};
    tick.Ch = {Change{41, 17, CellTunnel}};
    add("tick", tick,
        R"({"t":"tick","pos":[{"i":1,"x":41,"y":17,"g":1,"s":2,"o":true,"q":5}],)"
        R"("ch":[{"x":41,"y":17,"c":1}]})");
    tick.Ch.clear();
    tick.Pos = {Pos{2, 0, 0, 0, 0, false, 0}};
    add("tick without changes", tick,
        R"({"t":"tick","pos":[{"i":2,"x":0,"y":0,"g":0,"s":0,"o":false}]})");
    add("empty tick", Make("tick"), R"({"t":"tick"})");

    Msg step = Make("step");
    step.D = "u";
    add("step seq 0", step, R"({"t":"step","d":"u"})");
    step.Seq = 12;
    add("step", step, R"({"t":"step","d":"u","seq":12})");

    Msg hello = Make("hello");
    hello.Name = "Ája";
    hello.Animal = "mys";
    hello.Token = "00ff";
    add("hello", hello, R"({"t":"hello","name":"Ája","animal":"mys","token":"00ff"})");
    add("start request", Make("start"), R"({"t":"start"})");

    Msg welcome = Make("welcome");
    welcome.ID = 3;
    welcome.Room = "Třída 4.B";
    add("welcome", welcome, R"({"t":"welcome","id":3,"room":"Třída 4.B"})");
    welcome.Host = true;
    add("host welcome", welcome, R"({"t":"welcome","id":3,"host":true,"room":"Třída 4.B"})");

    const PlayerInfo eva{2, "Eva", "liska", false, 0, 0};
    const std::string evaJson =
        R"({"id":2,"name":"Eva","animal":"liska","online":false,"score":0,"group":0})";
    Msg lobby = Make("lobby");
    lobby.Room = "r";
    lobby.Phase = "lobby";
    lobby.Players = {eva, PlayerInfo{5, "Jo", "mys", true, 3, 2}};
    add("lobby", lobby,
        R"({"t":"lobby","room":"r","phase":"lobby","players":[)" + evaJson +
            R"(,{"id":5,"name":"Jo","animal":"mys","online":true,"score":3,"group":2}]})");

    Msg end = Make("end");
    end.Players = {eva};
    add("end within a second", end, R"({"t":"end","players":[)" + evaJson + "]}");
    end.Elapsed = 75;
    add("end", end, R"({"t":"end","players":[)" + evaJson + R"(],"elapsed":75})");

    Msg met = Make("met");
    met.Meets = {Meet{4, 2, 0}};
    add("met", met, R"({"t":"met","meets":[{"a":4,"b":2,"at":0}]})");
    Msg text = Make("msg");
    text.Text = "Krystal! Máš jich 3.";
    add("msg", text, R"({"t":"msg","text":"Krystal! Máš jich 3."})");

    Msg extremes = Make("x");
    extremes.Seq = INT64_MIN;
    extremes.ID = INT64_MAX;
    add("int64 extremes", extremes,
        R"({"t":"x","seq":-9223372036854775808,"id":9223372036854775807})");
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

TEST(Msg, StartCarriesTheMapAsBase64) {
    Msg m = Make("start");
    m.Phase = "game";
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

TEST(Msg, RoomInfoHasExactlyFourKeys) {
    const RoomInfo r{"Kája <3", GamePort, 0, "lobby", "10.0.0.5:4747"};
    const std::string text = EncodeRoomInfo(r);
    EXPECT_EQ(text, R"({"name":"Kája \u003c3","port":4747,"players":0,"phase":"lobby"})");
    EXPECT_EQ(DecodeRoomInfo(text), (RoomInfo{"Kája <3", GamePort, 0, "lobby", ""}));
    EXPECT_EQ(DecodeRoomInfo(R"({"Addr":"1.2.3.4:1","name":"a","port":1})"),
              (RoomInfo{"a", 1, 0, "", ""}));
    EXPECT_FALSE(DecodeRoomInfo(R"({"port":"4747"})"));
    EXPECT_FALSE(DecodeRoomInfo("TUNELOV?"));
}

} // namespace
} // namespace tunelov::proto
