// Player names: how a typed name is cleaned, and when two names are the same player's.

#include "base/utf8.h"
#include "server/impl.h"

#include <unicode/uchar.h>

namespace tunelov::server {

namespace {

constexpr std::size_t MaxNameChars = 16;
constexpr std::string_view Nameless = "Bezejmenný";

bool isSpace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string fold(std::string_view s) {
    std::u32string out = ToU32(s);
    for (char32_t& c : out) {
        c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    }
    return out;
}

} // namespace

std::string CleanName(std::string_view raw) {
    const std::u32string s = ToU32(raw);
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && isSpace(s[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(s[end - 1])) {
        --end;
    }
    if (begin == end) {
        return std::string(Nameless);
    }
    end = std::min(end, begin + MaxNameChars);
    return ToUtf8(std::u32string_view(s).substr(begin, end - begin));
}

bool BlankName(std::string_view raw) {
    for (const char32_t c : ToU32(raw)) {
        if (!isSpace(c)) {
            return false;
        }
    }
    return true;
}

std::string FoldName(std::string_view name) {
    return ToUtf8(fold(name));
}

bool SameName(std::string_view a, std::string_view b) {
    return fold(a) == fold(b);
}

} // namespace tunelov::server
