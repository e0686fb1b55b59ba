#pragma once

// The standard base64 of the map bytes in a start message ("cells"). Pure functions, any thread.
// Decoding bounds nothing itself (its output is three quarters of its input, which the line
// framing already bounds) and refuses, as a false result, anything that is not canonical.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::proto {

// Standard alphabet, padded with '=', no line breaks.
void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);
// False (and out unspecified) for anything that is not canonical padded standard base64.
bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

} // namespace tunelov::proto
