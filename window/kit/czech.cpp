/*
 * Turns counts into Czech text, clamping first so the digits and the word agree.
 */
#include "window/kit/czech.h"

#include <algorithm>

namespace tunelov::app {

std::int64_t shownCount(std::int64_t n) {
    return std::clamp<std::int64_t>(n, 0, shownCountLimit);
}

std::string_view czechPlural(std::int64_t n, std::string_view one, std::string_view few,
                             std::string_view many) {
    const std::int64_t c = shownCount(n);
    if (c == 1) {
        return one;
    }
    // The whole number decides, not its last digit: 22 takes `many`, just as 5 does.
    return c >= 2 && c <= 4 ? few : many;
}

std::string playerCount(std::int64_t n) {
    return std::to_string(shownCount(n)) + " " +
           std::string(czechPlural(n, "hráč", "hráči", "hráčů"));
}

} // namespace tunelov::app
