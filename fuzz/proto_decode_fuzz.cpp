// The line decoder and the discovery reply decoder fed arbitrary bytes. Neither may crash, and
// whatever they accept must survive a round trip through the encoder unchanged: the server relays
// decoded names and the client redraws decoded rosters, so a lossy decode would show as wrong text.

#include "proto/msg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    using namespace tunelov::proto;

    if (const auto m = Decode(in)) {
        const std::string line = EncodeLine(*m);
        check(!line.empty() && line.back() == '\n');
        check(line.find('\n') == line.size() - 1); // one message, one line
        const auto again = Decode(std::string_view(line).substr(0, line.size() - 1));
        check(again.has_value() && *again == *m);
    }

    if (const auto r = DecodeRoomInfo(in)) {
        check(r->Addr.empty());
        const std::string text = EncodeRoomInfo(*r);
        check(text.find('\n') == std::string::npos);
        const auto again = DecodeRoomInfo(text);
        check(again.has_value() && *again == *r);
    }
    return 0;
}
