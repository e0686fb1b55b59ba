#pragma once

// One switch every UDP socket we read from needs and Asio has no name for. Windows reports the
// port-unreachable notice that a datagram to a silent port brings back as a "connection reset"
// on the next receive, which would end a listener's reads for one probe that found no one; this
// turns that report off. Linux never reports it on an unconnected socket (IP_RECVERR stays off),
// so there it does nothing. Call it on the socket's owning thread right after opening it; a
// failure only leaves the report on, which the readers also skip.

#include <asio.hpp>

#ifdef _WIN32
#include <mswsock.h>
#endif

namespace tunelov::net {

inline void IgnorePortUnreachable([[maybe_unused]] asio::ip::udp::socket& s) {
#ifdef _WIN32
    BOOL report = FALSE;
    DWORD got = 0;
    (void)WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got,
                   nullptr, nullptr);
#endif
}

} // namespace tunelov::net
