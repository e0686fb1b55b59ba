// Connecting to a room: the errors a dial reports, its time-out, the check on a founder, and the
// keep-alive timings a room's connection gets.

#include "client/dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>

#include <string>
#include <vector>

namespace tunelov::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Local(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A port on loopback where nothing listens any more.
std::uint16_t ClosedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

TEST(DialTcp, ClosedPortFailsFastWithReadableError) {
    asio::io_context io;
    const std::uint16_t port = ClosedPort();
    const auto r = DialTcp(io, Local(port), 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "dial tcp " + Local(port) + ": connection refused");
    EXPECT_FALSE(Answers(Local(port), 1s));
}

TEST(DialTcp, MalformedAddressesFail) {
    asio::io_context io;
    for (const char* addr :
         {"127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:99999", "127.0.0.1:", "127.0.0.1:0"}) {
        SCOPED_TRACE(addr);
        const auto r = DialTcp(io, addr, 1s);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text, HasSubstr("dial tcp"));
    }
}

// A listener with the smallest backlog that nobody accepts from: once its queue is full the
// kernel drops further handshakes, so a dial can only time out. Stays on loopback.
TEST(DialTcp, TimeOutIsHonoured) {
    asio::io_context io;
    asio::ip::tcp::acceptor full(io, {asio::ip::address_v4::loopback(), 0}, false);
    full.listen(0);
    const std::string target = Local(full.local_endpoint().port());
    std::vector<asio::ip::tcp::socket> queued;
    std::string lastError;
    for (int i = 0; i < 8 && lastError.empty(); ++i) {
        auto r = DialTcp(io, target, 200ms);
        if (r.ok()) {
            queued.push_back(std::move(r.value()));
        } else {
            lastError = r.error().text;
        }
    }
    EXPECT_EQ(lastError, "dial tcp " + target + ": i/o timeout");
}

TEST(DialTcp, ConnectsWithNoDelayAndKeepAlive) {
    asio::io_context io;
    asio::ip::tcp::acceptor room(io, {asio::ip::address_v4::loopback(), 0});
    const std::string target = Local(room.local_endpoint().port());
    EXPECT_TRUE(Answers(target, 1s));
    auto s = DialTcp(io, target, 1s);
    ASSERT_TRUE(s.ok()) << s.error().text;
    asio::ip::tcp::no_delay noDelay;
    s->get_option(noDelay);
    EXPECT_TRUE(noDelay.value());

    KeepAlive(*s);
    asio::socket_base::keep_alive on;
    s->get_option(on);
    EXPECT_TRUE(on.value());
#ifdef __linux__
    using asio::detail::socket_option::integer;
    integer<IPPROTO_TCP, TCP_KEEPIDLE> idle;
    integer<IPPROTO_TCP, TCP_KEEPINTVL> every;
    integer<IPPROTO_TCP, TCP_USER_TIMEOUT> deadAfter;
    s->get_option(idle);
    s->get_option(every);
    s->get_option(deadAfter);
    EXPECT_EQ(idle.value(), 3);
    EXPECT_EQ(every.value(), 2);
    EXPECT_EQ(deadAfter.value(), 30'000);
#endif
}

} // namespace
} // namespace tunelov::client
