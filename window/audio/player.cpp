#include "window/audio/player.h"

#include <SDL.h>

#include <span>
#include <string>

namespace tunelov::app::audio {

namespace {

// Mono in the bank's own format. About 12 ms a buffer: a dig sounds with the step, not after it.
SDL_AudioSpec wanted(SDL_AudioCallback fill, void* userdata) {
    SDL_AudioSpec want{};
    want.freq = SampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    want.callback = fill;
    want.userdata = userdata;
    return want;
}

} // namespace

Result<std::unique_ptr<Player>> Player::Open() {
    std::unique_ptr<Player> p(new Player());
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return Error{std::string("SDL_InitSubSystem: ") + SDL_GetError()};
    }
    p->subsystem_ = true;
    const SDL_AudioSpec want = wanted(&Player::fill, p.get());
    // No changes allowed: SDL converts to whatever the device wants, so the mixer always works
    // in the bank's own format.
    p->dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (p->dev_ == 0) {
        return Error{std::string("SDL_OpenAudioDevice: ") + SDL_GetError()};
    }
    SDL_PauseAudioDevice(p->dev_, 0);
    return p;
}

Player::~Player() {
    if (dev_ != 0) {
        SDL_CloseAudioDevice(dev_); // waits for a running callback
    }
    if (subsystem_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void Player::Play(Effect e) {
    if (e < Effect::Count) {
        push(static_cast<std::uint8_t>(e));
    }
}

void Player::Silence() {
    push(silenceRequest);
}

void Player::push(std::uint8_t request) {
    const std::uint32_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= ringSize) {
        return; // the audio thread is far behind: this cue is dropped, nobody waits
    }
    ring_[head % ringSize] = request;
    head_.store(head + 1, std::memory_order_release);
}

void Player::drain() {
    const std::uint32_t head = head_.load(std::memory_order_acquire);
    std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        const std::uint8_t r = ring_[tail % ringSize];
        if (r == silenceRequest) {
            mixer_.FadeAll();
        } else {
            mixer_.Start(bank_[static_cast<Effect>(r)]);
        }
    }
    tail_.store(tail, std::memory_order_release);
}

void SDLCALL Player::fill(void* self, Uint8* stream, int len) {
    auto* p = static_cast<Player*>(self);
    p->drain();
    auto* out = reinterpret_cast<std::int16_t*>(stream);
    p->mixer_.Mix(std::span(out, static_cast<std::size_t>(len) / sizeof(std::int16_t)));
}

} // namespace tunelov::app::audio
