#pragma once

// Where the game's sound cues go. The game asks a Sink for an effect and goes on at once: a Sink
// never blocks its caller. Player is the real one, on the computer's default audio device; tests
// put a recording Sink in its place and hear nothing.
//
// Threads: Play and Silence are called on the display thread only. Player mixes on SDL's audio
// thread; the two meet only in a fixed ring of requests (atomic indices, no lock), so the display
// thread never waits for the audio thread, and a full ring drops the request.

#include "base/result.h"
#include "window/audio/effects.h"
#include "window/audio/mixer.h"

#include <SDL_audio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace tunelov::app::audio {

class Sink {
public:
    virtual ~Sink() = default;
    // Starts the effect, mixed over whatever already sounds.
    virtual void Play(Effect e) = 0;
    // Fades out everything that sounds (the sound was switched off).
    virtual void Silence() = 0;
};

class Player final : public Sink {
public:
    // Makes the bank and opens the default audio device (SDL's audio subsystem is started and
    // stopped with the player). The error says why the device did not open.
    static Result<std::unique_ptr<Player>> Open();
    ~Player() override;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void Play(Effect e) override;
    void Silence() override;

    const Bank& Effects() const { return bank_; }

private:
    Player() = default;
    static void SDLCALL fill(void* self, Uint8* stream, int len);
    void push(std::uint8_t request);
    void drain(); // audio thread: starts or fades what the ring asks for

    static constexpr std::uint8_t silenceRequest = 0xFF;
    static constexpr std::uint32_t ringSize = 64;

    const Bank bank_;
    Mixer mixer_; // audio thread only
    std::array<std::uint8_t, ringSize> ring_{};
    std::atomic<std::uint32_t> head_{0}; // written by the display thread
    std::atomic<std::uint32_t> tail_{0}; // written by the audio thread
    SDL_AudioDeviceID dev_ = 0;
    bool subsystem_ = false;
};

} // namespace tunelov::app::audio
