#include "net/lan.h"
#include "net/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunelov::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const Ipv4 Loopback{{127, 0, 0, 1}};

std::string Local(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A connected pair over loopback: the dialled end and the accepted end.
struct Pair {
    TcpListener listener;
    TcpConn dialled;
    TcpConn accepted;
};

Pair Connect() {
    Pair p;
    auto l = TcpListener::Listen(0);
    EXPECT_TRUE(l.ok());
    p.listener = std::move(l.value());
    auto accepted = std::async(std::launch::async, [&p] { return p.listener.Accept(); });
    auto d = Dial(Local(p.listener.Port()), 2s);
    EXPECT_TRUE(d.ok()) << d.error().text;
    p.dialled = std::move(d.value());
    auto a = accepted.get();
    EXPECT_TRUE(a.ok()) << a.error().text;
    p.accepted = std::move(a.value());
    return p;
}

std::string ReadAll(TcpConn& c) {
    std::string out;
    char buf[1024];
    for (;;) {
        auto n = c.Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) {
            return out;
        }
        out.append(buf, *n);
    }
}

TEST(TcpConn, RoundTripBothWaysAndEndOfStream) {
    Pair p = Connect();
    EXPECT_EQ(p.dialled.RemoteAddr(), Local(p.listener.Port()));
    EXPECT_EQ(p.accepted.LocalAddr(), Local(p.listener.Port()));
    EXPECT_EQ(p.accepted.RemoteAddr(), p.dialled.LocalAddr());

    ASSERT_TRUE(p.dialled.Write("hello\n", 1s).ok());
    char buf[16];
    auto n = p.accepted.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "hello\n");

    ASSERT_TRUE(p.accepted.Write("bye", 1s).ok());
    p.accepted.Close();
    EXPECT_EQ(ReadAll(p.dialled), "bye");
    auto eof = p.dialled.Read(buf, sizeof buf);
    ASSERT_TRUE(eof.ok());
    EXPECT_EQ(*eof, 0u);
}

TEST(TcpConn, CloseFromAnotherThreadUnblocksRead) {
    Pair p = Connect();
    auto reader = std::async(std::launch::async, [&p] {
        char buf[16];
        return p.dialled.Read(buf, sizeof buf);
    });
    std::this_thread::sleep_for(50ms); // let the reader block; the result is the same if not
    p.dialled.Close();
    p.dialled.Close(); // repeatable
    auto r = reader.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "use of closed network connection");
    // The peer sees the end of the stream, and the addresses stay known.
    EXPECT_EQ(ReadAll(p.accepted), "");
    EXPECT_EQ(p.dialled.RemoteAddr(), Local(p.listener.Port()));
    EXPECT_THAT(p.dialled.Write("x", 1s).error().text, HasSubstr("closed"));
}

TEST(TcpConn, WriteToPeerThatNeverReadsTimesOut) {
    Pair p = Connect();
    const std::string big(32 << 20, 'x');
    const auto r = p.dialled.Write(big, 200ms);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, HasSubstr("i/o timeout"));
}

TEST(TcpConn, CloseUnblocksWriteWaitingForRoom) {
    Pair p = Connect();
    auto writer = std::async(std::launch::async, [&p] {
        const std::string big(32 << 20, 'x');
        return p.dialled.Write(big, 60s);
    });
    std::this_thread::sleep_for(50ms);
    p.dialled.Close();
    const auto r = writer.get();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, HasSubstr("closed"));
}

TEST(TcpListener, CloseFromAnotherThreadUnblocksAccept) {
    auto l = TcpListener::Listen(0);
    ASSERT_TRUE(l.ok());
    EXPECT_NE(l->Port(), 0);
    auto acceptor = std::async(std::launch::async, [&l] { return l->Accept(); });
    std::this_thread::sleep_for(50ms);
    l->Close();
    const auto r = acceptor.get();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, HasSubstr("closed"));
    EXPECT_FALSE(l->Accept().ok());
}

TEST(Dial, ClosedPortFailsFastWithReadableError) {
    std::uint16_t port = 0;
    {
        auto l = TcpListener::Listen(0);
        ASSERT_TRUE(l.ok());
        port = l->Port();
    }
    const auto r = Dial(Local(port), 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "dial tcp " + Local(port) + ": connection refused");
}

TEST(Dial, MalformedAddressesFail) {
    for (const char* addr : {"127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:99999", "127.0.0.1:"}) {
        SCOPED_TRACE(addr);
        const auto r = Dial(addr, 1s);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text, HasSubstr("dial tcp"));
    }
}

// A listening socket with the smallest backlog that nobody accepts from: once its queue is full
// the kernel drops further handshakes, so a dial can only time out. Stays on loopback.
TEST(Dial, TimeOutIsHonoured) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string target = Local(ntohs(addr.sin_port));

    std::vector<TcpConn> queued;
    std::string lastError;
    for (int i = 0; i < 8 && lastError.empty(); ++i) {
        auto r = Dial(target, 200ms);
        if (r.ok()) {
            queued.push_back(std::move(r.value()));
        } else {
            lastError = r.error().text;
        }
    }
    ::close(fd);
    EXPECT_EQ(lastError, "dial tcp " + target + ": i/o timeout");
}

TEST(UdpSocket, SendAndReceiveWithSender) {
    auto a = UdpSocket::Open(0);
    auto b = UdpSocket::Open(0);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->SendTo("TUNELOV?", Loopback, b->Port()).ok());
    char buf[64];
    const auto d = b->Receive(buf, sizeof buf);
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(std::string(buf, d->size), "TUNELOV?");
    EXPECT_EQ(d->from, Loopback);
    EXPECT_EQ(d->fromPort, a->Port());

    // A datagram longer than the buffer is cut to it.
    ASSERT_TRUE(a->SendTo("0123456789", Loopback, b->Port()).ok());
    const auto cut = b->Receive(buf, 4);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(std::string(buf, cut->size), "0123");
}

TEST(UdpSocket, PortUnreachableNeverBecomesAReceiveError) {
    std::uint16_t silent = 0;
    {
        auto gone = UdpSocket::Open(0);
        ASSERT_TRUE(gone.ok());
        silent = gone->Port();
    }
    auto a = UdpSocket::Open(0);
    auto b = UdpSocket::Open(0);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->SendTo("TUNELOV?", Loopback, silent).ok());
    std::this_thread::sleep_for(20ms); // give the unreachable notice time to come back
    ASSERT_TRUE(a->SendTo("TUNELOV?", Loopback, silent).ok());
    ASSERT_TRUE(b->SendTo("reply", Loopback, a->Port()).ok());
    char buf[64];
    const auto d = a->Receive(buf, sizeof buf);
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(std::string(buf, d->size), "reply");
}

TEST(UdpSocket, CloseUnblocksReceiveAndStopsSends) {
    auto s = UdpSocket::Open(0);
    ASSERT_TRUE(s.ok());
    auto receiver = std::async(std::launch::async, [&s] {
        char buf[64];
        return s->Receive(buf, sizeof buf);
    });
    std::this_thread::sleep_for(50ms);
    s->Close();
    const auto r = receiver.get();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text, HasSubstr("closed"));
    EXPECT_THAT(s->SendTo("x", Loopback, 9).error().text, HasSubstr("closed"));
}

TEST(Interfaces, ListsLoopbackWithItsAddressAndMask) {
    const auto list = Interfaces();
    ASSERT_TRUE(list.ok()) << list.error().text;
    bool found = false;
    for (const Interface& itf : list.value()) {
        for (const IfAddr& a : itf.addrs) {
            EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16);
            EXPECT_TRUE(a.mask.empty() || a.mask.size() == a.ip.size());
            if (a.ip == std::vector<std::uint8_t>{127, 0, 0, 1}) {
                found = true;
                EXPECT_TRUE(itf.loopback && itf.up);
                EXPECT_EQ(a.mask, (std::vector<std::uint8_t>{255, 0, 0, 0}));
            }
        }
    }
    EXPECT_TRUE(found);
}

TEST(Ipv4, ParseAndText) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (const Case& c :
         {Case{"192.168.1.5", true}, Case{"0.0.0.0", true}, Case{"255.255.255.255", true},
          Case{"256.1.1.1", false}, Case{"1.2.3", false}, Case{"1.2.3.4.5", false},
          Case{"1.2.3.", false}, Case{"01.2.3.4", false}, Case{"1.2.3.4 ", false}, Case{"", false},
          Case{"a.b.c.d", false}, Case{"-1.2.3.4", false}}) {
        SCOPED_TRACE(c.text);
        const auto r = ParseIpv4(c.text);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->Text(), c.text);
        }
    }
}

TEST(LanAddresses, KeepsUpIpv4InterfacesThatAreNotLoopback) {
    const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return IfAddr{.ip = {a, b, c, d}, .mask = {255, 255, 255, 0}};
    };
    const IfAddr v6{.ip = std::vector<std::uint8_t>(16, 0xfe), .mask = {}};
    const std::vector<Interface> list{
        {.name = "lo", .up = true, .loopback = true, .addrs = {v4(127, 0, 0, 1)}},
        {.name = "eth0", .up = true, .broadcast = true, .addrs = {v6, v4(10, 0, 0, 12)}},
        {.name = "eth1", .up = false, .broadcast = true, .addrs = {v4(10, 1, 0, 5)}},
        {.name = "wlan0", .up = true, .broadcast = true, .addrs = {v4(192, 168, 1, 7)}},
        {.name = "eth0:1", .up = true, .broadcast = true, .addrs = {v4(10, 0, 0, 12)}},
    };
    EXPECT_THAT(LanAddressesOf(list), testing::ElementsAre("10.0.0.12", "192.168.1.7"));
    EXPECT_THAT(LanAddressesOf(std::span<const Interface>(list.data(), 1)), testing::IsEmpty());
}

} // namespace
} // namespace tunelov::net
