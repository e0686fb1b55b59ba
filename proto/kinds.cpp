#include "proto/msg.h"

#include <array>
#include <cstddef>

namespace tunelov::proto {

namespace {

// Each enum's wire texts in the order of its values, so that a value indexes its text. The
// static_asserts catch a value added to an enum without its text.
constexpr std::array<std::string_view, 23> KindTexts = {
    "",     "hello",  "welcome", "lobby",  "start", "tick",   "step", "msg",
    "met",  "end",    "pause",   "resume", "limit", "rename", "kick", "allow",
    "lock", "unlock", "kicked",  "banned", "heir?", "heir",   "bye",
};
static_assert(KindTexts.size() == static_cast<std::size_t>(Kind::Bye) + 1);

constexpr std::array<std::string_view, 4> PhaseTexts = {"", "lobby", "game", "end"};
static_assert(PhaseTexts.size() == static_cast<std::size_t>(Phase::End) + 1);

// The value whose text is text, or the first value (Unknown, None) when none is. The first
// value's own text is empty, so an empty text maps to it as well.
template <class E, std::size_t N>
E fromText(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 1; i < N; ++i) {
        if (texts[i] == text) {
            return static_cast<E>(i);
        }
    }
    return E{};
}

template <class E, std::size_t N>
std::string_view toText(const std::array<std::string_view, N>& texts, E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? texts[i] : texts[0];
}

} // namespace

std::string_view KindText(Kind k) {
    return toText(KindTexts, k);
}

Kind KindFromText(std::string_view text) {
    return fromText<Kind>(KindTexts, text);
}

std::string_view PhaseText(Phase p) {
    return toText(PhaseTexts, p);
}

Phase PhaseFromText(std::string_view text) {
    return fromText<Phase>(PhaseTexts, text);
}

} // namespace tunelov::proto
