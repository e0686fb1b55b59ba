#include "proto/base64.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

// The four characters of the 24 bits in v.
void PutQuad(std::uint32_t v, char* p) {
    p[0] = Alphabet[v >> 18];
    p[1] = Alphabet[(v >> 12) & 63];
    p[2] = Alphabet[(v >> 6) & 63];
    p[3] = Alphabet[v & 63];
}

} // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, p += 4) {
        PutQuad((std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2],
                p);
    }
    if (i < n) { // one or two bytes left: padded to a whole quad
        const bool two = i + 1 < n;
        PutQuad((std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0), p);
        if (!two) {
            p[2] = '=';
        }
        p[3] = '=';
    }
}

namespace {

// Decodes whole quads (no padding) from s into p; the top bit of the result marks a character
// outside the alphabet somewhere in them.
std::uint8_t DecodeQuads(const char* s, std::size_t n, std::uint8_t* p) {
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < n; i += 4) {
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
    return bad;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen characters at s decoded into twelve bytes at p (sixteen are stored); the result is
// nonzero in the bytes whose character is outside the alphabet.
__attribute__((target("ssse3"))) inline __m128i DecodeSixteen(const char* s, std::uint8_t* p) {
    const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                        0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                        0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x2F);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
    const __m128i lo = _mm_shuffle_epi8(lutLo, _mm_and_si128(in, nibble));
    const __m128i slash = _mm_cmpeq_epi8(in, nibble);
    in = _mm_add_epi8(in, _mm_shuffle_epi8(lutRoll, _mm_add_epi8(slash, hiNibbles)));
    const __m128i pairs = _mm_maddubs_epi16(in, _mm_set1_epi32(0x01400140));
    const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(quads, pack));
    return _mm_and_si128(lo, hi);
}

// A round's map is the one large value the game decodes, once per round on every computer, and
// the byte-at-a-time loop above made it most of the start message's cost. This decodes 16
// characters per step with SSSE3 (every x86-64 laptop since about 2008 has it; others take the
// plain loop): classify each character by its two nibbles, add the offset of its alphabet range,
// and pack four 6-bit values into three bytes. Returns the number of characters it decoded (a
// multiple of 16, leaving the rest to the plain loop) and false in ok when any of them is
// outside the alphabet.
__attribute__((target("ssse3"))) std::size_t DecodeWide(const char* s, std::size_t n,
                                                        std::uint8_t* p, bool& ok) {
    __m128i bad = _mm_setzero_si128();
    std::size_t i = 0;
    // Each step stores 16 bytes of which 12 are kept, so it stops while 4 spare bytes remain.
    for (; i + 16 <= n && (i / 4 * 3) + 16 <= n / 4 * 3; i += 16) {
        bad = _mm_or_si128(bad, DecodeSixteen(s + i, p + i / 4 * 3));
    }
    ok = _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xFFFF;
    return i;
}

bool HasWide() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#else
std::size_t DecodeWide(const char*, std::size_t, std::uint8_t*, bool& ok) {
    ok = true;
    return 0;
}
bool HasWide() {
    return false;
}
#endif

// The last quad holds one or two bytes and its padding; the bits below them must be zero to be
// canonical.
bool DecodeLast(const char* q, std::size_t pad, std::uint8_t* p) {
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

} // namespace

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
    const std::size_t full = pad == 0 ? n : n - 4;
    bool ok = true;
    const std::size_t wide = HasWide() ? DecodeWide(text.data(), full, out.data(), ok) : 0;
    if (!ok || (DecodeQuads(text.data() + wide, full - wide, out.data() + wide / 4 * 3) & 0x80)) {
        return false;
    }
    return pad == 0 || DecodeLast(text.data() + full, pad, out.data() + full / 4 * 3);
}

} // namespace tunelov::proto
