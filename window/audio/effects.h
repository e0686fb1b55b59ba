#pragma once

// The game's sound effects. Each one is made by code when the program starts, from a few
// oscillators (sine, triangle, a soft square), filtered noise and envelopes; there are no sound
// files. Every effect is mono 16-bit PCM at SampleRate, starts and ends at silence (every note
// rises over a few milliseconds and falls to zero), so starting or ending one never clicks.
// Made on the display thread before the audio device opens; read-only afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tunelov::app::audio {

enum class Effect : std::uint8_t {
    Dig,        // a step into earth: a short crunch
    Walk,       // a step through a tunnel: a soft tap, much quieter
    Rock,       // a step against rock or the map's edge: a dull thud
    Crystal,    // the own score grew: a bright three-note ding
    MeetOwn,    // a meeting that joined the own group: a rising major arpeggio
    MeetOther,  // a meeting between two other groups: a soft two-note chime
    RoundStart, // ready, steady, go
    RoundEnd,   // everybody found each other: a small fanfare
    Join,       // a player came into the waiting room: a bubbly pop
    SoundOn,    // the sound was switched back on: a tiny blip
    Count
};

inline constexpr std::size_t EffectCount = static_cast<std::size_t>(Effect::Count);
inline constexpr int SampleRate = 44100;

using Samples = std::vector<std::int16_t>;

// A short lowercase name ("dig", "crystal", …) for test traces and messages.
std::string_view EffectName(Effect e);

// One effect's samples; deterministic (its noise is seeded).
Samples Synthesize(Effect e);

// Every effect, made once. The sample vectors never change after construction, so the audio
// thread may read them while the display thread holds the bank.
class Bank {
public:
    Bank();
    const Samples& operator[](Effect e) const { return fx_[static_cast<std::size_t>(e)]; }
    // The memory the samples take, in bytes.
    std::size_t Bytes() const;

private:
    std::array<Samples, EffectCount> fx_;
};

} // namespace tunelov::app::audio
