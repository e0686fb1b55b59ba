#pragma once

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
