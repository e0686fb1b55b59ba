/*
 * Formats endpoints and Asio error reasons for messages; the brackets around a v6 address keep its
 * own colons apart from the one before the port.
 */
#include "net/endpoint.h"

namespace tunelov::net {

std::string EndpointText(const asio::ip::tcp::endpoint& e) {
    const std::string port = std::to_string(e.port());
    if (e.address().is_v6()) {
        return "[" + e.address().to_string() + "]:" + port;
    }
    return e.address().to_string() + ":" + port;
}

std::string Reason(const asio::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    // Loops because the endings come combined: "refused.\r\n" loses '\n', '\r' and then '.'.
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back(); // Windows ends its reasons as sentences
    }
    return text;
}

} // namespace tunelov::net
