#include "proto/json_text.h"

#include "base/utf8.h"

#include <array>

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

void AppendAsciiEscape(std::string& out, unsigned char c) {
    switch (c) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
        break;
    default:
        AppendUnicodeEscape(out, c);
    }
}

} // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    const char* data = s.data();
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (Plain[c]) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.append(data + run, i - run);
            AppendAsciiEscape(out, c);
            run = ++i;
            continue;
        }
        const std::size_t at = i;
        bool valid = false;
        const char32_t cp = DecodeUtf8At(s, i, &valid);
        if (valid && cp != 0x2028 && cp != 0x2029) {
            continue; // valid UTF-8 travels raw
        }
        out.append(data + run, at - run);
        AppendUnicodeEscape(out, valid ? static_cast<unsigned>(cp) : 0xFFFDu);
        run = i;
    }
    out.append(data + run, s.size() - run);
    out += '"';
}

} // namespace tunelov::proto
