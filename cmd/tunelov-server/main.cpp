// tunelov-server: hosts one room without a window. Log lines go to stderr; commands come one per
// line on stdin. One thread waits on stdin and on SIGINT/SIGTERM (through a signalfd, so no work
// happens in a signal handler); the server runs its own threads.

#include "server/server.h"

#include "base/stop_signals.h"
#include "base/version.h"
#include "net/lan.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using tunelov::server::Server;

constexpr std::string_view Usage =
    "Použití: tunelov-server [--room NÁZEV] [--token TOKEN]\n"
    "\n"
    "Spustí místnost hry Tunelov bez okna: hráči se připojují na TCP port 4747,\n"
    "místnost odpovídá na hledání na UDP portu 4748. Po startu vypíše adresy,\n"
    "na kterých ji děti najdou; záznam o dění píše na standardní chybový výstup.\n"
    "\n"
    "  --room NÁZEV    název místnosti (výchozí \"Tunelov\")\n"
    "  --token TOKEN   kdo se připojí s tímto tokenem, smí spouštět a ukončovat kola;\n"
    "                  bez tokenu nesmí nikdo. Token na příkazové řádce vidí ostatní\n"
    "                  uživatelé počítače (ps); bezpečnější je proměnná prostředí\n"
    "                  TUNELOV_TOKEN.\n"
    "  --version       vypíše verzi programu\n"
    "  --help          vypíše tuto nápovědu\n"
    "\n"
    "Příkazy na standardním vstupu, jeden na řádek:\n"
    "  start    spustí nové kolo\n"
    "  status   vypíše fázi, připojené hráče a adresy místnosti\n"
    "  quit     ukončí místnost\n"
    "Konec vstupu místnost neukončí; SIGINT a SIGTERM ano.\n"
    "\n"
    "Ukončovací kód: 0 po quit nebo signálu, 1 když místnost nejde spustit,\n"
    "2 při chybě v příkazové řádce.\n";

constexpr std::string_view CommandHelp = "Neznámý příkaz. Příkazy: start, status, quit.\n";
constexpr std::size_t MaxCommand = 4096;

struct Args {
    std::string room = "Tunelov";
    std::string token;
    bool tokenGiven = false;
};

[[noreturn]] void usageError(std::string_view why) {
    std::cerr << "tunelov-server: " << why << "\n"
              << "Použití: tunelov-server [--room NÁZEV] [--token TOKEN]; více v --help.\n";
    std::exit(2);
}

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            std::exit(0);
        }
        if (arg == "--version") {
            std::cout << "tunelov-server " << tunelov::Version << "\n";
            std::exit(0);
        }
        std::string* target = nullptr;
        std::string_view name = arg;
        std::string_view value;
        bool inline_ = false;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_ = true;
        }
        if (name == "--room") {
            target = &a.room;
        } else if (name == "--token") {
            target = &a.token;
            a.tokenGiven = true;
        } else {
            usageError("neznámá volba " + std::string(arg));
        }
        if (!inline_) {
            if (i + 1 >= argc) {
                usageError("u volby " + std::string(name) + " chybí hodnota");
            }
            value = argv[++i];
        }
        *target = std::string(value);
    }
    if (!a.tokenGiven) {
        if (const char* env = std::getenv("TUNELOV_TOKEN")) {
            a.token = env;
        }
    }
    return a;
}

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) {
        return {};
    }
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Where children connect: this computer's classroom addresses, or why there are none.
std::string whereLine() {
    const std::vector<std::string> addrs = tunelov::net::LanAddresses();
    if (addrs.empty()) {
        return "Počítač není připojený k žádné síti: připojit se jde jen z něj samého "
               "(adresa 127.0.0.1).";
    }
    std::string out = "Děti se připojí na adrese ";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        out += (i == 0 ? "" : " nebo ") + addrs[i];
    }
    return out + ".";
}

// Runs one command; false when the program is to end.
bool command(Server& srv, std::string_view line) {
    const std::string_view cmd = trim(line);
    if (cmd.empty()) {
        return true;
    }
    if (cmd == "start") {
        srv.Start();
    } else if (cmd == "status") {
        const auto [phase, lines] = srv.Status();
        std::string out = phase + "\n";
        for (const auto& l : lines) {
            out += l + "\n";
        }
        out += whereLine() + "\n";
        std::cout << out << std::flush;
    } else if (cmd == "quit") {
        return false;
    } else {
        std::cerr << CommandHelp;
    }
    return true;
}

// Waits on stdin and the signals until quit, a signal, or (with stdin closed) a signal only.
void serveCommands(Server& srv, int sigfd) {
    std::string pending;
    bool stdinOpen = true;
    for (;;) {
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, stdinOpen ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (!stdinOpen || fds[1].revents == 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            stdinOpen = false;
            if (!pending.empty() && !command(srv, pending)) {
                return;
            }
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!command(srv, line)) {
                return;
            }
        }
        if (pending.size() > MaxCommand) {
            pending.clear();
            std::cerr << CommandHelp;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);

    // Blocked before any thread starts, so every thread inherits the mask and the signals wait
    // for the signalfd.
    const sigset_t stop = tunelov::BlockStopSignals();
    const int sigfd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::cerr << "tunelov-server: nejde nastavit čekání na signály (" << std::strerror(errno)
                  << ")\n";
        return 1;
    }

    auto srv = Server::New(args.room, args.token);
    if (const auto r = srv->Listen(); !r.ok()) {
        std::cerr << "tunelov-server: místnost nejde spustit, port 4747 je obsazený nebo "
                     "nedostupný – neběží už tu jiná místnost? ("
                  << r.error().text << ")\n";
        return 1;
    }
    std::cout << "Místnost „" << args.room << "“ běží. " << whereLine() << "\n" << std::flush;
    serveCommands(*srv, sigfd);
    srv.reset();
    close(sigfd);
    return 0;
}
