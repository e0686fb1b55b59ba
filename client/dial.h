#pragma once

// Connecting to a room over TCP, shared by the client, the window's check on the founder and the
// load bots. DialTcp runs the given io_context on the calling thread until the connection is made
// or has failed, so that io_context must not be running elsewhere. Errors are values that read
// like "dial tcp 10.0.0.1:4747: connection refused", with the system's reason as it gives it;
// none of these calls throws.

#include "base/result.h"
#include "net/endpoint.h"

#include <asio.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::client {

// Keep-alive timings for a connection to a room, so that a room whose computer vanished is noticed
// without any data to send: probes after 3 s of silence, every 2 s, and the connection given up
// after DeadAfter without an answer. The classroom's Wi-Fi drops out for seconds at a time, so
// DeadAfter is well above such an outage: the first probe after the link returns is answered, or
// reset at once when the room has dropped us meanwhile. Failures only lose the early warning.
inline constexpr std::chrono::seconds DeadAfter{30};
void KeepAlive(asio::ip::tcp::socket& s);

// Connects a socket of io to "host:port" (a host name or IPv4 address), waiting at most timeout
// (zero or less: no limit). The socket has TCP_NODELAY: game messages are small and must not wait
// for more bytes to fill a segment.
Result<asio::ip::tcp::socket> DialTcp(asio::io_context& io, std::string_view hostPort,
                                      std::chrono::milliseconds timeout);

// Whether something at hostPort takes a connection within timeout; the connection is closed at
// once. Any thread.
bool Answers(std::string_view hostPort, std::chrono::milliseconds timeout);

// How a computer answered a connection attempt: a room took it, the computer said nothing listens
// there (it is on the network all the same), or nothing came back in time.
enum class Reach { Accepts, Refuses, Silent };

// Tries every one of hostPorts at once and says how each answered within timeout; connections
// made are closed at once. A name that does not resolve, or an address the network cannot reach,
// is Silent. Any thread.
std::vector<Reach> Look(const std::vector<std::string>& hostPorts,
                        std::chrono::milliseconds timeout);

// The words for endpoints and errors (Reason, EndpointText) are net/endpoint.h's.
using net::EndpointText;
using net::Reason;

} // namespace tunelov::client
