#pragma once

// The one JSON string writer of the wire. A pure function, any thread; it cannot fail: bytes that
// are not valid UTF-8 are written as the replacement character.

#include <string>
#include <string_view>

namespace tunelov::proto {

// Appends s as a JSON string literal (with its quotes) in the wire's escaping: quote and
// backslash; \n \r \t \b \f; other controls as \u00xx; < > & as \u003c \u003e \u0026; U+2028 and
// U+2029 escaped; every byte that is not part of valid UTF-8 as \ufffd. The result never holds a
// raw newline.
void AppendJsonString(std::string& out, std::string_view s);

} // namespace tunelov::proto
