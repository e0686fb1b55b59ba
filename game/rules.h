#pragma once

// The rules of a round that the room applies and the players' programs foresee: what a step does
// to the square it enters, how soon the next step may follow, how close two players must come to
// meet, and the radar's word for the distance to the nearest other player. The room is the
// authority; the client's prediction and the bot call the same functions, so that what they
// foresee is what the room will do. Plain constants and pure functions: any thread, no state, no
// errors.

#include "proto/records.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tunelov::game {

// What a step into a square does.
enum class StepKind {
    Blocked, // rock, and any value a map should never hold: the player stays
    Walk,    // a tunnel
    Dig,     // earth becomes a tunnel
    Crystal, // dug like earth, and the player's score grows
};

constexpr StepKind StepInto(proto::Cell c) {
    switch (c) {
    case proto::CellTunnel:
        return StepKind::Walk;
    case proto::CellEarth:
        return StepKind::Dig;
    case proto::CellCrystal:
        return StepKind::Crystal;
    default:
        return StepKind::Blocked;
    }
}

constexpr bool Digs(StepKind k) {
    return k == StepKind::Dig || k == StepKind::Crystal;
}

// The earliest the next step may follow one of this kind: walking is twice as fast as digging.
inline constexpr std::chrono::milliseconds WalkDelay{150};
inline constexpr std::chrono::milliseconds DigDelay{300};

constexpr std::chrono::milliseconds StepDelay(StepKind k) {
    return Digs(k) ? DigDelay : WalkDelay;
}

// Steps the room keeps queued for one player; it drops any step beyond them. A player's program
// therefore takes no step while this many are unconfirmed: one it foresaw and the room dropped
// would pull the animal back when the link returns.
inline constexpr std::size_t MaxQueuedSteps = 16;

// Two players meet when they stand at most this many squares apart (straight-line distance).
inline constexpr double MeetDistance = 6;

// The same test as the distance against MeetDistance, without a square root per pair.
constexpr bool WithinMeeting(std::int64_t dx, std::int64_t dy) {
    const double x = static_cast<double>(dx);
    const double y = static_cast<double>(dy);
    return x <= MeetDistance && -x <= MeetDistance && y <= MeetDistance && -y <= MeetDistance &&
           x * x + y * y <= MeetDistance * MeetDistance;
}

// The radar's reading for a distance in squares: the first band whose upper bound it does not
// pass; past the last band the reading is ColdestWord at level 0, with no arrow.
struct RadarBand {
    double upTo; // inclusive
    std::string_view word;
    int level;  // 1 (cold) .. 5 (hottest)
    bool arrow; // whether the reading points the way
};

inline constexpr std::array<RadarBand, 5> RadarBands = {{
    {10, "HORKO!!!", 5, true},
    {16, "Horko!", 4, true},
    {28, "Teplo", 3, true},
    {45, "Vlažno", 2, false},
    {70, "Zima", 1, false},
}};
inline constexpr std::string_view ColdestWord = "Mráz";

} // namespace tunelov::game
