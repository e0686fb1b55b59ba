// The discovery responder's handling of one datagram: exactly the 8-byte probe gets a reply
// that decodes as the room's information; anything else gets none.

#include "server/impl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tunelov;
    static auto srv = [] {
        server::Options o;
        o.tickLoop = false;
        auto s = server::Server::New("Třída <2.B> \"ň\"", "", o);
        s->Log = [](std::string_view) {};
        return s;
    }();
    // Only the first 64 bytes arrive: the responder reads into a buffer of that size.
    const std::string_view datagram(reinterpret_cast<const char*>(data),
                                    std::min<std::size_t>(size, 64));
    const auto reply = srv->Internals().probeReply(datagram);
    const bool probe = datagram == proto::ProbeMagic;
    if (reply.has_value() != probe) {
        std::fprintf(stderr, "a datagram other than the probe was answered, or the probe not\n");
        std::abort();
    }
    if (reply) {
        const auto info = proto::DecodeRoomInfo(*reply);
        if (!info || info->Name != srv->Room || info->Phase != proto::Phase::Lobby ||
            reply->size() > 1024) {
            std::fprintf(stderr, "the reply does not decode as the room\n");
            std::abort();
        }
    }
    return 0;
}
