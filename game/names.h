#pragma once

// The rule for a player's name that the room and the window apply alike: Unicode White_Space
// does not count at either end, so "  Eva " joins, shows and is matched as "Eva". A pure function
// of its input, any thread; it cannot fail (code points outside Unicode are kept as they are).

#include <string_view>

namespace tunelov::game {

// s without its White_Space at both ends; a view into s.
std::u32string_view TrimSpace(std::u32string_view s);

} // namespace tunelov::game
