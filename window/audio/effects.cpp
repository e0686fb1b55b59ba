// The recipes of the effects and the little synthesiser that plays them into a buffer.

#include "window/audio/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tunelov::app::audio {

namespace {

enum class Wave { Sine, Triangle, Square };

// Every note falls to zero over its last few milliseconds, whatever its decay, so a buffer never
// ends on a step.
constexpr double Release = 0.008;

// One oscillator note: from `at` for `dur` seconds, its pitch gliding from f0 to f1 (Hz) on an
// exponential curve; the envelope rises linearly over `attack`, then decays with time constant
// `decay` (seconds).
struct Note {
    double at = 0;
    double dur = 0;
    double f0 = 0;
    double f1 = 0;
    Wave wave = Wave::Sine;
    double amp = 0;
    double attack = 0.005;
    double decay = 0.1;
};

// A burst of noise through a one-pole low-pass filter: `smooth` near 1 keeps the hiss, near 0
// leaves a dull rumble.
struct Burst {
    double at = 0;
    double dur = 0;
    double amp = 0;
    double smooth = 0.5;
    double attack = 0.002;
    double decay = 0.03;
};

double envelope(double t, double dur, double attack, double decay) {
    if (t < 0 || t >= dur) {
        return 0;
    }
    double e = t < attack ? t / attack : std::exp(-(t - attack) / decay);
    const double tail = dur - t;
    if (tail < Release) {
        e *= tail / Release;
    }
    return e;
}

// One cycle of the wave at `phase` (in cycles). The square keeps only its first three partials:
// softer on small speakers, and free of the aliasing of a hard edge.
double wave(Wave w, double phase) {
    const double x = 2 * std::numbers::pi * phase;
    switch (w) {
    case Wave::Sine:
        return std::sin(x);
    case Wave::Triangle:
        return 4 * std::abs(phase - std::floor(phase) - 0.5) - 1;
    case Wave::Square:
        return 0.8 * (std::sin(x) + std::sin(3 * x) / 3 + std::sin(5 * x) / 5);
    }
    return 0;
}

class Track {
public:
    void tone(const Note& n) {
        const std::size_t start = at(n.at);
        const std::size_t len = at(n.dur);
        grow(start + len);
        double phase = 0;
        for (std::size_t i = 0; i < len; ++i) {
            const double t = static_cast<double>(i) / SampleRate;
            const double f = n.f0 * std::pow(n.f1 / n.f0, t / n.dur);
            s_[start + i] += static_cast<float>(n.amp * envelope(t, n.dur, n.attack, n.decay) *
                                                wave(n.wave, phase));
            phase += f / SampleRate;
        }
    }

    void noise(const Burst& b) {
        const std::size_t start = at(b.at);
        const std::size_t len = at(b.dur);
        grow(start + len);
        double y = 0;
        for (std::size_t i = 0; i < len; ++i) {
            // xorshift32: the same crunch every time the program starts.
            seed_ ^= seed_ << 13;
            seed_ ^= seed_ >> 17;
            seed_ ^= seed_ << 5;
            const double white = static_cast<double>(seed_) / 2147483648.0 - 1.0;
            y += b.smooth * (white - y);
            const double t = static_cast<double>(i) / SampleRate;
            s_[start + i] += static_cast<float>(b.amp * envelope(t, b.dur, b.attack, b.decay) * y);
        }
    }

    // The track at `gain`, clipped to full scale, with a few samples of silence at the end.
    Samples finish(double gain) const {
        Samples out;
        out.reserve(s_.size() + 4);
        for (const float v : s_) {
            const double x = std::clamp(static_cast<double>(v) * gain, -1.0, 1.0);
            out.push_back(static_cast<std::int16_t>(std::lround(x * 32767)));
        }
        out.insert(out.end(), 4, 0);
        return out;
    }

private:
    static std::size_t at(double seconds) {
        return static_cast<std::size_t>(std::lround(seconds * SampleRate));
    }
    void grow(std::size_t n) {
        if (s_.size() < n) {
            s_.resize(n, 0.0f);
        }
    }

    std::vector<float> s_;
    std::uint32_t seed_ = 4747;
};

// Notes of the major chord around C5, in Hz.
constexpr double C5 = 523.25;
constexpr double E5 = 659.26;
constexpr double G5 = 783.99;
constexpr double C6 = 1046.50;
constexpr double E6 = 1318.51;
constexpr double G6 = 1567.98;
constexpr double C7 = 2093.00;

Samples dig() {
    Track t;
    t.noise({.at = 0, .dur = 0.14, .amp = 0.9, .smooth = 0.25, .attack = 0.004, .decay = 0.04});
    t.tone({0, 0.12, 160, 70, Wave::Sine, 0.6, 0.003, 0.04});
    return t.finish(0.45);
}

Samples walk() {
    Track t;
    t.noise({.at = 0, .dur = 0.06, .amp = 0.5, .smooth = 0.12, .attack = 0.003, .decay = 0.015});
    t.tone({0, 0.06, 110, 80, Wave::Sine, 0.4, 0.003, 0.02});
    return t.finish(0.2);
}

Samples rock() {
    Track t;
    t.tone({0, 0.18, 90, 55, Wave::Sine, 0.9, 0.002, 0.06});
    t.tone({0, 0.08, 420, 300, Wave::Triangle, 0.25, 0.001, 0.015});
    t.noise({.at = 0, .dur = 0.03, .amp = 0.5, .smooth = 0.5, .attack = 0.001, .decay = 0.008});
    return t.finish(0.35);
}

Samples crystal() {
    Track t;
    t.tone({0, 0.45, E6, E6, Wave::Sine, 0.5, 0.003, 0.12});
    t.tone({0.07, 0.45, G6, G6, Wave::Sine, 0.5, 0.003, 0.12});
    t.tone({0.14, 0.5, C7, C7, Wave::Sine, 0.5, 0.003, 0.15});
    t.tone({0.14, 0.3, 2 * C7, 2 * C7, Wave::Sine, 0.12, 0.003, 0.06});
    return t.finish(0.35);
}

Samples meetOwn() {
    Track t;
    const double notes[] = {C5, E5, G5};
    for (int i = 0; i < 3; ++i) {
        t.tone({0.09 * i, 0.35, notes[i], notes[i], Wave::Triangle, 0.6, 0.005, 0.15});
    }
    t.tone({0.27, 0.5, C6, C6, Wave::Triangle, 0.7, 0.005, 0.2});
    return t.finish(0.4);
}

Samples meetOther() {
    Track t;
    t.tone({0, 0.3, G5, G5, Wave::Sine, 0.5, 0.005, 0.1});
    t.tone({0.1, 0.35, C6, C6, Wave::Sine, 0.5, 0.005, 0.12});
    return t.finish(0.22);
}

Samples roundStart() {
    Track t;
    t.tone({0, 0.16, C5, C5, Wave::Square, 0.5, 0.005, 0.08});
    t.tone({0.25, 0.16, C5, C5, Wave::Square, 0.5, 0.005, 0.08});
    t.tone({0.5, 0.45, G5, G5, Wave::Square, 0.6, 0.005, 0.2});
    return t.finish(0.6);
}

Samples roundEnd() {
    Track t;
    const double run[] = {C5, E5, G5};
    for (int i = 0; i < 3; ++i) {
        t.tone({0.14 * i, 0.14, run[i], run[i], Wave::Triangle, 0.6, 0.005, 0.1});
    }
    t.tone({0.42, 0.9, C6, C6, Wave::Triangle, 0.6, 0.005, 0.4});
    t.tone({0.42, 0.9, G5, G5, Wave::Triangle, 0.35, 0.005, 0.4});
    t.tone({0.42, 0.9, E5, E5, Wave::Triangle, 0.35, 0.005, 0.4});
    return t.finish(0.35);
}

Samples join() {
    Track t;
    t.tone({0, 0.12, 350, 700, Wave::Sine, 0.6, 0.004, 0.05});
    t.tone({0.1, 0.12, 500, 1000, Wave::Sine, 0.6, 0.004, 0.05});
    return t.finish(0.3);
}

Samples soundOn() {
    Track t;
    t.tone({0, 0.1, 880, 880, Wave::Sine, 0.5, 0.004, 0.03});
    return t.finish(0.3);
}

// Each effect's name and how it sounds, in the order of Effect.
struct EffectEntry {
    std::string_view name;
    Samples (*make)();
};

constexpr std::array<EffectEntry, EffectCount> effects{{
    {"dig", dig},
    {"walk", walk},
    {"rock", rock},
    {"crystal", crystal},
    {"meet-own", meetOwn},
    {"meet-other", meetOther},
    {"round-start", roundStart},
    {"round-end", roundEnd},
    {"join", join},
    {"sound-on", soundOn},
}};

} // namespace

std::string_view EffectName(Effect e) {
    const auto i = static_cast<std::size_t>(e);
    return i < effects.size() ? effects[i].name : "?";
}

Samples Synthesize(Effect e) {
    const auto i = static_cast<std::size_t>(e);
    return i < effects.size() ? effects[i].make() : Samples{};
}

Bank::Bank() {
    for (std::size_t i = 0; i < EffectCount; ++i) {
        fx_[i] = Synthesize(static_cast<Effect>(i));
    }
}

std::size_t Bank::Bytes() const {
    std::size_t n = 0;
    for (const Samples& s : fx_) {
        n += s.capacity() * sizeof(std::int16_t);
    }
    return n;
}

} // namespace tunelov::app::audio
