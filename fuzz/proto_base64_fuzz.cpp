// Base64 both ways. Any bytes must encode to text that decodes back to them; any text that decodes
// must be the one canonical encoding of what it decoded to (a start message's cells are accepted
// only in that form, so two texts for one map would be a decoder fault).

#include "proto/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tunelov::proto;

    std::string text;
    AppendBase64(text, std::span(data, size));
    check(text.size() == (size + 2) / 3 * 4);
    std::vector<std::uint8_t> back;
    check(DecodeBase64(text, back));
    check(back == std::vector<std::uint8_t>(data, data + size));

    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> bytes;
    if (DecodeBase64(in, bytes)) {
        std::string again;
        AppendBase64(again, bytes);
        check(again == in);
    }
    return 0;
}
