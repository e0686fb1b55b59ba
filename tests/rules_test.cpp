// The round's rules that the room applies and the client and the bot foresee.

#include "game/rules.h"

#include <gtest/gtest.h>

namespace tunelov::game {
namespace {

TEST(Rules, WhatAStepDoesAndHowSoonTheNextMayFollow) {
    struct Case {
        proto::Cell cell;
        StepKind kind;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {proto::CellTunnel, StepKind::Walk, WalkDelay},
        {proto::CellEarth, StepKind::Dig, DigDelay},
        {proto::CellCrystal, StepKind::Crystal, DigDelay},
        {proto::CellRock, StepKind::Blocked, WalkDelay},
        // A value no map should hold stops the player, as rock does, on every side alike.
        {7, StepKind::Blocked, WalkDelay},
        {255, StepKind::Blocked, WalkDelay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cell));
        EXPECT_EQ(StepInto(c.cell), c.kind);
        if (c.kind != StepKind::Blocked) {
            EXPECT_EQ(StepDelay(c.kind), c.delay);
        }
    }
    EXPECT_EQ(DigDelay, 2 * WalkDelay);
}

TEST(Rules, PlayersMeetWithinSixSquares) {
    struct Case {
        std::int64_t dx, dy;
        bool meet;
    };
    const Case cases[] = {
        {0, 0, true},    {6, 0, true},  {0, -6, true},
        {-4, 4, true},   {7, 0, false}, {5, 4, false},
        {-5, -4, false}, {1, 6, false}, {-100000000000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        EXPECT_EQ(WithinMeeting(c.dx, c.dy), c.meet);
    }
}

} // namespace
} // namespace tunelov::game
