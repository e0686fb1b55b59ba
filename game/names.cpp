/*
 * Narrows a view from both ends past whatever ICU counts as whitespace.
 */
#include "game/names.h"

#include <unicode/uchar.h>

namespace tunelov::game {

namespace {

bool isSpace(char32_t c) {
    // UChar32 is signed, so larger values are turned away before the cast.
    return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

} // namespace

std::u32string_view TrimSpace(std::u32string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isSpace(s[b])) {
        ++b;
    }
    // If s is all blanks, b already equals e and the result is empty.
    while (e > b && isSpace(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

} // namespace tunelov::game
