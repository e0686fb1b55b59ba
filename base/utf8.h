#pragma once

// Small UTF-8 helpers shared by the wire writer, the server's name rules and the window's text
// fields. Pure functions, any thread. Invalid bytes decode to U+FFFD one byte at a time, so no
// input can make them fail; each call's work is linear in its input, which its callers bound.

#include <cstddef>
#include <string>
#include <string_view>

namespace tunelov {

inline constexpr char32_t ReplacementChar = 0xFFFD;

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
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
        ok = (byte(i + k) & 0xC0) == 0x80;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        if (valid) {
            *valid = false;
        }
        return ReplacementChar;
    }
    i += len;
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
