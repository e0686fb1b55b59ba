// The room finder: its address tables over hand-made interface lists, replies fed by hand from
// loopback sockets, and the real server's discovery responder.

#include "client/finder.h"
#include "proto/msg.h"
#include "server/server.h"
#include "tests/sockets.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tunelov::client {
namespace {

using namespace std::chrono_literals;

net::IfAddr v4(std::vector<std::uint8_t> ip, std::vector<std::uint8_t> mask) {
    return net::IfAddr{std::move(ip), std::move(mask)};
}

std::vector<std::uint8_t> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

Result<std::vector<net::Interface>> noInterfaces() {
    return std::vector<net::Interface>{};
}

std::vector<std::string> texts(const std::vector<asio::ip::address_v4>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) {
        out.push_back(ip.to_string());
    }
    return out;
}

TEST(Finder, BroadcastAndLocalAddresses) {
    const std::vector<std::uint8_t> v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<std::uint8_t> v6mask(16, 0xff);
    std::vector<std::uint8_t> mask16(16, 0xff);
    mask16[15] = 0xf0;
    const std::vector<net::Interface> ifs = {
        {"lo", true, false, true, {v4({127, 0, 0, 1}, {255, 0, 0, 0})}},
        {"eth0",
         true,
         true,
         false,
         {v4({192, 168, 1, 5}, {255, 255, 255, 0}), v4(v6, v6mask), v4(mapped(10, 1, 2, 3), mask16),
          v4({172, 16, 0, 9}, {})}},
        {"down0", false, true, false, {v4({10, 9, 9, 9}, {255, 0, 0, 0})}},
        {"wlan0", true, true, false, {v4({10, 0, 0, 12}, {255, 255, 0, 0})}},
    };
    EXPECT_EQ(texts(broadcastAddrs(ifs)),
              (std::vector<std::string>{"255.255.255.255", "127.0.0.1", "192.168.1.255",
                                        "10.1.2.15", "10.0.255.255"}));
    EXPECT_EQ(localIPs(ifs), (std::vector<std::string>{"127.0.0.1", "192.168.1.5", "10.1.2.3",
                                                       "172.16.0.9", "10.9.9.9", "10.0.0.12"}));
    EXPECT_EQ(texts(broadcastAddrs({})),
              (std::vector<std::string>{"255.255.255.255", "127.0.0.1"}));
}

// Sends datagrams from a socket bound to one loopback address, so that replies can come from
// 127.0.0.1 or from 127.0.0.2 as if from another machine's address.
class Sender {
public:
    explicit Sender(const char* from = "127.0.0.1") {
        asio::error_code ec;
        sock_.open(asio::ip::udp::v4(), ec);
        sock_.bind({asio::ip::make_address_v4(from), 0}, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    void To(std::uint16_t port, std::string_view payload) {
        asio::error_code ec;
        sock_.send_to(asio::buffer(payload), {asio::ip::address_v4::loopback(), port}, 0, ec);
    }

private:
    asio::io_context io_;
    asio::ip::udp::socket sock_{io_};
};

std::string reply(std::string name, std::int64_t port, std::int64_t players = 2) {
    return proto::EncodeRoomInfo(
        proto::RoomInfo{std::move(name), port, players, proto::Phase::Lobby, ""});
}

// A finder without a prober, with a manual clock and a chosen interface list.
struct Heard : ::testing::Test {
    ManualClock clock;
    std::vector<net::Interface> ifs;
    std::unique_ptr<Finder> f = NewFinder(
        {4748, clock.Fn(), [this] { return Result<std::vector<net::Interface>>(ifs); }, false});
    Sender out;

    // Rooms once the listener has taken in `want` of them (it runs on its own thread).
    std::vector<proto::RoomInfo> rooms(std::size_t want) {
        for (int i = 0; i < 400 && f->Rooms().size() < want; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return f->Rooms();
    }
    std::vector<std::string> addrs() {
        std::vector<std::string> a;
        for (const auto& r : f->Rooms()) {
            a.push_back(r.Addr);
        }
        return a;
    }
};

TEST_F(Heard, ReplyBecomesARoomUntilItIsStale) {
    ASSERT_NE(f->Port(), 0);
    out.To(f->Port(), reply("Sklep", 4747));
    const auto r = rooms(1);
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0], (proto::RoomInfo{"Sklep", 4747, 2, proto::Phase::Lobby, "127.0.0.1:4747"}));
    clock.Advance(3900ms);
    EXPECT_EQ(f->Rooms().size(), 1U);
    clock.Advance(100ms);
    EXPECT_EQ(f->Rooms().size(), 1U) << "exactly 4 s still counts";
    clock.Advance(100ms);
    EXPECT_TRUE(f->Rooms().empty());
    out.To(f->Port(), reply("Sklep", 4747, 5));
    const auto again = rooms(1);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].Players, 5);
}

TEST_F(Heard, PortsMakeRoomsAndJunkIsIgnored) {
    out.To(f->Port(), "not json");
    out.To(f->Port(), "[1,2]");
    out.To(f->Port(), R"({"name":7})");
    out.To(f->Port(), reply("B", 4747));
    out.To(f->Port(), R"({"port":10,"Addr":"1.2.3.4:5"})");
    const auto r = rooms(2);
    ASSERT_EQ(r.size(), 2U);
    EXPECT_EQ(r[0], (proto::RoomInfo{"", 10, 0, proto::Phase::None, "127.0.0.1:10"}))
        << "sorted as bytes";
    EXPECT_EQ(r[1].Name, "B");
}

// Wine binds a UDP socket asked for one local address to all of them, so what it sends to
// 127.0.0.1 comes from 127.0.0.1 whatever it was bound to; Windows itself sends from the address.
bool sendsFromTheBoundAddress() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
    return true;
#endif
}

TEST_F(Heard, OwnRoomHidesLoopback) {
    if (!sendsFromTheBoundAddress()) {
        GTEST_SKIP() << "under Wine a socket bound to 127.0.0.2 sends from 127.0.0.1";
    }
    Sender other("127.0.0.2");
    out.To(f->Port(), reply("Doma", 4747));
    other.To(f->Port(), reply("Doma", 4747));
    ASSERT_EQ(rooms(2).size(), 2U);

    ifs = {{"eth0", true, true, false, {v4({127, 0, 0, 2}, {255, 255, 255, 0})}}};
    EXPECT_EQ(addrs(), (std::vector<std::string>{"127.0.0.2:4747"}));
    clock.Advance(4s);
    EXPECT_EQ(addrs(), (std::vector<std::string>{"127.0.0.1:4747", "127.0.0.2:4747"}))
        << "an own room heard exactly 4 s ago is listed but hides nothing";

    clock.Advance(1ms);
    ifs.clear();
    out.To(f->Port(), reply("Doma", 4747));
    ASSERT_EQ(rooms(1).size(), 1U);
    ifs = {{"lo", true, false, true, {v4({127, 0, 0, 1}, {255, 0, 0, 0})}}};
    EXPECT_TRUE(addrs().empty()) << "a fresh room at 127.0.0.1 hides itself";
}

TEST_F(Heard, CloseKeepsTheTableUntilItAgesOut) {
    out.To(f->Port(), reply("Sklep", 4747));
    ASSERT_EQ(rooms(1).size(), 1U);
    const std::uint16_t port = f->Port();
    f->Close();
    f->Close();
    out.To(port, reply("Jiný", 4000));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(addrs(), (std::vector<std::string>{"127.0.0.1:4747"}));
    clock.Advance(4100ms);
    EXPECT_TRUE(f->Rooms().empty());
}

TEST(Finder, WithoutSocketFindsNothing) {
    FinderOptions o;
    o.interfaces = noInterfaces;
    auto f = NewFinderOn(o, Error{"no sockets today"});
    EXPECT_EQ(f->Port(), 0);
    EXPECT_TRUE(f->Rooms().empty());
    f->Close();
}

TEST(Finder, FindsTheRealServer) {
    server::Options so;
    so.gamePort = 0;
    so.probePort = 0;
    auto s = server::Server::New("Kamarádi", "", so);
    s->Log = [](std::string_view) {};
    ASSERT_TRUE(s->Listen().ok());
    // No own addresses, so the room at 127.0.0.1 is not taken for this machine's own.
    auto f = NewFinder({s->ProbePort(), {}, noInterfaces, true});
    std::vector<proto::RoomInfo> r;
    for (int i = 0; i < 600 && r.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        r = f->Rooms();
    }
    // The limited broadcast may bring a second answer from the machine's network address.
    const auto at = std::find_if(r.begin(), r.end(), [](const proto::RoomInfo& room) {
        return room.Addr.starts_with("127.0.0.1:");
    });
    ASSERT_NE(at, r.end());
    EXPECT_EQ(at->Name, "Kamarádi");
    EXPECT_EQ(at->Phase, proto::Phase::Lobby);
    EXPECT_EQ(at->Players, 0);
    EXPECT_EQ(at->Addr, "127.0.0.1:" + std::to_string(at->Port));
}

TEST(Finder, SilentPortsDoNotStopTheListener) {
    // A port where nobody answers: the probe to 127.0.0.1 brings back a port-unreachable notice.
    std::uint16_t silent = 0;
    {
        auto s = tunelov::testing::UdpSocket::Open(0);
        ASSERT_TRUE(s.ok());
        silent = s->Port();
    }
    auto f = NewFinder({silent, {}, noInterfaces, true});
    std::this_thread::sleep_for(100ms);
    Sender out;
    out.To(f->Port(), reply("Pozdě", 4747));
    std::vector<proto::RoomInfo> r;
    for (int i = 0; i < 400 && r.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        r = f->Rooms();
    }
    ASSERT_EQ(r.size(), 1U);
    // The prober sleeps a second between rounds; the destructor must not wait for it.
    const auto t0 = std::chrono::steady_clock::now();
    f.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
}

} // namespace
} // namespace tunelov::client
