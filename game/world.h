#pragma once

// The map of one round: a grid of cells generated from a seed with two fields of two-octave value
// noise, and the choice of spawn squares far from the players already placed. Owned by the server
// and touched only under the server's lock; it has no lock of its own. Nothing fails: a negative
// size makes an empty map, and reads and writes outside the grid see rock and change nothing. The
// map holds W × H cells, which the server bounds.

#include "proto/records.h"

#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace tunelov::game {

struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Point&) const = default;
};

struct MapSize {
    std::int64_t W = 0;
    std::int64_t H = 0;
    bool operator==(const MapSize&) const = default;
};

// About 900 squares per player, at least 109 x 54, at most 240 x 120.
MapSize SizeFor(std::int64_t players);

double smooth(double t);
double lerp(double p, double q, double t);

class World {
public:
    // A freshly generated map; the same size and seed always give the same map. Negative sizes
    // count as 0.
    static World New(std::int64_t W, std::int64_t H, std::int64_t seed);

    // CellRock outside the grid.
    proto::Cell At(std::int64_t x, std::int64_t y) const;
    // (x, y) must lie inside the grid; a square outside it is ignored.
    void Set(std::int64_t x, std::int64_t y, proto::Cell value);
    // The best of 60 candidates by distance to the nearest point; opens the 3x3 block around it.
    // Always takes 120 integer draws. Meant for SizeFor maps: on a grid narrower or lower than 7
    // the candidates are pinned to column or row 3 and the block is cut to the grid.
    Point Spawn(std::span<const Point> points);

    std::int64_t W = 0;
    std::int64_t H = 0;
    std::vector<proto::Cell> Cells;

private:
    double uniform();                  // [0, 1)
    std::int64_t intn(std::int64_t n); // [0, n)
    // Row y of a new map from the two noise fields' values across it.
    void fillRow(std::int64_t y, const std::vector<double>& rockRow,
                 const std::vector<double>& caveRow);
    // A field of W x H reals in [0, 1): value noise of cell size a (weight 0.7) and b (0.3). Its
    // lattices are drawn when it is made; its values are worked out one row at a time, so that
    // generation never holds whole fields (which costs more in fresh memory than in arithmetic).
    class Noise;
    Noise noise(std::int64_t a, std::int64_t b);

    std::mt19937_64 rng;
};

} // namespace tunelov::game
