#pragma once

// The records, cells and fixed tables that the server, the client and the window agree on.
// Every integer on the wire is signed 64-bit; the JSON keys of each record are given beside it.
// Plain values and constant tables, any thread. Nothing here bounds a list or checks a value:
// the decoder refuses malformed lines and each receiver bounds what it keeps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunelov::proto {

// One map square. Squares outside the map read as CellRock. Readers keep unknown values as they
// come.
using Cell = std::uint8_t;
inline constexpr Cell CellEarth = 0;
inline constexpr Cell CellTunnel = 1;
inline constexpr Cell CellRock = 2;
inline constexpr Cell CellCrystal = 3;

inline constexpr int GamePort = 4747;  // TCP: the game stream
inline constexpr int ProbePort = 4748; // UDP: discovery
inline constexpr std::string_view ProbeMagic = "TUNELOV?";

// One square changed during a tick: {"x","y","c"}.
struct Change {
    std::int64_t X = 0;
    std::int64_t Y = 0;
    Cell C = 0;
    bool operator==(const Change&) const = default;
};

// One first meeting of two players in a round: {"a","b","at"}; At in whole seconds.
struct Meet {
    std::int64_t A = 0;
    std::int64_t B = 0;
    std::int64_t At = 0;
    bool operator==(const Meet&) const = default;
};

// The phase a room is in, carried by lobby and start messages and the discovery reply as
// "lobby", "game" or "end". None stands for a phase left out and for any text this side does not
// know; it reads as no phase at all, and writing it leaves the key out (an empty text in the
// discovery reply, which always has its four keys).
enum class Phase : std::uint8_t { None, Lobby, Game, End };

// The wire text of p: "lobby", "game", "end", or empty for None. For log lines too.
std::string_view PhaseText(Phase p);
// The phase a wire text names; None for anything else, the empty text included.
Phase PhaseFromText(std::string_view text);

// A room's answer to a discovery probe: exactly {"name","port","players","phase"}.
// Addr is filled in by the receiver and never travels.
struct RoomInfo {
    std::string Name;
    std::int64_t Port = 0;
    std::int64_t Players = 0;
    ::tunelov::proto::Phase Phase = ::tunelov::proto::Phase::None;
    std::string Addr;
    bool operator==(const RoomInfo&) const = default;
};

// One roster entry: {"id","name","animal","online","score","group"}, all six always written.
struct PlayerInfo {
    std::int64_t ID = 0;
    std::string Name;
    std::string Animal;
    bool Online = false;
    std::int64_t Score = 0;
    std::int64_t Group = 0;
    bool operator==(const PlayerInfo&) const = default;
};

// One player's state in start and tick messages: {"i","x","y","g","s","o","q"}; "q" only when
// not 0.
struct Pos {
    std::int64_t ID = 0;
    std::int64_t X = 0;
    std::int64_t Y = 0;
    std::int64_t Group = 0;
    std::int64_t Score = 0;
    bool Online = false;
    std::int64_t Seq = 0;
    bool operator==(const Pos&) const = default;
};

struct Animal {
    std::string_view Key;   // travels in "animal" and names the picture
    std::string_view Name;  // Czech display name
    std::string_view Emoji; // one emoji character, for log lines and status
    std::string_view Short; // two-letter abbreviation
};

inline constexpr std::array<Animal, 8> Animals = {{
    {"mravenec", "Mravenec", "\U0001F41C", "Mr"},
    {"zizala", "Žížala", "\U0001FAB1", "Žž"},
    {"jezevec", "Jezevec", "\U0001F9A1", "Jz"},
    {"mys", "Myš", "\U0001F42D", "My"},
    {"kralik", "Králík", "\U0001F430", "Kr"},
    {"krecek", "Křeček", "\U0001F439", "Kř"},
    {"liska", "Liška", "\U0001F98A", "Li"},
    {"jezek", "Ježek", "\U0001F994", "Jž"},
}};

// The first row whose Key equals key byte for byte; row 0 when none does.
const Animal& AnimalByKey(std::string_view key);

// A step direction as a square offset; y grows downward.
struct Dir {
    int dx = 0;
    int dy = 0;
};

// The direction of "u", "d", "l" or "r"; nothing for any other text.
std::optional<Dir> DirByLetter(std::string_view letter);

} // namespace tunelov::proto
