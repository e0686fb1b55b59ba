// tunelov-server: hosts one room without a window. Log lines go to stderr; commands come one per
// line on stdin. The main thread runs an event loop that carries out the commands and waits for
// SIGINT/SIGTERM (Ctrl+C on Windows) through a signal_set, so no work happens in a signal
// handler; a reader thread only hands it what stdin gives. The server runs its own threads.

#include "server/server.h"

#include "base/console.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/version.h"
#include "cmd/common/options.h"
#include "net/lan.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

using tunelov::server::Act;
using tunelov::server::Server;

constexpr std::string_view Usage =
    "Použití: tunelov-server [--room NÁZEV] [--token TOKEN] [--nastupce]\n"
    "\n"
    "Spustí místnost hry Tunelov bez okna: hráči se připojují na TCP port 4747,\n"
    "místnost odpovídá na hledání na UDP portu 4748. Po startu vypíše adresy,\n"
    "na kterých ji děti najdou; záznam o dění píše na standardní chybový výstup.\n"
    "\n"
    "  --room NÁZEV    název místnosti (výchozí \"Tunelov\")\n"
    "  --token TOKEN   kdo se připojí s tímto tokenem, smí spouštět a ukončovat kola\n"
    "                  a řídit místnost jako příkazy níže;\n"
    "                  bez tokenu nesmí nikdo. Token na příkazové řádce vidí ostatní\n"
    "                  uživatelé počítače (ps); bezpečnější je proměnná prostředí\n"
    "                  TUNELOV_TOKEN.\n"
    "  --nastupce      místnost určí nástupce: když tento počítač skončí, hru\n"
    "                  povede dál počítač jednoho z hráčů (bez volby místnost\n"
    "                  skončí s ním)\n"
    "  --version       vypíše verzi programu\n"
    "  --help          vypíše tuto nápovědu\n"
    "\n"
    "Příkazy na standardním vstupu, jeden na řádek:\n"
    "  start              spustí nové kolo\n"
    "  status             vypíše fázi, připojené hráče a adresy místnosti\n"
    "  players            vypíše všechny hráče: číslo, jméno, krystaly, připojení\n"
    "  pause              pozastaví kolo (čas stojí, nikdo se nehne)\n"
    "  resume             rozběhne pozastavené kolo, hra pokračuje za 3 s\n"
    "  limit MIN          časový limit kola: 0 (žádný), 3, 5, 10 nebo 15 minut\n"
    "  end                ukončí běžící kolo\n"
    "  kick JMÉNO         odebere hráče z místnosti; se stejným jménem se nevrátí\n"
    "  allow JMÉNO        dovolí odebranému hráči vrátit se\n"
    "  rename JMÉNO NOVÉ  přejmenuje hráče (jméno s mezerou patří do uvozovek)\n"
    "  lock, unlock       zamkne místnost pro nová jména, odemkne ji\n"
    "  quit               ukončí místnost\n"
    "Jména se porovnávají bez ohledu na velká a malá písmena.\n"
    "Konec vstupu místnost neukončí; SIGINT a SIGTERM ano.\n"
    "\n"
    "Ukončovací kód: 0 po quit nebo signálu, 1 když místnost nejde spustit,\n"
    "2 při chybě v příkazové řádce.\n";

constexpr std::string_view CommandHelp =
    "Neznámý příkaz. Příkazy: start, status, players, pause, resume, limit MIN, end, "
    "kick JMÉNO, allow JMÉNO, rename JMÉNO NOVÉ, lock, unlock, quit.\n";
constexpr std::size_t MaxCommand = 4096;
// The commands that take nothing after them; with something they are not understood.
constexpr std::string_view Bare[] = {"start",  "status", "quit", "players", "pause",
                                     "resume", "end",    "lock", "unlock"};

struct Args {
    std::string room = "Tunelov";
    std::string token;
    bool tokenGiven = false;
    bool heirs = false;
};

constexpr std::string_view Hint =
    "Použití: tunelov-server [--room NÁZEV] [--token TOKEN] [--nastupce]; více v --help.\n";

// Given even when empty: then no one has the host's rights.
std::optional<std::string> takeToken(std::string_view value, Args& a) {
    a.token = value;
    a.tokenGiven = true;
    return std::nullopt;
}

// The options, or the status to exit with at once (help, version, a line it cannot take). The
// token comes from TUNELOV_TOKEN unless the command line gives one.
std::variant<Args, int> parseArgs(int argc, char** argv) {
    Args a;
    const tunelov::cmd::Option options[] = {
        {"--room", true, tunelov::cmd::Into(a.room)},
        {"--token", true, [&](std::string_view v) { return takeToken(v, a); }},
        {"--nastupce", false, tunelov::cmd::Switch(a.heirs)},
    };
    const tunelov::cmd::Program program{"tunelov-server", Usage, Hint, {}};
    if (const auto status =
            tunelov::cmd::ParseCommandLine(program, options, argc, argv, std::cout, std::cerr)) {
        return *status;
    }
    if (!a.tokenGiven) {
        if (auto env = tunelov::EnvUtf8("TUNELOV_TOKEN")) {
            a.token = std::move(*env);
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

// Splits off the first argument: a word, or a text in double quotes (for names with spaces).
std::pair<std::string_view, std::string_view> firstArg(std::string_view args) {
    args = trim(args);
    std::size_t end = args.find_first_of(" \t");
    std::string_view arg = args.substr(0, end);
    if (args.size() > 1 && args[0] == '"') {
        end = args.find('"', 1);
        arg = args.substr(1, end == std::string_view::npos ? end : end - 1);
        end = end == std::string_view::npos ? end : end + 1;
    }
    return {arg, end == std::string_view::npos ? std::string_view() : trim(args.substr(end))};
}

// A name as typed, without the double quotes around it if it has them.
std::string_view unquote(std::string_view s) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        s = s.substr(1, s.size() - 2);
    }
    return s;
}

// What the console says when an act did not happen; "{}" stands for the name the act was about.
constexpr std::pair<Act, std::string_view> Refusals[] = {
    {Act::Unchanged, "Tak to už je."},
    {Act::NoRound, "Teď neběží žádné kolo."},
    {Act::NoPlayer, "Hráč {} v místnosti není."},
    {Act::TwoPlayers, "Jméno {} má víc hráčů, nejde poznat, kterého myslíš."},
    {Act::IsHost, "Hostitele odebrat nejde."},
    {Act::BadName, "Takové jméno dát nejde: je prázdné, nebo ho už má jiný hráč."},
    {Act::BadLimit, "Limit jde nastavit jen na 0, 3, 5, 10 nebo 15 minut."},
    {Act::NotBanned, "Jméno {} mezi odebranými není."},
};

// The reply to an act that did not happen, or empty when it did.
std::string refusal(Act a, std::string_view name) {
    for (const auto& [act, text] : Refusals) {
        if (act != a) {
            continue;
        }
        std::string out(text);
        if (const std::size_t at = out.find("{}"); at != std::string::npos) {
            out.replace(at, 2, "„" + std::string(name) + "“");
        }
        return out;
    }
    return "";
}

void say(std::string_view line) {
    std::cout << line << "\n" << std::flush;
}

void reply(Act a, std::string_view done, std::string_view name = "") {
    const std::string no = refusal(a, name);
    say(no.empty() ? done : std::string_view(no));
}

void listPlayers(Server& srv) {
    const auto players = srv.Players();
    std::string out = players.empty() ? "V místnosti nejsou žádní hráči.\n" : "";
    for (const auto& p : players) {
        out += std::to_string(p.ID) + "  " + p.Name + "  krystaly: " + std::to_string(p.Score) +
               (p.Online ? "  připojený\n" : "  odpojený\n");
    }
    std::cout << out << std::flush;
}

void setLimit(Server& srv, std::string_view arg) {
    int minutes = -1;
    const auto r = std::from_chars(arg.data(), arg.data() + arg.size(), minutes);
    if (r.ec != std::errc() || r.ptr != arg.data() + arg.size() || minutes < 0 || minutes > 60) {
        minutes = -1; // refused below, with the allowed values
    }
    const Act a = srv.SetLimit(minutes * 60);
    reply(a, minutes == 0 ? "Časový limit je zrušený."
                          : "Časový limit kola je " + std::to_string(minutes) + " min.");
}

// The teacher's acts on a player; false when cmd is none of them.
bool playerCommand(Server& srv, std::string_view cmd, std::string_view rest) {
    const std::string_view args = unquote(rest);
    if (cmd == "kick") {
        reply(srv.Kick(args), "Hráč „" + std::string(args) + "“ je odebraný.", args);
    } else if (cmd == "allow") {
        reply(srv.Allow(args), "Hráč „" + std::string(args) + "“ se smí vrátit.", args);
    } else if (cmd == "rename") {
        const auto [name, quoted] = firstArg(rest);
        const std::string_view newName = unquote(quoted);
        reply(srv.Rename(name, newName),
              "Hráč „" + std::string(name) + "“ se teď jmenuje „" + std::string(newName) + "“.",
              name);
    } else {
        return false;
    }
    return true;
}

// The acts on the round and the room; false when cmd is none of them.
bool roomCommand(Server& srv, std::string_view cmd, std::string_view args) {
    if (cmd == "pause") {
        reply(srv.Pause(), "Kolo je pozastavené.");
    } else if (cmd == "resume") {
        reply(srv.Resume(), "Kolo pokračuje za 3 s.");
    } else if (cmd == "end") {
        reply(srv.End(), "Kolo končí.");
    } else if (cmd == "limit") {
        setLimit(srv, args);
    } else if (cmd == "lock") {
        reply(srv.Lock(true), "Místnost je zamčená, nová jména nepustí dovnitř.");
    } else if (cmd == "unlock") {
        reply(srv.Lock(false), "Místnost je odemčená.");
    } else if (cmd == "players") {
        listPlayers(srv);
    } else {
        return false;
    }
    return true;
}

void printStatus(Server& srv) {
    const auto [phase, lines] = srv.Status();
    std::string out = std::string(tunelov::proto::PhaseText(phase)) + "\n";
    for (const auto& l : lines) {
        out += l + "\n";
    }
    out += whereLine() + "\n";
    std::cout << out << std::flush;
}

// Runs one command; false when the program is to end.
bool command(Server& srv, std::string_view line) {
    const auto [cmd, args] = firstArg(line);
    if (cmd.empty()) {
        return true;
    }
    if (!args.empty() && std::find(std::begin(Bare), std::end(Bare), cmd) != std::end(Bare)) {
        std::cerr << CommandHelp;
    } else if (cmd == "start") {
        srv.Start();
    } else if (cmd == "status") {
        printStatus(srv);
    } else if (cmd == "quit") {
        return false;
    } else if (!roomCommand(srv, cmd, args) && !playerCommand(srv, cmd, args)) {
        std::cerr << CommandHelp;
    }
    return true;
}

// The commands typed on stdin, run on the loop's thread. A reader thread blocks on stdin and
// posts each piece it reads; the loop stops after quit. No system wakes a read of stdin portably,
// so a reader still waiting when the program ends is left to the process's end: it reaches the
// loop only through link_, which the destructor empties first.
class Console {
public:
    Console(asio::io_context& io, Server& srv)
        : io_(io), srv_(srv), link_(std::make_shared<Link>()) {
        link_->io = &io;
    }
    ~Console() {
        {
            tunelov::MutexLock lk(link_->mu);
            link_->io = nullptr;
        }
        if (link_->ended.load()) {
            reader_.join();
        } else if (reader_.joinable()) {
            reader_.detach();
        }
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void Start() {
        reader_ = std::thread([this, link = link_] { read(*link); });
    }

private:
    struct Link {
        tunelov::Mutex mu;
        asio::io_context* io GUARDED_BY(mu) = nullptr; // null once the console is gone
        std::atomic<bool> ended{false};                // the reader has returned
    };

    // On the reader thread; touches nothing of the console but what it posts through link.
    void read(Link& link) {
        char buf[4096];
        long n = 0;
        do {
            n = tunelov::ReadStdin(buf, sizeof buf);
            tunelov::MutexLock lk(link.mu);
            if (link.io == nullptr) {
                break;
            }
            if (n > 0) {
                asio::post(*link.io, [this, piece = std::string(buf, static_cast<std::size_t>(n))] {
                    input(piece);
                });
            } else {
                asio::post(*link.io, [this] { finish(); });
            }
        } while (n > 0);
        link.ended.store(true);
    }

    void input(std::string_view piece) {
        pending_.append(piece);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!command(srv_, line)) {
                io_.stop();
                return;
            }
        }
        if (pending_.size() > MaxCommand) {
            pending_.clear();
            std::cerr << CommandHelp;
        }
    }

    // The end of stdin: a last line without a newline still counts; the room goes on.
    void finish() {
        if (!pending_.empty() && !command(srv_, std::exchange(pending_, {}))) {
            io_.stop();
        }
    }

    asio::io_context& io_;
    Server& srv_;
    std::string pending_; // on the loop's thread only
    std::shared_ptr<Link> link_;
    std::thread reader_;
};

// SIGINT and SIGTERM stop the loop; false (and says why) when the system refuses the wait.
bool watchStop(asio::io_context& io, asio::signal_set& stop) {
    asio::error_code ec;
    stop.add(SIGINT, ec);
    if (!ec) {
        stop.add(SIGTERM, ec);
    }
    if (ec) {
        std::cerr << "tunelov-server: nejde nastavit čekání na signály (" << ec.message() << ")\n";
        return false;
    }
    stop.async_wait([&io](const asio::error_code& e, int) {
        if (!e) {
            io.stop();
        }
    });
    return true;
}

// The room listening on the game port; nothing (and the reason said) when the port is taken.
std::unique_ptr<Server> openRoom(const Args& args) {
    tunelov::server::Options opts;
    opts.heirs = args.heirs;
    auto srv = Server::New(args.room, args.token, opts);
    if (const auto r = srv->Listen(); !r.ok()) {
        std::cerr << "tunelov-server: místnost nejde spustit, port 4747 je obsazený nebo "
                     "nedostupný – neběží už tu jiná místnost? ("
                  << r.error().text << ")\n";
        return nullptr;
    }
    return srv;
}

} // namespace

int main(int argc, char** argv) {
    tunelov::UseUtf8Console();
    tunelov::Utf8Args utf8(argc, argv);
    const auto parsed = parseArgs(utf8.argc(), utf8.argv());
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const Args& args = std::get<Args>(parsed);

    // Installed before the server's threads start, so a signal never finds a thread that would
    // take it the default way.
    asio::io_context io(1);
    asio::signal_set stop(io);
    if (!watchStop(io, stop)) {
        return 1;
    }
    auto srv = openRoom(args);
    if (!srv) {
        return 1;
    }
    std::cout << "Místnost „" << args.room << "“ běží. " << whereLine() << "\n" << std::flush;
    Console console(io, *srv);
    console.Start();
    io.run();
    srv.reset();
    return 0;
}
