#include "proto/json_text.h"

#include "base/utf8.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tunelov::proto {

namespace {

// Bytes that are copied as they are: printable ASCII other than the quote, the backslash and the
// three characters that would let a line be mistaken for markup. 0x7f is plain on purpose.
constexpr std::array<bool, 256> Plain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) {
        t[c] = true;
    }
    for (const char c : {'"', '\\', '<', '>', '&'}) {
        t[static_cast<unsigned char>(c)] = false;
    }
    return t;
}();

void AppendUnicodeEscape(std::string& out, unsigned code) {
    constexpr char hex[] = "0123456789abcdef";
    const char esc[6] = {
        '\\',          'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15], hex[(code >> 4) & 15],
        hex[code & 15]};
    out.append(esc, sizeof esc);
}

// The characters JSON escapes with a letter; other control characters take \u00XX.
constexpr std::pair<unsigned char, std::string_view> ShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
    {'\t', "\\t"}, {'\b', "\\b"},  {'\f', "\\f"},
};

void AppendAsciiEscape(std::string& out, unsigned char c) {
    for (const auto& [raw, escaped] : ShortEscapes) {
        if (raw == c) {
            out += escaped;
            return;
        }
    }
    AppendUnicodeEscape(out, c);
}

// The escape for the character at s[i], which is not plain, with i moved past it; nothing when
// it travels raw, which valid UTF-8 does. Invalid bytes become U+FFFD one at a time, and U+2028
// and U+2029, which JavaScript takes for line ends, are escaped.
std::optional<unsigned> EscapeAt(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    bool valid = false;
    const char32_t cp = DecodeUtf8At(s, i, &valid);
    if (valid && cp != 0x2028 && cp != 0x2029) {
        return std::nullopt;
    }
    return valid ? static_cast<unsigned>(cp) : 0xFFFDu;
}

void AppendEscape(std::string& out, unsigned code) {
    if (code < 0x80) {
        AppendAsciiEscape(out, static_cast<unsigned char>(code));
    } else {
        AppendUnicodeEscape(out, code);
    }
}

} // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        if (Plain[static_cast<unsigned char>(s[i])]) {
            ++i;
            continue;
        }
        const std::size_t at = i;
        if (const std::optional<unsigned> code = EscapeAt(s, i)) {
            out.append(s.data() + run, at - run);
            AppendEscape(out, *code);
            run = i;
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

} // namespace tunelov::proto
