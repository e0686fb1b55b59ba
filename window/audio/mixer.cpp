/*
 * Plays borrowed sample spans through a fixed set of slots: Start claims a slot, FadeAll sets
 * countdowns, and Mix advances the voices, each freeing its slot when its samples or fade run out.
 */
#include "window/audio/mixer.h"

#include <algorithm>

namespace tunelov::app::audio {

bool Mixer::Start(std::span<const std::int16_t> pcm) {
    if (pcm.empty()) {
        return true;
    }
    for (Voice& v : voices_) {
        if (v.pcm.empty()) {
            v = Voice{pcm, 0, 0};
            return true;
        }
    }
    return false;
}

void Mixer::FadeAll() {
    for (Voice& v : voices_) {
        // A voice already fading keeps its countdown; resetting it would make the level jump back
        // up.
        if (!v.pcm.empty() && v.fade == 0) {
            v.fade = FadeSamples;
        }
    }
}

std::size_t Mixer::Active() const {
    return static_cast<std::size_t>(std::count_if(voices_.begin(), voices_.end(),
                                                  [](const Voice& v) { return !v.pcm.empty(); }));
}

void Mixer::addVoice(Voice& v, std::span<std::int32_t> acc) {
    for (std::size_t i = 0; i < acc.size() && !v.pcm.empty(); ++i) {
        std::int32_t s = v.pcm[v.pos++];
        if (v.fade > 0) {
            // Scales before dividing, so integer division keeps the ramp: at fade 128 a sample of
            // 1000 becomes 500.
            s = s * v.fade / FadeSamples;
            if (--v.fade == 0) {
                v.pcm = {};
            }
        }
        acc[i] += s;
        if (!v.pcm.empty() && v.pos >= v.pcm.size()) {
            v.pcm = {};
        }
    }
}

void Mixer::Mix(std::span<std::int16_t> out) {
    // Summed in 32 bits per buffer: eight full-scale voices cannot overflow it.
    std::array<std::int32_t, 1024> acc{};
    // Voices keep their position between chunks, so 2500 samples mix seamlessly as 1024, 1024 and
    // 452.
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t n = std::min(acc.size(), out.size() - done);
        std::fill_n(acc.begin(), n, 0);
        for (Voice& v : voices_) {
            addVoice(v, std::span(acc).first(n));
        }
        for (std::size_t i = 0; i < n; ++i) {
            out[done + i] = static_cast<std::int16_t>(std::clamp(acc[i], -32768, 32767));
        }
        done += n;
    }
}

} // namespace tunelov::app::audio
