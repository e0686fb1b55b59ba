// The room server under a hostile network and under churn, on loopback, with a real tick loop:
// an honest player keeps its ticks, discovery keeps answering, a newcomer is admitted
// afterwards, and descriptors, threads and memory come back near where they were.
// Under sanitizers (or with TUNELOV_SOAK_SCALE below 1) the runs are shorter and lighter.

#include "server/server.h"
#include "tests/soak/soak_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace tunelov::soak {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double DefaultScale = 0.25;
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double DefaultScale = 0.25;
constexpr bool Sanitized = true;
#else
constexpr double DefaultScale = 1;
constexpr bool Sanitized = false;
#endif
#else
constexpr double DefaultScale = 1;
constexpr bool Sanitized = false;
#endif

double Scale() {
    if (const char* s = std::getenv("TUNELOV_SOAK_SCALE")) {
        const double v = std::atof(s);
        if (v > 0 && v <= 1) {
            return v;
        }
    }
    return DefaultScale;
}

std::chrono::milliseconds Scaled(std::chrono::seconds full) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(full * Scale());
}

int Scaled(int full) {
    return std::max(1, static_cast<int>(full * Scale()));
}

struct Usage {
    std::size_t fds = 0;
    std::size_t threads = 0;
    long rssKiB = 0;
};

Usage Measure() {
    malloc_trim(0);
    Usage u;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++u.fds;
    }
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++u.threads;
    }
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            u.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return u;
}

// Under a sanitizer the allocator keeps freed memory in quarantine: RSS says nothing there.
constexpr long RssSlackKiB = 64 * 1024;

bool NearBaseline(const Usage& now, const Usage& base) {
    return now.fds <= base.fds && now.threads <= base.threads &&
           (Sanitized || now.rssKiB <= base.rssKiB + RssSlackKiB);
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        server::Options o;
        o.gamePort = 0;
        o.probePort = 0;
        srv = server::Server::New("Bouřka", "tajne", o);
        srv->Log = [this](std::string_view) { ++logLines; };
        ASSERT_TRUE(srv->Listen().ok());
    }

    // Runs load for the given time while an honest player plays and discovery is probed; then
    // checks the ticks, the probes, a newcomer, and the return to the baseline.
    void Endure(std::chrono::milliseconds span, const std::function<void()>& startLoad,
                const std::function<void()>& stopLoad) {
        ProbeChecker probes(srv->ProbePort());
        HonestPlayer honest(srv->GamePort(), "tajne");
        for (int i = 0; i < 500 && !honest.Welcomed(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(honest.Welcomed());
        std::this_thread::sleep_for(300ms);
        const Usage base = Measure();

        startLoad();
        std::this_thread::sleep_for(span);
        stopLoad();

        const double kept = honest.Finish();
        std::printf("rounds %d, ticks kept %.1f %%, probes answered %d, missed %d, log lines "
                    "%lld\n",
                    honest.Rounds(), kept * 100, probes.Answered(), probes.Missed(),
                    static_cast<long long>(logLines.load()));
        EXPECT_GE(honest.Rounds(), 1);
        EXPECT_GE(kept, 0.9);
        EXPECT_EQ(probes.Missed(), 0);
        EXPECT_GT(probes.Answered(), 0);

        const int fd = DialLoopback(srv->GamePort());
        ASSERT_GE(fd, 0);
        const std::string hello = R"({"t":"hello","name":"Nováček"})"
                                  "\n";
        ASSERT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
        timeval patience{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind(R"({"t":"welcome")", 0), 0u);
        ::close(fd);

        Usage now = Measure();
        for (auto until = Clock::now() + 2s; !NearBaseline(now, base) && Clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            now = Measure();
        }
        std::printf("descriptors %zu -> %zu, threads %zu -> %zu, RSS %ld -> %ld KiB\n", base.fds,
                    now.fds, base.threads, now.threads, base.rssKiB, now.rssKiB);
        EXPECT_TRUE(NearBaseline(now, base));
    }

    std::unique_ptr<server::Server> srv;
    std::atomic<std::int64_t> logLines{0};
};

TEST_F(Soak, GarbageStormLeavesTheRoomAnsweringAndAdmitting) {
    std::unique_ptr<Storm> storm;
    Endure(
        Scaled(20s), [&] { storm = std::make_unique<Storm>(srv->GamePort(), Scaled(8)); },
        [&] {
            storm->Stop();
            std::printf("storm connections: %lld\n", static_cast<long long>(storm->Connections()));
            EXPECT_GT(storm->Connections(), 100);
        });
}

// The churn lasts 20 s by default, so that a developer's run of the suite stays short; CI's plain
// pass runs it for two minutes (TUNELOV_CHURN_SECONDS=120).
std::chrono::seconds ChurnLength() {
    if (const char* s = std::getenv("TUNELOV_CHURN_SECONDS")) {
        const int v = std::atoi(s);
        if (v > 0 && v <= 600) {
            return std::chrono::seconds(v);
        }
    }
    return std::chrono::seconds(20);
}

TEST_F(Soak, FiftyBotsJoiningAndLeaving) {
    std::unique_ptr<Crowd> crowd;
    Endure(
        Scaled(ChurnLength()), [&] { crowd = std::make_unique<Crowd>(srv->GamePort(), 50, 5); },
        [&] {
            crowd->Stop();
            std::printf("bot joins: %lld\n", static_cast<long long>(crowd->Joins()));
            EXPECT_GT(crowd->Joins(), 50);
            EXPECT_EQ(crowd->Unwelcomed(), 0);
        });
}

} // namespace
} // namespace tunelov::soak
