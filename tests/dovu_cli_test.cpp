// The game program's command line and its refusal to run without a screen, run as a real
// process the way a teacher starts it.

#include "base/version.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the game through the shell with `prefix` (environment changes) and `args`; a timeout
// ends a program that would wrongly open its window.
Outcome run(const std::string& prefix, const std::string& args) {
    const std::string errFile = ::testing::TempDir() + "dovu_cli_" + std::to_string(getpid());
    const std::string cmd = "env " + prefix + " timeout 20 " + TUNELOV_DOVU_PROGRAM + " " + args +
                            " 2>" + errFile + " </dev/null";
    Outcome o;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen failed";
        return o;
    }
    std::array<char, 4096> buf{};
    for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) {
        o.out.append(buf.data(), n);
    }
    const int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream f(errFile);
    std::ostringstream e;
    e << f.rdbuf();
    o.err = e.str();
    std::remove(errFile.c_str());
    return o;
}

long lines(const std::string& s) {
    return std::count(s.begin(), s.end(), '\n');
}

TEST(Command, HelpVersionAndWrongArguments) {
    struct Case {
        std::string args;
        int status;
        std::string outHas; // empty: nothing on out
        long errLines;
    };
    const std::string version = "tunelov-dovu " + std::string(tunelov::Version) + "\n";
    for (const Case& c : std::vector<Case>{
             {"--help", 0, "TUNELOV_ZVIRE", 0},
             {"-h", 0, "Porty: TCP 4747", 0},
             {"--version", 0, version, 0},
             {"--verze", 2, "", 1},
             {"--help navic", 2, "", 1},
             {"192.168.1.10", 2, "", 1},
         }) {
        SCOPED_TRACE(c.args);
        const Outcome o = run("SDL_VIDEODRIVER=dummy", c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(lines(o.err), c.errLines) << o.err;
        if (c.outHas.empty()) {
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_NE(o.out.find(c.outHas), std::string::npos) << o.out;
        }
    }
    EXPECT_EQ(run("", "--version").out, version);
}

// With no display, SDL falls back to its offscreen driver: the game must say that it needs a
// screen instead of running where nobody sees it. (That driver loads the system's EGL, whose
// allocations outlive its unloading; in the AddressSanitizer build they are not the game's leaks.)
TEST(Command, NoScreenIsOneCzechLineAndStatusOne) {
    const Outcome o = run("-u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11,offscreen "
                          "SDL_AUDIODRIVER=dummy TUNELOV_JMENO=Eva ASAN_OPTIONS=detect_leaks=0",
                          "");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(lines(o.err), 1) << o.err;
    EXPECT_NE(o.err.find("potřebuje obrazovku"), std::string::npos) << o.err;
}

} // namespace
