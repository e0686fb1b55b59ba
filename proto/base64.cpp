#include "proto/base64.h"

#include <array>

namespace tunelov::proto {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t Bad = 0xFF;

// Maps a character to its 6-bit value, or Bad; '=' is Bad too because padding is checked apart.
constexpr std::array<std::uint8_t, 256> DecodeTable = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(Bad);
    for (std::uint8_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(Alphabet[i])] = i;
    }
    return t;
}();

std::uint8_t Sextet(char c) {
    return DecodeTable[static_cast<unsigned char>(c)];
}

} // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        p[0] = Alphabet[v >> 18];
        p[1] = Alphabet[(v >> 12) & 63];
        p[2] = Alphabet[(v >> 6) & 63];
        p[3] = Alphabet[v & 63];
        p += 4;
    }
    if (i < n) {
        const bool two = i + 1 < n;
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        p[0] = Alphabet[v >> 18];
        p[1] = Alphabet[(v >> 12) & 63];
        p[2] = two ? Alphabet[(v >> 6) & 63] : '=';
        p[3] = '=';
    }
}

bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    const std::size_t n = text.size();
    if (n % 4 != 0) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
    out.resize(n / 4 * 3 - pad);
    std::uint8_t* p = out.data();
    const char* s = text.data();
    const std::size_t full = pad == 0 ? n : n - 4;
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < full; i += 4) {
        const std::uint8_t a = Sextet(s[i]), b = Sextet(s[i + 1]);
        const std::uint8_t c = Sextet(s[i + 2]), d = Sextet(s[i + 3]);
        bad |= a | b | c | d;
        const std::uint32_t v =
            (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        p[0] = static_cast<std::uint8_t>(v >> 16);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v);
        p += 3;
    }
    if ((bad & 0x80) != 0) {
        return false;
    }
    if (pad == 0) {
        return true;
    }
    // The last quad holds one or two bytes; the bits below them must be zero to be canonical.
    const char* q = s + full;
    const std::uint8_t a = Sextet(q[0]), b = Sextet(q[1]);
    const std::uint8_t c = pad == 1 ? Sextet(q[2]) : 0;
    if (((a | b | c) & 0x80) != 0) {
        return false;
    }
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) {
        return false;
    }
    p[0] = static_cast<std::uint8_t>(v >> 16);
    if (pad == 1) {
        p[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return true;
}

} // namespace tunelov::proto
