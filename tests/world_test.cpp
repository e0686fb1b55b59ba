/*
 * Checks world generation and spawning: the map size for a player count, what a fresh map holds,
 * and where Spawn lands and what it opens. Most tests build a World from a fixed seed and look at
 * its squares directly. The spawn tests pair it with a Replay of the same seed, which skips the
 * draws New took and then predicts the candidates of each Spawn. The two stay in step only if the
 * Replay is built before the first Spawn and candidates is called once per Spawn.
 */
#include "game/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace tunelov::game {
namespace {

using proto::Cell;
using proto::CellCrystal;
using proto::CellEarth;
using proto::CellRock;
using proto::CellTunnel;

TEST(World, SizeForTable) {
    struct Case {
        std::int64_t players;
        MapSize size;
    };
    // From 7 to 32 players the expected size is about 900 squares a player, twice as wide as high:
    // for 20, the root of 1800 * 20 is 189.7, so 189 wide and 94 high. Outside that range the size
    // stays at the smallest or largest map, even for negative or huge counts.
    for (const Case& c :
         {Case{-5, {109, 54}}, Case{0, {109, 54}}, Case{6, {109, 54}}, Case{7, {112, 56}},
          Case{8, {120, 60}}, Case{10, {134, 67}}, Case{20, {189, 94}}, Case{31, {236, 118}},
          Case{32, {240, 120}}, Case{100, {240, 120}}, Case{INT64_MAX, {240, 120}}}) {
        SCOPED_TRACE(c.players);
        EXPECT_EQ(SizeFor(c.players), c.size);
    }
}

TEST(World, BorderIsRockAndOnlyKnownValues) {
    for (const std::int64_t seed : {0LL, 1LL, -7LL, 123456789LL}) {
        SCOPED_TRACE(seed);
        const World w = World::New(109, 54, seed);
        ASSERT_EQ(w.Cells.size(), 109u * 54u);
        for (std::int64_t y = 0; y < w.H; ++y) {
            for (std::int64_t x = 0; x < w.W; ++x) {
                const Cell c = w.At(x, y);
                EXPECT_LE(c, CellCrystal);
                if (x == 0 || y == 0 || x == w.W - 1 || y == w.H - 1) {
                    EXPECT_EQ(c, CellRock) << x << "," << y;
                }
            }
        }
    }
}

TEST(World, OutsideReadsAsRock) {
    World w = World::New(109, 54, 5);
    // With the border turned to earth too, a rock reading can only come from the bounds check.
    std::fill(w.Cells.begin(), w.Cells.end(), CellEarth);
    for (const auto& [x, y] : {std::pair{-1, 0}, {0, -1}, {109, 0}, {0, 54}, {-1000, -1000}}) {
        EXPECT_EQ(w.At(x, y), CellRock) << x << "," << y;
    }
    EXPECT_EQ(w.At(108, 53), CellEarth);
}

TEST(World, SameSeedSameMapAndSpawnsOtherSeedOtherMap) {
    World a = World::New(240, 120, 42);
    World b = World::New(240, 120, 42);
    EXPECT_EQ(a.Cells, b.Cells);
    const std::vector<Point> points = {{10, 10}, {200, 100}};
    // Spawn advances the generator and opens squares, so repeated calls also compare the state
    // each call leaves behind.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.Spawn(points), b.Spawn(points));
    }
    EXPECT_EQ(a.Cells, b.Cells);
    EXPECT_NE(World::New(240, 120, 43).Cells, World::New(240, 120, 42).Cells);
}

// Real maps have all four kinds of square in sensible shares: mostly earth, crystals rare.
TEST(World, MapsHaveEarthRockCavesAndCrystals) {
    for (const std::int64_t seed : {1LL, 2LL, 3LL}) {
        SCOPED_TRACE(seed);
        const World w = World::New(240, 120, seed);
        std::array<double, 4> share{};
        for (const Cell c : w.Cells) {
            // The cell value is the index, so the four kinds must be numbered 0 to 3.
            share[c] += 1.0 / static_cast<double>(w.Cells.size());
        }
        EXPECT_GT(share[CellEarth], 0.4);
        EXPECT_GT(share[CellRock], 0.03);
        EXPECT_GT(share[CellTunnel], 0.0);
        EXPECT_GT(share[CellCrystal], 0.002);
        EXPECT_LT(share[CellCrystal], 0.04);
    }
}

// Replays the world's generator from the outside: the draws that New takes are the four
// lattices plus one per square that is neither rock nor cave, so the spawn draws that follow
// can be predicted exactly.
class Replay {
public:
    // w must be fresh from New with this seed: a Spawn before this turns earth into tunnel and
    // makes the count below too small.
    explicit Replay(const World& w, std::int64_t seed) : rng_(static_cast<std::uint64_t>(seed)) {
        std::uint64_t draws = 0;
        // Each number is a lattice spacing. On a 134 x 67 map, spacing 9 takes (14 + 2) * (7 + 2)
        // = 144 draws.
        for (const std::int64_t c : {9, 4, 7, 3}) {
            draws += static_cast<std::uint64_t>((w.W / c + 2) * (w.H / c + 2));
        }
        draws +=
            static_cast<std::uint64_t>(std::count_if(w.Cells.begin(), w.Cells.end(), [](Cell c) {
                return c == CellEarth || c == CellCrystal;
            }));
        rng_.discard(draws);
    }

    // Even draw from 0 to n - 1; n must be positive. (0 - un) % un is 2^64 mod n, and draws below
    // it are repeated: for n = 10, the values 0 to 5. A repeat uses up a further draw, so this
    // must reject exactly as the world does.
    std::int64_t intn(std::int64_t n) {
        const auto un = static_cast<std::uint64_t>(n);
        for (;;) {
            const std::uint64_t r = rng_();
            if (r >= (0 - un) % un) {
                return static_cast<std::int64_t>(r % un);
            }
        }
    }

    // The 60 candidates of one Spawn call on a W x H map.
    std::vector<Point> candidates(std::int64_t W, std::int64_t H) {
        std::vector<Point> out;
        for (int i = 0; i < 60; ++i) {
            // x is drawn before y, and swapping them would break the prediction. A width of 134
            // gives x from 3 to 130.
            const std::int64_t x = 3 + intn(W - 6);
            out.push_back(Point{x, 3 + intn(H - 6)});
        }
        return out;
    }

private:
    std::mt19937_64 rng_;
};

TEST(World, SpawnWithoutPointsTakesTheFirstCandidate) {
    for (const std::int64_t seed : {7LL, -99LL}) {
        SCOPED_TRACE(seed);
        World w = World::New(134, 67, seed);
        Replay replay(w, seed);
        EXPECT_EQ(w.Spawn({}), replay.candidates(w.W, w.H).front());
        // The first call took exactly its 120 draws: the second one is predicted too.
        EXPECT_EQ(w.Spawn({}), replay.candidates(w.W, w.H).front());
    }
}

TEST(World, SpawnWithOnePointTakesTheFarthestEarliestCandidate) {
    const std::int64_t seed = 2024;
    World w = World::New(240, 120, seed);
    Replay replay(w, seed);
    const Point p{120, 60};
    const std::vector<Point> cand = replay.candidates(w.W, w.H);
    Point want = cand.front();
    // Below any distance, so the first candidate is always taken; the strict comparison then keeps
    // the earliest of equals.
    double best = -1;
    for (const Point& c : cand) {
        const double d = std::hypot(static_cast<double>(c.x - p.x), static_cast<double>(c.y - p.y));
        if (d > best) {
            best = d;
            want = c;
        }
    }
    const std::vector<Point> points = {p};
    const Point got = w.Spawn(points);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got.x >= 3 && got.x <= w.W - 4 && got.y >= 3 && got.y <= w.H - 4);
}

// The block opens whatever lay there; nothing around it changes.
TEST(World, SpawnOpensItsBlockOverAnything) {
    for (const Cell fill : {CellRock, CellCrystal, CellEarth}) {
        SCOPED_TRACE(static_cast<int>(fill));
        World w = World::New(109, 54, 11);
        std::fill(w.Cells.begin(), w.Cells.end(), fill);
        const Point s = w.Spawn({});
        std::int64_t opened = 0;
        for (std::int64_t y = 0; y < w.H; ++y) {
            for (std::int64_t x = 0; x < w.W; ++x) {
                const bool inBlock = std::abs(x - s.x) <= 1 && std::abs(y - s.y) <= 1;
                EXPECT_EQ(w.At(x, y), inBlock ? CellTunnel : fill) << x << "," << y;
                opened += inBlock;
            }
        }
        // The loop sees only squares on the map, so nine means the block was not cut off at an
        // edge.
        EXPECT_EQ(opened, 9);
    }
}

// Sizes below what SizeFor gives never crash: negative ones make an empty map, and Spawn on a
// tiny grid keeps its writes inside the grid.
TEST(World, TinyAndNegativeSizesAreSafe) {
    const World empty = World::New(-3, 10, 1);
    EXPECT_EQ(empty.W, 0);
    EXPECT_TRUE(empty.Cells.empty());
    EXPECT_EQ(empty.At(0, 0), CellRock);
    // None of these sizes leaves room for a random choice between the margins, so the corner (3,
    // 3) is expected, even where it lies off the grid, as at size 1.
    for (const std::int64_t size : {0, 1, 4, 6}) {
        SCOPED_TRACE(size);
        World w = World::New(size, size, 3);
        EXPECT_EQ(w.Spawn({}), (Point{3, 3}));
        EXPECT_EQ(w.Cells.size(), static_cast<std::size_t>(size * size));
    }
}

} // namespace
} // namespace tunelov::game
