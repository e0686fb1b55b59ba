#include "proto/base64.h"
#include "proto/msg.h"

#include <simdjson.h>

#include <cstring>
#include <span>
#include <utility>

namespace tunelov::proto {

namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;

int Hex4(const char* p) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

// Whether the escape at s[i] (of n bytes) is a high surrogate paired with a low one after it.
bool PairedSurrogate(const char* s, std::size_t n, std::size_t i, int high) {
    if (high > 0xDBFF || i + 12 > n || s[i + 6] != '\\' || s[i + 7] != 'u') {
        return false;
    }
    const int low = Hex4(s + i + 8);
    return low >= 0xDC00 && low <= 0xDFFF;
}

// simdjson refuses \u escapes of unpaired surrogates, which JSON allows and which other readers
// take as U+FFFD. Both escapes are six bytes long, so they are rewritten in place. Returns
// whether anything changed. Outside strings a valid line has no backslash, so no string
// tracking is needed.
bool ReplaceLoneSurrogates(char* s, std::size_t n) {
    bool changed = false;
    std::size_t i = 0;
    while (i + 1 < n) {
        if (s[i] != '\\') {
            ++i;
            continue;
        }
        const int v = s[i + 1] == 'u' && i + 6 <= n ? Hex4(s + i + 2) : -1;
        if (v < 0xD800 || v > 0xDFFF) {
            i += v < 0 ? 2 : 6;
        } else if (PairedSurrogate(s, n, i, v)) {
            i += 12;
        } else {
            std::memcpy(s + i + 2, "fffd", 4);
            changed = true;
            i += 6;
        }
    }
    return changed;
}

// The calling thread's copy of head and tail joined, followed by the zeroed padding simdjson
// reads past the end of the text; it lives until that thread copies again.
char* Padded(std::string_view head, std::string_view tail) {
    thread_local std::string padded;
    const std::size_t n = head.size() + tail.size();
    if (padded.size() < n + simdjson::SIMDJSON_PADDING) {
        padded.resize(n + simdjson::SIMDJSON_PADDING);
    }
    // An empty view may hold no pointer at all, which memcpy must not be given.
    if (!head.empty()) {
        std::memcpy(padded.data(), head.data(), head.size());
    }
    if (!tail.empty()) {
        std::memcpy(padded.data() + head.size(), tail.data(), tail.size());
    }
    std::memset(padded.data() + n, 0, simdjson::SIMDJSON_PADDING);
    return padded.data();
}

// Parses one line into the calling thread's parser; the element lives until that thread parses
// again. Parses head and tail joined (tail may be empty) as one JSON object.
bool ParseObject(std::string_view head, std::string_view tail, dom::object& obj) {
    thread_local dom::parser parser;
    const std::size_t n = head.size() + tail.size();
    char* text = Padded(head, tail);
    dom::element root;
    auto err = parser.parse(text, n, false).get(root);
    if (err == simdjson::STRING_ERROR && ReplaceLoneSurrogates(text, n)) {
        err = parser.parse(text, n, false).get(root);
    }
    if (err != simdjson::SUCCESS) {
        return false;
    }
    return root.get_object().get(obj) == simdjson::SUCCESS;
}

bool ParseObject(std::string_view text, dom::object& obj) {
    return ParseObject(text, {}, obj);
}

constexpr std::string_view CellsKey = "\"cells\":\"";

// Where the characters of a top-level "cells" string sit in a line, found without parsing it.
struct Slice {
    std::size_t from = 0;
    std::size_t to = 0;
};

// Skips the JSON string that opens at line[i]; returns the index of its closing quote, or npos.
std::size_t StringEnd(std::string_view line, std::size_t i) {
    for (++i; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The map's string that starts after the key at line[i], unless it holds an escape.
std::optional<Slice> CellsAt(std::string_view line, std::size_t i) {
    const std::size_t from = i + CellsKey.size();
    const std::size_t to = line.find('"', from);
    if (to == std::string_view::npos ||
        line.substr(from, to - from).find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    return Slice{from, to};
}

// The map is most of a start line. Parsing it as a JSON string only to decode it again costs
// as much as the rest of the line, so the decoder lifts it out first when the line is written
// the way every writer of the game writes it: the key "cells" of the outer object, no white
// space, a string without escapes. Anything else (white space, escapes, a nested "cells") takes
// the general path. A string starts at an unescaped quote as it does for the real parser, so the
// slice found here is the string the parser would see.
std::optional<Slice> FindCells(std::string_view line) {
    int depth = 0;
    bool atKey = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (depth == 1 && atKey && line.substr(i, CellsKey.size()) == CellsKey) {
                return CellsAt(line, i);
            }
            if ((i = StringEnd(line, i)) == std::string_view::npos) {
                return std::nullopt;
            }
            atKey = false;
            continue;
        }
        depth += (c == '{' || c == '[') ? 1 : (c == '}' || c == ']') ? -1 : 0;
        atKey = depth == 1 && (c == '{' || c == ',');
    }
    return std::nullopt;
}

// Each reader takes a value for a known key: null gives the zero value, a value of another kind
// refuses the whole line. Numbers count only when they are exact signed 64-bit integers:
// simdjson types 1.0 and 1e3 as doubles and 2^63 as unsigned, and get_int64 refuses both.
bool ReadInt(dom::element v, std::int64_t& out) {
    if (v.get_int64().get(out) == simdjson::SUCCESS) {
        return true;
    }
    out = 0;
    return v.is_null();
}

bool ReadCell(dom::element v, Cell& out) {
    std::int64_t n = 0;
    if (!ReadInt(v, n) || n < 0 || n > 255) {
        return false;
    }
    out = static_cast<Cell>(n);
    return true;
}

bool ReadBool(dom::element v, bool& out) {
    switch (v.type()) {
    case Type::NULL_VALUE:
        out = false;
        return true;
    case Type::BOOL:
        out = v.get_bool().value_unsafe();
        return true;
    default:
        return false;
    }
}

bool ReadText(dom::element v, std::string& out) {
    switch (v.type()) {
    case Type::NULL_VALUE:
        out.clear();
        return true;
    case Type::STRING:
        out.assign(v.get_string().value_unsafe());
        return true;
    default:
        return false;
    }
}

// A type or a phase: its text mapped through the one table (proto/kinds.cpp), so no text is kept.
// Null and unknown texts give the enum's first value; a value of another kind refuses the line.
template <class E> bool ReadEnum(dom::element v, E& out, E (*fromText)(std::string_view)) {
    switch (v.type()) {
    case Type::NULL_VALUE:
        out = E{};
        return true;
    case Type::STRING:
        out = fromText(v.get_string().value_unsafe());
        return true;
    default:
        return false;
    }
}

bool ReadCells(dom::element v, std::vector<Cell>& out) {
    switch (v.type()) {
    case Type::NULL_VALUE:
        out.clear();
        return true;
    case Type::STRING:
        return DecodeBase64(v.get_string().value_unsafe(), out);
    default:
        return false;
    }
}

// One known key of a record and how to read its value into the record.
template <class T> struct Field {
    std::string_view key;
    bool (*read)(dom::element, T&);
};

// Reads the fields of obj in order, so a later duplicate overwrites an earlier one.
template <class T> bool ReadFields(dom::object obj, T& rec, std::span<const Field<T>> fields) {
    for (const dom::key_value_pair kv : obj) {
        for (const Field<T>& f : fields) {
            if (f.key == kv.key) {
                if (!f.read(kv.value, rec)) {
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

template <class T> bool ReadRecord(dom::element v, T& rec);

// A list of records: null is the empty list, a null element a zero record; anything else that is
// not an object refuses the line.
template <class T> bool ReadList(dom::element v, std::vector<T>& out) {
    out.clear();
    if (v.type() == Type::NULL_VALUE) {
        return true;
    }
    dom::array arr;
    if (v.get_array().get(arr) != simdjson::SUCCESS) {
        return false;
    }
    out.reserve(arr.size());
    for (const dom::element item : arr) {
        T& rec = out.emplace_back();
        if (item.type() != Type::NULL_VALUE && !ReadRecord(item, rec)) {
            return false;
        }
    }
    return true;
}

constexpr Field<PlayerInfo> PlayerFields[] = {
    {"id", [](dom::element v, PlayerInfo& p) { return ReadInt(v, p.ID); }},
    {"name", [](dom::element v, PlayerInfo& p) { return ReadText(v, p.Name); }},
    {"animal", [](dom::element v, PlayerInfo& p) { return ReadText(v, p.Animal); }},
    {"online", [](dom::element v, PlayerInfo& p) { return ReadBool(v, p.Online); }},
    {"score", [](dom::element v, PlayerInfo& p) { return ReadInt(v, p.Score); }},
    {"group", [](dom::element v, PlayerInfo& p) { return ReadInt(v, p.Group); }},
};

constexpr Field<Change> ChangeFields[] = {
    {"x", [](dom::element v, Change& c) { return ReadInt(v, c.X); }},
    {"y", [](dom::element v, Change& c) { return ReadInt(v, c.Y); }},
    {"c", [](dom::element v, Change& c) { return ReadCell(v, c.C); }},
};

constexpr Field<Meet> MeetFields[] = {
    {"a", [](dom::element v, Meet& m) { return ReadInt(v, m.A); }},
    {"b", [](dom::element v, Meet& m) { return ReadInt(v, m.B); }},
    {"at", [](dom::element v, Meet& m) { return ReadInt(v, m.At); }},
};

bool ReadPosField(char key, dom::element v, Pos& p) {
    switch (key) {
    case 'i':
        return ReadInt(v, p.ID);
    case 'x':
        return ReadInt(v, p.X);
    case 'y':
        return ReadInt(v, p.Y);
    case 'g':
        return ReadInt(v, p.Group);
    case 's':
        return ReadInt(v, p.Score);
    case 'o':
        return ReadBool(v, p.Online);
    case 'q':
        return ReadInt(v, p.Seq);
    default:
        return true;
    }
}

template <class T, std::size_t N>
bool ReadObject(dom::element v, T& rec, const Field<T> (&fields)[N]) {
    dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) {
        return false;
    }
    return ReadFields<T>(obj, rec, fields);
}

template <> bool ReadRecord(dom::element v, PlayerInfo& r) {
    return ReadObject(v, r, PlayerFields);
}

// Pos fills every tick, one per player, so its one-letter keys get a switch instead of a table.
template <> bool ReadRecord(dom::element v, Pos& p) {
    dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) {
        return false;
    }
    for (const dom::key_value_pair kv : obj) {
        if (kv.key.size() == 1 && !ReadPosField(kv.key[0], kv.value, p)) {
            return false;
        }
    }
    return true;
}

template <> bool ReadRecord(dom::element v, Change& r) {
    return ReadObject(v, r, ChangeFields);
}
template <> bool ReadRecord(dom::element v, Meet& r) {
    return ReadObject(v, r, MeetFields);
}

// The most frequent keys of the busiest messages (tick) come first.
constexpr Field<Msg> MsgFields[] = {
    {"t", [](dom::element v, Msg& m) { return ReadEnum(v, m.T, KindFromText); }},
    {"pos", [](dom::element v, Msg& m) { return ReadList(v, m.Pos); }},
    {"ch", [](dom::element v, Msg& m) { return ReadList(v, m.Ch); }},
    {"d", [](dom::element v, Msg& m) { return ReadText(v, m.D); }},
    {"seq", [](dom::element v, Msg& m) { return ReadInt(v, m.Seq); }},
    {"round", [](dom::element v, Msg& m) { return ReadInt(v, m.Round); }},
    {"name", [](dom::element v, Msg& m) { return ReadText(v, m.Name); }},
    {"animal", [](dom::element v, Msg& m) { return ReadText(v, m.Animal); }},
    {"token", [](dom::element v, Msg& m) { return ReadText(v, m.Token); }},
    {"key", [](dom::element v, Msg& m) { return ReadText(v, m.Key); }},
    {"id", [](dom::element v, Msg& m) { return ReadInt(v, m.ID); }},
    {"host", [](dom::element v, Msg& m) { return ReadBool(v, m.Host); }},
    {"room", [](dom::element v, Msg& m) { return ReadText(v, m.Room); }},
    {"phase", [](dom::element v, Msg& m) { return ReadEnum(v, m.Phase, PhaseFromText); }},
    {"players", [](dom::element v, Msg& m) { return ReadList(v, m.Players); }},
    {"w", [](dom::element v, Msg& m) { return ReadInt(v, m.W); }},
    {"h", [](dom::element v, Msg& m) { return ReadInt(v, m.H); }},
    {"cells", [](dom::element v, Msg& m) { return ReadCells(v, m.Cells); }},
    {"text", [](dom::element v, Msg& m) { return ReadText(v, m.Text); }},
    {"elapsed", [](dom::element v, Msg& m) { return ReadInt(v, m.Elapsed); }},
    {"meets", [](dom::element v, Msg& m) { return ReadList(v, m.Meets); }},
    {"watch", [](dom::element v, Msg& m) { return ReadBool(v, m.Watch); }},
    {"limit", [](dom::element v, Msg& m) { return ReadInt(v, m.Limit); }},
    {"locked", [](dom::element v, Msg& m) { return ReadBool(v, m.Locked); }},
    {"paused", [](dom::element v, Msg& m) { return ReadBool(v, m.Paused); }},
    {"why", [](dom::element v, Msg& m) { return ReadText(v, m.Why); }},
    {"gen", [](dom::element v, Msg& m) { return ReadInt(v, m.Gen); }},
    {"addr", [](dom::element v, Msg& m) { return ReadText(v, m.Addr); }},
    {"port", [](dom::element v, Msg& m) { return ReadInt(v, m.Port); }},
};

// "Addr" is deliberately absent: the receiver fills it in, a sender cannot.
constexpr Field<RoomInfo> RoomFields[] = {
    {"name", [](dom::element v, RoomInfo& r) { return ReadText(v, r.Name); }},
    {"port", [](dom::element v, RoomInfo& r) { return ReadInt(v, r.Port); }},
    {"players", [](dom::element v, RoomInfo& r) { return ReadInt(v, r.Players); }},
    {"phase", [](dom::element v, RoomInfo& r) { return ReadEnum(v, r.Phase, PhaseFromText); }},
};

} // namespace

namespace {

// The line parsed with the map's string lifted out: the message when "cells" is the object's only
// map key (the map then decoded straight from the line), else nothing, and the caller parses the
// whole line. refused: the line is no message at all.
std::optional<Msg> DecodeLifted(std::string_view line, const Slice& cells, bool& refused) {
    dom::object obj;
    Msg m;
    refused = !ParseObject(line.substr(0, cells.from), line.substr(cells.to), obj) ||
              !ReadFields<Msg>(obj, m, MsgFields);
    if (refused) {
        return std::nullopt;
    }
    std::size_t keys = 0;
    for (const dom::key_value_pair kv : obj) {
        keys += kv.key == "cells" ? 1 : 0;
    }
    if (keys != 1) {
        return std::nullopt;
    }
    refused = !DecodeBase64(line.substr(cells.from, cells.to - cells.from), m.Cells);
    return refused ? std::nullopt : std::optional<Msg>(std::move(m));
}

} // namespace

std::optional<Msg> Decode(std::string_view line) {
    if (const std::optional<Slice> cells = FindCells(line)) {
        bool refused = false;
        if (std::optional<Msg> m = DecodeLifted(line, *cells, refused); m || refused) {
            return m;
        }
    }
    dom::object obj;
    Msg m;
    if (!ParseObject(line, obj) || !ReadFields<Msg>(obj, m, MsgFields)) {
        return std::nullopt;
    }
    return m;
}

std::optional<RoomInfo> DecodeRoomInfo(std::string_view datagram) {
    dom::object obj;
    RoomInfo r;
    if (!ParseObject(datagram, obj) || !ReadFields<RoomInfo>(obj, r, RoomFields)) {
        return std::nullopt;
    }
    return r;
}

} // namespace tunelov::proto
