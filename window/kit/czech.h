#pragma once

// Czech words that change with a number: "1 hráč", "3 hráči", "5 hráčů". Counts come from the
// network, so what is shown is first clamped to a range a screen can sensibly say. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace tunelov::app {

// The largest count a screen shows; a room cannot hold more players than this anyway.
inline constexpr std::int64_t shownCountLimit = 9999;

// The count clamped to 0 … shownCountLimit.
std::int64_t shownCount(std::int64_t n);
// The word for n: `one` for 1, `few` for 2 to 4, `many` for 0 and 5 and up (n clamped first).
std::string_view czechPlural(std::int64_t n, std::string_view one, std::string_view few,
                             std::string_view many);
// "n hráč", "n hráči" or "n hráčů", with n clamped.
std::string playerCount(std::int64_t n);

} // namespace tunelov::app
