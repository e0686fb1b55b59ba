// Player names: how a typed name is cleaned, and when two names are the same player's.

#include "game/names.h"
#include "base/utf8.h"
#include "server/impl.h"

#include <unicode/uchar.h>

namespace tunelov::server {

namespace {

constexpr std::size_t MaxNameChars = 16;
constexpr std::string_view Nameless = "Bezejmenný";

std::u32string fold(std::string_view s) {
    std::u32string out = ToU32(s);
    for (char32_t& c : out) {
        // Simple folding maps one code point to one, so Ž and ž match but ß does not become ss.
        c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    }
    return out;
}

} // namespace

std::string CleanName(std::string_view raw) {
    const std::u32string full = ToU32(raw);
    // The trim comes before the cut, so leading spaces use up none of the 16 code points.
    const std::u32string_view s = game::TrimSpace(full);
    if (s.empty()) {
        return std::string(Nameless);
    }
    return ToUtf8(s.substr(0, MaxNameChars));
}

bool BlankName(std::string_view raw) {
    return game::TrimSpace(ToU32(raw)).empty();
}

std::string FoldName(std::string_view name) {
    return ToUtf8(fold(name));
}

bool SameName(std::string_view a, std::string_view b) {
    // Accents still count: Jan and JAN are one name, Jan and Ján are two.
    return fold(a) == fold(b);
}

} // namespace tunelov::server
