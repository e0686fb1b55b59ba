#pragma once

// Mixes the effects that are sounding into one buffer of the audio device. Pure arithmetic over
// the bank's samples: no SDL, no threads, no locks, so tests run it directly. The player calls
// it on SDL's audio thread only. At most Voices effects sound at once (a start beyond them is
// dropped and reported by a false return), and the sum is clipped to 16 bits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tunelov::app::audio {

class Mixer {
public:
    // Effects that can sound at once; a further start is dropped until one has ended.
    static constexpr std::size_t Voices = 8;
    // A voice cut short fades out over this many samples (about 6 ms), so muting never clicks.
    static constexpr int FadeSamples = 256;

    // Starts playing the samples from their beginning. The span must stay valid until the voice
    // ends (the bank lives longer than the mixer). False when every voice is busy.
    bool Start(std::span<const std::int16_t> pcm);
    // Fades every sounding voice out.
    void FadeAll();
    // Writes the next out.size() samples: the sum of every voice, clipped to 16 bits.
    void Mix(std::span<std::int16_t> out);
    std::size_t Active() const;

private:
    struct Voice {
        std::span<const std::int16_t> pcm; // empty: the voice is free
        std::size_t pos = 0;
        int fade = 0; // samples left of a fade-out; 0 when not fading
    };
    // Adds the voice's next samples to acc, freeing it at its end or its fade's.
    static void addVoice(Voice& v, std::span<std::int32_t> acc);
    std::array<Voice, Voices> voices_{};
};

} // namespace tunelov::app::audio
