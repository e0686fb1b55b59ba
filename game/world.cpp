#include "game/world.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tunelov::game {

namespace {

// The smallest and largest number of squares a map has, and the squares per player between.
constexpr double MinSquares = 6000.0;
constexpr double SquaresPerPlayer = 900.0;
constexpr std::int64_t MaxWidth = 240;

constexpr double RockAbove = 0.7;  // rock field strictly above this: rock
constexpr double CaveBelow = 0.07; // cave field strictly below this: a natural cave
constexpr double CrystalBelow = 0.018;
constexpr int SpawnCandidates = 60;
constexpr double NoPointDistance = 1e9;

} // namespace

MapSize SizeFor(std::int64_t players) {
    // In reals, so that an absurd player count cannot overflow the product.
    const double m = std::max(MinSquares, SquaresPerPlayer * static_cast<double>(players));
    const std::int64_t W = std::min(static_cast<std::int64_t>(std::sqrt(2.0 * m)), MaxWidth);
    return MapSize{W, W / 2};
}

double smooth(double t) {
    return t * t * (3 - 2 * t);
}

double lerp(double p, double q, double t) {
    return p + (q - p) * t;
}

// The top 53 bits of one 64-bit draw, scaled: exactly representable, in [0, 1), and the same
// on every standard library (unlike std::uniform_real_distribution).
double World::uniform() {
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Unbiased: draws below 2^64 mod n would favour the small residues, so they are drawn again.
std::int64_t World::intn(std::int64_t n) {
    const auto un = static_cast<std::uint64_t>(n);
    const std::uint64_t threshold = (0 - un) % un;
    for (;;) {
        const std::uint64_t r = rng();
        if (r >= threshold) {
            return static_cast<std::int64_t>(r % un);
        }
    }
}

// Column weights and lattice columns are the same for every row, so they are worked out once per
// octave; that keeps integer division out of the inner loop.
std::vector<double> World::noise(std::int64_t a, std::int64_t b) {
    std::vector<double> out(static_cast<std::size_t>(W * H), 0.0);
    const std::pair<std::int64_t, double> octaves[] = {{a, 0.7}, {b, 0.3}};
    std::vector<std::size_t> gxs(static_cast<std::size_t>(W));
    std::vector<double> sxs(static_cast<std::size_t>(W));
    for (const auto& [c, weight] : octaves) {
        const std::int64_t gw = W / c + 2;
        const std::int64_t gh = H / c + 2;
        std::vector<double> L(static_cast<std::size_t>(gw * gh));
        for (double& v : L) {
            v = uniform();
        }
        const double cd = static_cast<double>(c);
        for (std::int64_t x = 0; x < W; ++x) {
            gxs[static_cast<std::size_t>(x)] = static_cast<std::size_t>(x / c);
            sxs[static_cast<std::size_t>(x)] = smooth(static_cast<double>(x % c) / cd);
        }
        for (std::int64_t y = 0; y < H; ++y) {
            const double sy = smooth(static_cast<double>(y % c) / cd);
            const double* row0 = L.data() + (y / c) * gw; // lattice row gy
            const double* row1 = row0 + gw;               // lattice row gy + 1
            double* o = out.data() + y * W;
            for (std::size_t x = 0; x < static_cast<std::size_t>(W); ++x) {
                const std::size_t gx = gxs[x];
                const double top = lerp(row0[gx], row0[gx + 1], sxs[x]);
                const double bottom = lerp(row1[gx], row1[gx + 1], sxs[x]);
                o[x] += weight * lerp(top, bottom, sy);
            }
        }
    }
    return out;
}

// Negative sizes are taken as 0 so that a bad caller gets an empty map instead of a crash.
World World::New(std::int64_t W, std::int64_t H, std::int64_t seed) {
    World w;
    w.W = std::max<std::int64_t>(W, 0);
    w.H = std::max<std::int64_t>(H, 0);
    w.Cells.assign(static_cast<std::size_t>(w.W * w.H), proto::CellEarth);
    w.rng.seed(static_cast<std::uint64_t>(seed));
    const std::vector<double> rock = w.noise(9, 4);
    const std::vector<double> cave = w.noise(7, 3);
    for (std::int64_t y = 0; y < w.H; ++y) {
        for (std::int64_t x = 0; x < w.W; ++x) {
            const auto i = static_cast<std::size_t>(x + y * w.W);
            if (x == 0 || x == w.W - 1 || y == 0 || y == w.H - 1 || rock[i] > RockAbove) {
                w.Cells[i] = proto::CellRock;
            } else if (cave[i] < CaveBelow) {
                w.Cells[i] = proto::CellTunnel;
            } else if (w.uniform() < CrystalBelow) {
                w.Cells[i] = proto::CellCrystal;
            }
        }
    }
    return w;
}

proto::Cell World::At(std::int64_t x, std::int64_t y) const {
    if (x < 0 || y < 0 || x >= W || y >= H) {
        return proto::CellRock;
    }
    return Cells[static_cast<std::size_t>(x + y * W)];
}

// Callers keep (x, y) inside the grid; a square outside is ignored rather than written past the
// end of the cells.
void World::Set(std::int64_t x, std::int64_t y, proto::Cell value) {
    if (x < 0 || y < 0 || x >= W || y >= H) {
        return;
    }
    Cells[static_cast<std::size_t>(x + y * W)] = value;
}

// Maps are always at least 109 x 54; on a grid narrower or lower than 7 the candidate range is
// clamped to one column or row (so the draws stay the same in number) and the opened block is
// cut to the grid.
Point World::Spawn(std::span<const Point> points) {
    const std::int64_t nx = std::max<std::int64_t>(W - 6, 1);
    const std::int64_t ny = std::max<std::int64_t>(H - 6, 1);
    Point result;
    double best = -1;
    for (int k = 0; k < SpawnCandidates; ++k) {
        const std::int64_t cx = 3 + intn(nx);
        const std::int64_t cy = 3 + intn(ny);
        double d = points.empty() ? NoPointDistance : std::numeric_limits<double>::infinity();
        for (const Point& p : points) {
            const double dx = static_cast<double>(cx) - static_cast<double>(p.x);
            const double dy = static_cast<double>(cy) - static_cast<double>(p.y);
            d = std::min(d, std::sqrt(dx * dx + dy * dy));
        }
        if (d > best) {
            best = d;
            result = Point{cx, cy};
        }
    }
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            Set(result.x + dx, result.y + dy, proto::CellTunnel);
        }
    }
    return result;
}

} // namespace tunelov::game
