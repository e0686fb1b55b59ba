#pragma once

// Small UTF-8 helpers shared by the wire writer, the server's name rules and the window's text
// fields. Pure functions, any thread. Invalid bytes decode to U+FFFD one byte at a time, so no
// input can make them fail; each call's work is linear in its input, which its callers bound.

#include <cstddef>
#include <string>
#include <string_view>

namespace tunelov {

inline constexpr char32_t ReplacementChar = 0xFFFD;

namespace utf8_detail {

// What a lead byte announces: the sequence's length, the code point's bits it carries and the
// least code point that length may encode (shorter forms are overlong). len 0: no sequence starts
// with this byte.
struct Lead {
    std::size_t len = 0;
    char32_t bits = 0;
    char32_t min = 0;
};

inline Lead LeadOf(unsigned char c) {
    if ((c & 0xE0) == 0xC0) {
        return {2, static_cast<char32_t>(c & 0x1F), 0x80};
    }
    if ((c & 0xF0) == 0xE0) {
        return {3, static_cast<char32_t>(c & 0x0F), 0x800};
    }
    if ((c & 0xF8) == 0xF0) {
        return {4, static_cast<char32_t>(c & 0x07), 0x10000};
    }
    return {};
}

// Whether UTF-8 may carry cp in a sequence whose shortest form starts at min: not overlong, not
// past U+10FFFF and not a surrogate.
inline bool Allowed(char32_t cp, char32_t min) {
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

} // namespace utf8_detail

// Decodes one code point at s[i], advancing i by the bytes it used (1 for an invalid byte, which
// yields U+FFFD and sets *valid to false when valid is given).
inline char32_t DecodeUtf8At(std::string_view s, std::size_t& i, bool* valid = nullptr) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (valid) {
        *valid = true;
    }
    if (c < 0x80) {
        ++i;
        return c;
    }
    const utf8_detail::Lead lead = utf8_detail::LeadOf(c);
    char32_t cp = lead.bits;
    bool ok = lead.len > 0 && i + lead.len <= s.size();
    for (std::size_t k = 1; ok && k < lead.len; ++k) {
        ok = (byte(i + k) & 0xC0) == 0x80;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (!ok || !utf8_detail::Allowed(cp, lead.min)) {
        ++i;
        if (valid) {
            *valid = false;
        }
        return ReplacementChar;
    }
    i += lead.len;
    return cp;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline std::u32string ToU32(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        out += DecodeUtf8At(s, i);
    }
    return out;
}

inline std::string ToUtf8(std::u32string_view s) {
    std::string out;
    for (char32_t cp : s) {
        AppendUtf8(out, cp);
    }
    return out;
}

} // namespace tunelov
