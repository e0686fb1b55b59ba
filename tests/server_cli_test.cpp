// The headless host's console, run as the real program the way a teacher runs it: commands go
// to its standard input one line at a time and each reply is read before the next command. The
// program listens on the game's fixed ports, so this test belongs in a network namespace of its
// own; when the port is taken it is skipped.

#include "tests/test_peer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tunelov {
namespace {

using namespace std::chrono_literals;

// Starts the server program as a child process, with pipes on its standard input and output and a
// file for its standard error. The test then works in lockstep: it reads the banner, sends a
// command, reads one line of reply, and meanwhile watches a network peer for what the same
// commands do to a player. Quit reaps the child, and only then is the error file read for the log
// and the help text. The descriptors and the process id start at -1, which marks what is not held
// and needs no cleaning up.
class Console {
public:
    // Its standard error (the log and the help line) goes to errFile.
    explicit Console(const std::string& errFile) {
        int in[2], out[2];
        // Without the pipes from_ stays -1, which poll ignores, so the first Line times out with
        // nothing and the test is skipped.
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, STDERR_FILENO);
            // If the child kept this write end, its standard input would never reach end of file.
            close(in[1]);
            close(out[0]);
            execl(TUNELOV_SERVER_PROGRAM, "tunelov-server", "--room", "Třída", "--token", "tajne",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and buffered output
            // copied from the test process.
            _exit(127);
        }
        close(in[0]);
        // While the parent held this end, read could not report that the child had ended.
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }

    ~Console() {
        if (to_ >= 0) {
            close(to_);
        }
        // Matters when the test leaves early by a skip or a failed ASSERT. After Quit pid_ is -1,
        // so a reaped process is not signalled.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) {
            close(from_);
        }
    }

    // The next line of its standard output; nothing when it ended or stayed silent for 5 s.
    std::optional<std::string> Line() {
        for (;;) {
            // One read may bring several lines: after "a\nb\n" this call returns "a" and the next
            // returns "b" without polling.
            if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            char chunk[512];
            const ssize_t n = poll(&p, 1, 5000) == 1 ? read(from_, chunk, sizeof chunk) : 0;
            if (n <= 0) {
                return std::nullopt;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool Send(const std::string& command) {
        const std::string l = command + "\n";
        return write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }

    // Only for commands that answer on standard output; any other would leave Line waiting out its
    // 5 s.
    std::optional<std::string> Ask(const std::string& command) {
        return Send(command) ? Line() : std::nullopt;
    }

    // Its exit status once stdin says quit.
    int Quit() {
        (void)!write(to_, "quit\n", 5);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buf_;
};

TEST(ServerConsole, TheTeachersCommandsAnswerInCzech) {
    const std::string errFile =
        ::testing::TempDir() + "server_cli_" + std::to_string(getpid()) + ".err";
    Console c(errFile);
    const auto banner = c.Line();
    if (!banner) {
        GTEST_SKIP() << "the room did not start: is port 4747 taken here?";
    }
    EXPECT_TRUE(banner->starts_with("Místnost „Třída“ běží.")) << *banner;

    auto ema = testing::TestPeer::Dial(proto::GamePort);
    ASSERT_TRUE(ema);
    ema->Hello("Ema", "mys", "ema-token");
    ema->Expect(proto::Kind::Welcome);
    ema->Expect(proto::Kind::Lobby);

    struct Case {
        std::string command, reply;
    };
    // The order matters: the second "limit 5" finds the value already set, and the second rename
    // restores the name that later rows use.
    const Case before[] = {
        {"players", "1  Ema  krystaly: 0  připojený"},
        {"pause", "Teď neběží žádné kolo."},
        {"limit 4", "Limit jde nastavit jen na 0, 3, 5, 10 nebo 15 minut."},
        {"limit pět", "Limit jde nastavit jen na 0, 3, 5, 10 nebo 15 minut."},
        {"limit 5", "Časový limit kola je 5 min."},
        {"limit 5", "Tak to už je."},
        {"rename Nikdo X", "Hráč „Nikdo“ v místnosti není."},
        {"rename EMA \"Ema B\"", "Hráč „EMA“ se teď jmenuje „Ema B“."},
        {"rename \"ema b\" Ema", "Hráč „ema b“ se teď jmenuje „Ema“."},
        {"lock", "Místnost je zamčená, nová jména nepustí dovnitř."},
        {"unlock", "Místnost je odemčená."},
        {"allow Ema", "Jméno „Ema“ mezi odebranými není."},
    };
    for (const Case& k : before) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(c.Ask(k.command), k.reply);
    }
    c.Send("start"); // no reply: the round's start comes to the peer
    // Five minutes times 60 gives 300. Waiting here also ensures the round runs before the first
    // pause.
    EXPECT_EQ(ema->SkipTo(proto::Kind::Start).Limit, 300);
    const Case during[] = {
        {"pause", "Kolo je pozastavené."},          {"pause", "Tak to už je."},
        {"resume", "Kolo pokračuje za 3 s."},       {"end", "Kolo končí."},
        {"kick ema", "Hráč „ema“ je odebraný."},    {"players", "V místnosti nejsou žádní hráči."},
        {"allow EMA", "Hráč „EMA“ se smí vrátit."},
    };
    for (const Case& k : during) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(c.Ask(k.command), k.reply);
    }
    EXPECT_EQ(ema->SkipTo(proto::Kind::Kicked).Text, "Učitel tě odebral z místnosti.");
    c.Send("zamkni");
    c.Send("start hned");
    // Its reply must be the very next output line, which shows that both commands above were
    // handled and printed nothing there.
    EXPECT_EQ(c.Ask("players"), "V místnosti nejsou žádní hráči.");
    EXPECT_EQ(c.Quit(), 0);
    std::ifstream f(errFile);
    const std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(errFile.c_str());
    // Ema is gone by then, so a second start would have logged 0 players.
    EXPECT_EQ(err.find("Hra začala: 0 hráčů"), std::string::npos) << "start with words after it";
    EXPECT_NE(err.find("Neznámý příkaz. Příkazy: start, status, players, pause, resume, "
                       "limit MIN, end, kick JMÉNO, allow JMÉNO, rename JMÉNO NOVÉ, lock, "
                       "unlock, quit.\n"),
              std::string::npos)
        << err;
    // The log gives the stored name, Ema, though the commands typed EMA and ema.
    for (const char* line :
         {"Učitel nastavil časový limit kola na 5 min.", "Učitel přejmenoval hráče Ema na Ema B.",
          "Učitel odebral hráče Ema.", "Učitel pozastavil kolo v 0:00."}) {
        EXPECT_NE(err.find(line), std::string::npos) << line;
    }
}

} // namespace
} // namespace tunelov
