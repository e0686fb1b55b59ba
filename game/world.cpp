#include "game/world.h"

#include <algorithm>
#include <array>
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

namespace {

// One octave: a lattice of uniform values every c squares, blended with smooth weights. The
// lattice column and weight of each map column are the same for every row, so they are worked
// out once; that keeps integer division out of the inner loop.
struct Octave {
    std::int64_t c = 1;
    double weight = 0;
    std::int64_t gw = 0;
    std::vector<double> L; // lattice point (gx, gy) at gx + gy * gw
    std::vector<std::size_t> gx;
    std::vector<double> sx;
};

} // namespace

// Two octaves drawn up front in their fixed order; used only inside New, on its thread.
class World::Noise {
public:
    Noise(World& w, std::int64_t a, std::int64_t b) {
        octaves_[0] = octave(w, a, 0.7);
        octaves_[1] = octave(w, b, 0.3);
    }

    // The field's values for row y, into out (W long).
    void row(std::int64_t y, std::span<double> out) const {
        std::fill(out.begin(), out.end(), 0.0);
        for (const Octave& o : octaves_) {
            const double sy = smooth(static_cast<double>(y % o.c) / static_cast<double>(o.c));
            const double* row0 = o.L.data() + (y / o.c) * o.gw; // lattice row gy
            const double* row1 = row0 + o.gw;                   // lattice row gy + 1
            for (std::size_t x = 0; x < out.size(); ++x) {
                const std::size_t gx = o.gx[x];
                const double top = lerp(row0[gx], row0[gx + 1], o.sx[x]);
                const double bottom = lerp(row1[gx], row1[gx + 1], o.sx[x]);
                out[x] += o.weight * lerp(top, bottom, sy);
            }
        }
    }

private:
    static Octave octave(World& w, std::int64_t c, double weight) {
        Octave o{.c = c, .weight = weight, .gw = w.W / c + 2, .L = {}, .gx = {}, .sx = {}};
        o.L.resize(static_cast<std::size_t>(o.gw * (w.H / c + 2)));
        for (double& v : o.L) {
            v = w.uniform();
        }
        for (std::int64_t x = 0; x < w.W; ++x) {
            o.gx.push_back(static_cast<std::size_t>(x / c));
            o.sx.push_back(smooth(static_cast<double>(x % c) / static_cast<double>(c)));
        }
        return o;
    }

    std::array<Octave, 2> octaves_;
};

World::Noise World::noise(std::int64_t a, std::int64_t b) {
    return Noise(*this, a, b);
}

// The border and high rock noise are rock, low cave noise is tunnel, and the rest is earth with
// a crystal now and then. The crystal's draw comes only for squares that reach it, so the map a
// seed makes stays the same.
void World::fillRow(std::int64_t y, const std::vector<double>& rockRow,
                    const std::vector<double>& caveRow) {
    for (std::int64_t x = 0; x < W; ++x) {
        const auto i = static_cast<std::size_t>(x);
        proto::Cell& cell = Cells[static_cast<std::size_t>(x + y * W)];
        if (x == 0 || x == W - 1 || y == 0 || y == H - 1 || rockRow[i] > RockAbove) {
            cell = proto::CellRock;
        } else if (caveRow[i] < CaveBelow) {
            cell = proto::CellTunnel;
        } else if (uniform() < CrystalBelow) {
            cell = proto::CellCrystal;
        }
    }
}

// Negative sizes are taken as 0 so that a bad caller gets an empty map instead of a crash.
World World::New(std::int64_t W, std::int64_t H, std::int64_t seed) {
    World w;
    w.W = std::max<std::int64_t>(W, 0);
    w.H = std::max<std::int64_t>(H, 0);
    w.Cells.assign(static_cast<std::size_t>(w.W * w.H), proto::CellEarth);
    w.rng.seed(static_cast<std::uint64_t>(seed));
    const Noise rock = w.noise(9, 4);
    const Noise cave = w.noise(7, 3);
    std::vector<double> rockRow(static_cast<std::size_t>(w.W));
    std::vector<double> caveRow(static_cast<std::size_t>(w.W));
    for (std::int64_t y = 0; y < w.H; ++y) {
        rock.row(y, rockRow);
        cave.row(y, caveRow);
        w.fillRow(y, rockRow, caveRow);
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

namespace {

// How far (cx, cy) is from the nearest of the points; NoPointDistance when there are none.
double nearest(std::int64_t cx, std::int64_t cy, std::span<const Point> points) {
    double d = points.empty() ? NoPointDistance : std::numeric_limits<double>::infinity();
    for (const Point& p : points) {
        const double dx = static_cast<double>(cx) - static_cast<double>(p.x);
        const double dy = static_cast<double>(cy) - static_cast<double>(p.y);
        d = std::min(d, std::sqrt(dx * dx + dy * dy));
    }
    return d;
}

} // namespace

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
        if (const double d = nearest(cx, cy, points); d > best) {
            best = d;
            result = Point{cx, cy};
        }
    }
    // The spawn square and the eight around it are opened.
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            Set(result.x + dx, result.y + dy, proto::CellTunnel);
        }
    }
    return result;
}

} // namespace tunelov::game
