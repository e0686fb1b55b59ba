#include "proto/base64.h"
#include "proto/json_text.h"
#include "proto/msg.h"

#include <charconv>

namespace tunelov::proto {

namespace {

// Writes one message into the caller's string on the caller's thread; it holds no state of its
// own and needs no lock. Every key literal carries its leading comma or brace, so a field is two
// appends and nothing is allocated per field.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void Raw(std::string_view s) { out_.append(s); }
    void Int(std::int64_t v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void Bool(bool v) { out_.append(v ? "true" : "false"); }
    void Text(std::string_view s) { AppendJsonString(out_, s); }

    void Int(std::string_view key, std::int64_t v) {
        Raw(key);
        Int(v);
    }
    void Bool(std::string_view key, bool v) {
        Raw(key);
        Bool(v);
    }
    void Text(std::string_view key, std::string_view s) {
        Raw(key);
        Text(s);
    }

    void IntIf(std::string_view key, std::int64_t v) {
        if (v != 0) {
            Int(key, v);
        }
    }
    void TrueIf(std::string_view key, bool v) {
        if (v) {
            Bool(key, true);
        }
    }
    void TextIf(std::string_view key, std::string_view s) {
        if (!s.empty()) {
            Text(key, s);
        }
    }

    // Writes a list of records with one writer function, or nothing when the list is empty.
    template <class T, class F> void ListIf(std::string_view key, const std::vector<T>& list, F f) {
        if (list.empty()) {
            return;
        }
        Raw(key);
        out_ += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i != 0) {
                out_ += ',';
            }
            f(*this, list[i]);
        }
        out_ += ']';
    }

    void Cells(const std::vector<Cell>& cells) {
        if (cells.empty()) {
            return;
        }
        Raw(",\"cells\":\"");
        AppendBase64(out_, cells);
        out_ += '"';
    }

private:
    std::string& out_;
};

void WritePlayer(Writer& w, const PlayerInfo& p) {
    w.Int("{\"id\":", p.ID);
    w.Text(",\"name\":", p.Name);
    w.Text(",\"animal\":", p.Animal);
    w.Bool(",\"online\":", p.Online);
    w.Int(",\"score\":", p.Score);
    w.Int(",\"group\":", p.Group);
    w.Raw("}");
}

void WritePos(Writer& w, const Pos& p) {
    w.Int("{\"i\":", p.ID);
    w.Int(",\"x\":", p.X);
    w.Int(",\"y\":", p.Y);
    w.Int(",\"g\":", p.Group);
    w.Int(",\"s\":", p.Score);
    w.Bool(",\"o\":", p.Online);
    w.IntIf(",\"q\":", p.Seq);
    w.Raw("}");
}

void WriteChange(Writer& w, const Change& c) {
    w.Int("{\"x\":", c.X);
    w.Int(",\"y\":", c.Y);
    w.Int(",\"c\":", c.C);
    w.Raw("}");
}

void WriteMeet(Writer& w, const Meet& m) {
    w.Int("{\"a\":", m.A);
    w.Int(",\"b\":", m.B);
    w.Int(",\"at\":", m.At);
    w.Raw("}");
}

// A generous guess of the encoded size, so the output grows at most once or twice.
std::size_t SizeHint(const Msg& m) {
    std::size_t n = 64 + m.Name.size() + m.Animal.size() + m.Token.size() + m.Key.size() +
                    m.D.size() + m.Room.size() + m.Text.size() + m.Why.size() + m.Addr.size();
    for (const PlayerInfo& p : m.Players) {
        n += 100 + p.Name.size() + p.Animal.size();
    }
    n += (m.Cells.size() + 2) / 3 * 4 + 12;
    n += m.Pos.size() * 72 + m.Ch.size() * 40 + m.Meets.size() * 40;
    return n;
}

} // namespace

namespace {

// Who speaks and what they ask: the hello, a step and the welcome.
void WriteIdentity(Writer& w, const Msg& m) {
    w.TextIf(",\"name\":", m.Name);
    w.TextIf(",\"animal\":", m.Animal);
    w.TextIf(",\"token\":", m.Token);
    w.TextIf(",\"key\":", m.Key);
    w.TextIf(",\"d\":", m.D);
    w.IntIf(",\"seq\":", m.Seq);
    w.IntIf(",\"round\":", m.Round);
    w.IntIf(",\"id\":", m.ID);
    w.TrueIf(",\"host\":", m.Host);
}

// The room, its players and its map: the lobby, a round's start and its ticks.
void WriteRoom(Writer& w, const Msg& m) {
    w.TextIf(",\"room\":", m.Room);
    w.TextIf(",\"phase\":", PhaseText(m.Phase));
    w.ListIf(",\"players\":", m.Players, WritePlayer);
    w.IntIf(",\"w\":", m.W);
    w.IntIf(",\"h\":", m.H);
    w.Cells(m.Cells);
    w.ListIf(",\"pos\":", m.Pos, WritePos);
    w.ListIf(",\"ch\":", m.Ch, WriteChange);
}

// What a round tells and what the teacher and a hand-over add.
void WriteRound(Writer& w, const Msg& m) {
    w.TextIf(",\"text\":", m.Text);
    w.IntIf(",\"elapsed\":", m.Elapsed);
    w.ListIf(",\"meets\":", m.Meets, WriteMeet);
    w.TrueIf(",\"watch\":", m.Watch);
    w.IntIf(",\"limit\":", m.Limit);
    w.TrueIf(",\"locked\":", m.Locked);
    w.TrueIf(",\"paused\":", m.Paused);
    w.TextIf(",\"why\":", m.Why);
    w.IntIf(",\"gen\":", m.Gen);
    w.TextIf(",\"addr\":", m.Addr);
    w.IntIf(",\"port\":", m.Port);
}

} // namespace

// The fields in the wire's fixed order, each left out when empty.
void EncodeTo(std::string& out, const Msg& m) {
    out.reserve(out.size() + SizeHint(m));
    Writer w(out);
    w.Text("{\"t\":", KindText(m.T));
    WriteIdentity(w, m);
    WriteRoom(w, m);
    WriteRound(w, m);
    w.Raw("}");
}

std::string EncodeLine(const Msg& m) {
    std::string out;
    EncodeTo(out, m);
    out += '\n';
    return out;
}

std::string EncodeRoomInfo(const RoomInfo& r) {
    std::string out;
    out.reserve(64 + r.Name.size());
    Writer w(out);
    w.Text("{\"name\":", r.Name);
    w.Int(",\"port\":", r.Port);
    w.Int(",\"players\":", r.Players);
    w.Text(",\"phase\":", PhaseText(r.Phase));
    w.Raw("}");
    return out;
}

} // namespace tunelov::proto
