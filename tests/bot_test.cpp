// The load bot against a real room on loopback: bots join, play a round at a client's pace and
// report what they did; connection failures and bad options are told in Czech.

#include "cmd/tunelov-bot/swarm.h"

#include "base/version.h"
#include "server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace tunelov::bot {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<server::Server> room() {
    server::Options o;
    o.gamePort = 0;
    o.probePort = 0;
    auto srv = server::Server::New("Zkouška", "", o);
    srv->Log = [](std::string_view) {};
    EXPECT_TRUE(srv->Listen().ok());
    return srv;
}

asio::ip::tcp::endpoint local(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Runs the loop with 60 Hz frames until done() or the time is up; false on time-out.
bool runUntil(asio::io_context& io, Swarm& s, std::chrono::milliseconds limit,
              const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done && done()) {
            return true;
        }
        s.Frame(std::chrono::steady_clock::now());
        io.run_for(16ms);
        if (io.stopped()) {
            io.restart();
        }
    }
    return done == nullptr;
}

TEST(Swarm, BotsJoinPlayAndReport) {
    auto srv = room();
    asio::io_context io;
    SwarmOptions o;
    o.count = 6;
    o.animal = "liska";
    Swarm s(io, o);
    s.Connect(local(srv->GamePort()));
    ASSERT_TRUE(runUntil(io, s, 10s, [&] { return s.SeenRoster(6) == 6; }));
    EXPECT_EQ(srv->Status().second.size(), 6u);
    EXPECT_GT(s.LobbyBytes(), 0u);

    srv->Start();
    runUntil(io, s, 2500ms, nullptr);
    for (const BotReport& r : s.Reports()) {
        SCOPED_TRACE(r.name);
        EXPECT_NE(r.id, 0);
        EXPECT_FALSE(r.err.has_value());
        // 2.5 s at 20 ticks a second; loose, since the machine is shared.
        EXPECT_GE(r.ticks, 20);
        // A held key steps at most every 150 ms, so a bot sends some steps but never a flood.
        EXPECT_GT(r.steps, 0);
        EXPECT_LE(r.steps, 2500 / 150 + 1);
    }
    s.Close();
    io.restart();
    io.run();
}

TEST(Swarm, LostRoomIsReported) {
    auto srv = room();
    asio::io_context io;
    SwarmOptions o;
    o.count = 2;
    std::vector<std::string> told;
    o.onDrop = [&](const std::string& name, const std::string&) { told.push_back(name); };
    Swarm s(io, o);
    s.Connect(local(srv->GamePort()));
    ASSERT_TRUE(runUntil(io, s, 10s, [&] { return s.Welcomed() == 2; }));
    srv.reset();
    ASSERT_TRUE(runUntil(io, s, 10s, [&] { return s.Lost() == 2; }));
    EXPECT_EQ(s.Dropped(), 2);
    EXPECT_EQ(told.size(), 2u);
    for (const BotReport& r : s.Reports()) {
        EXPECT_TRUE(r.dropped);
        ASSERT_TRUE(r.err.has_value());
        EXPECT_TRUE(r.err->starts_with("spojení se serverem se přerušilo")) << *r.err;
    }
}

// Runs the program; its exit status and everything it printed.
std::pair<int, std::string> bot(const std::string& args) {
    FILE* p = popen((std::string(TUNELOV_BOT) + " " + args + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
        out.append(buf, n);
    }
    const int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(BotProgram, OptionsAndFailuresAreTold) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, local(0));
    const auto closedPort = std::to_string(a.local_endpoint().port());
    a.close(); // nothing listens there now

    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--version", 0, "tunelov-bot " + std::string(Version)},
        {"--help", 0, "--count N"},
        {"--animal vlk 127.0.0.1", 2,
         "neznámé zvíře \"vlk\"; známá jsou mravenec, zizala, jezevec, mys, kralik, krecek, "
         "liska, jezek"},
        {"--count 0 127.0.0.1", 2, "--count chce kladné číslo"},
        {"--seconds", 2, "volbě --seconds chybí hodnota"},
        {"--count=2", 2, "chybí adresa místnosti"},
        {"--count 3 127.0.0.1:" + closedPort, 1,
         "tunelov-bot: nelze se připojit k 127.0.0.1:" + closedPort + " (connection refused)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto [status, out] = bot(c.args);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

TEST(BotProgram, PlaysForItsSecondsAndSummarises) {
    auto srv = room();
    srv->Start(); // a round is running, so the bots are placed as they join
    const auto [status, out] =
        bot("--count 3 --name Krtek --seconds 1.5 127.0.0.1:" + std::to_string(srv->GamePort()));
    EXPECT_EQ(status, 0) << out;
    for (const char* name : {"Krtek1: kroků ", "Krtek2: kroků ", "Krtek3: kroků "}) {
        EXPECT_NE(out.find(name), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Tiky za sekundu na bota: nejméně "), std::string::npos) << out;
}

} // namespace
} // namespace tunelov::bot
