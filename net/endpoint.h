#pragma once

// How the server and the client put a socket's peer and a failure into words for their logs and
// errors: an endpoint as "a.b.c.d:port" or "[v6]:port", and an Asio error's reason starting with
// a small letter, without the full stop Windows ends it with, so that it reads well after a
// colon. Any thread; pure functions of their argument that hold nothing and never throw beyond
// std::bad_alloc.

#include <asio.hpp>

#include <string>

namespace tunelov::net {

// "a.b.c.d:port", or "[v6]:port".
std::string EndpointText(const asio::ip::tcp::endpoint& e);
// The system's reason for ec, lower-cased at its start, without a trailing '.', '\r' or '\n'.
std::string Reason(const asio::error_code& ec);

} // namespace tunelov::net
