// What the player may see of the others, the radar, the group count, the score table and the
// meeting banners. Computed afresh from the mirror on every call, with Mu held by the caller.

#include "client/client.h"
#include "client/client_impl.h"
#include "game/rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tunelov::client {

namespace {

constexpr double SeeAlways = 4;
constexpr double SenseOnline = 12;
constexpr std::chrono::seconds FlashLife{3};

constexpr std::array<const char*, 8> ArrowGlyphs = {"→", "↘", "↓", "↙", "←", "↖", "↑", "↗"};

// Euclidean distance in reals; the differences are taken in reals too, so absurd positions
// from the network cannot overflow.
double distance(const proto::Pos& a, const proto::Pos& b) {
    const double dx = static_cast<double>(a.X) - static_cast<double>(b.X);
    const double dy = static_cast<double>(a.Y) - static_cast<double>(b.Y);
    return std::sqrt(dx * dx + dy * dy);
}

// The nearest online player of another group than own, and how far it is; none when there is
// no such player.
std::pair<const proto::Pos*, double> nearestOther(const std::map<std::int64_t, proto::Pos>& pos,
                                                  const proto::Pos& own) {
    const proto::Pos* best = nullptr;
    double bestD = 0;
    for (const auto& [id, p] : pos) {
        if (p.Group == own.Group || !p.Online) {
            continue;
        }
        const double d = distance(p, own);
        if (best == nullptr || d < bestD) {
            best = &p;
            bestD = d;
        }
    }
    return {best, bestD};
}

} // namespace

std::string Arrow(std::int64_t dx, std::int64_t dy) {
    const double a = std::atan2(static_cast<double>(dy), static_cast<double>(dx));
    const double k = a / (std::numbers::pi / 4) + 8;
    const auto i = static_cast<std::int64_t>(std::round(k)) % 8;
    return ArrowGlyphs[static_cast<std::size_t>(i)];
}

Visibility Client::Sees(const proto::Pos& p) const {
    const auto own = Pos.find(ID);
    if (own == Pos.end()) {
        return Hidden;
    }
    if (p.Group == own->second.Group) {
        return Visible;
    }
    const double d = distance(p, own->second);
    if (d <= SeeAlways) {
        return Visible;
    }
    if (d <= SenseOnline && p.Online) {
        return Sensed;
    }
    return Hidden;
}

RadarReading Client::Radar() const {
    const auto own = Pos.find(ID);
    if (own == Pos.end()) {
        return {};
    }
    const auto [best, bestD] = nearestOther(Pos, own->second);
    if (best == nullptr) {
        return {};
    }
    for (const game::RadarBand& b : game::RadarBands) {
        if (bestD <= b.upTo) {
            std::string arrow;
            if (b.arrow) {
                arrow = Arrow(wrapSub(best->X, own->second.X), wrapSub(best->Y, own->second.Y));
            }
            return {std::string(b.word), b.level, arrow};
        }
    }
    return {std::string(game::ColdestWord), 0, ""};
}

std::pair<std::int64_t, std::int64_t> Client::Group() const {
    const auto own = Pos.find(ID);
    std::int64_t same = 0;
    std::int64_t online = 0;
    for (const auto& [id, p] : Pos) {
        if (!p.Online) {
            continue;
        }
        ++online;
        if (own != Pos.end() && p.Group == own->second.Group) {
            ++same;
        }
    }
    return {same, online};
}

std::vector<proto::PlayerInfo> Client::Scores() const {
    std::vector<proto::PlayerInfo> out = Players;
    for (proto::PlayerInfo& p : out) {
        const auto it = Pos.find(p.ID);
        if (it != Pos.end()) {
            p.Score = it->second.Score; // the tick is newer than the roster
        }
    }
    std::stable_sort(
        out.begin(), out.end(),
        [](const proto::PlayerInfo& a, const proto::PlayerInfo& b) { return a.Score > b.Score; });
    return out;
}

proto::PlayerInfo Client::Player(std::int64_t id) const {
    for (const proto::PlayerInfo& p : Players) {
        if (p.ID == id) {
            return p;
        }
    }
    proto::PlayerInfo none;
    none.ID = id;
    none.Name = "?";
    none.Animal = proto::Animals[0].Key;
    return none;
}

std::vector<Flash>& Client::ActiveFlashes() {
    const SteadyTime now = mirror_->clock();
    std::erase_if(Flashes, [now](const Flash& f) { return now - f.Shown >= FlashLife; });
    return Flashes;
}

} // namespace tunelov::client
