// tunelov-bot: many players in one process, for trying a room under load. Each bot holds a random
// arrow key for a random while and steps at a client's pace. Every bot is a connection on one
// event loop in the main thread (see swarm.h), so a thousand bots cost one thread. SIGINT and
// SIGTERM (Ctrl+C on Windows) arrive through the loop's signal_set, so no work happens in a signal
// handler; the next frame then ends the run.

#include "cmd/tunelov-bot/swarm.h"

#include "base/console.h"
#include "base/version.h"
#include "cmd/common/options.h"
#include "net/endpoint.h"
#include "proto/records.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tunelov::SteadyTime;
using tunelov::bot::Swarm;

constexpr std::string_view Usage =
    "Použití: tunelov-bot [--count N] [--name PREFIX] [--animal KLÍČ] [--seconds S] ADRESA\n"
    "\n"
    "Připojí N botů k místnosti na ADRESE (host nebo host:port, výchozí port 4747).\n"
    "Každý bot drží náhodný směr po náhodnou dobu jako hráč šipku. Na konci vypíše\n"
    "za každého bota odeslané kroky, krystaly a setkání, a kolik tiků za sekundu\n"
    "boti dostávali (nejméně, medián, nejvíce).\n"
    "\n"
    "  --count N      počet botů (výchozí 1)\n"
    "  --name PREFIX  jména PREFIX1 … PREFIXN (výchozí \"Bot\")\n"
    "  --animal KLÍČ  zvíře: mravenec, zizala, jezevec, mys, kralik, krecek, liska\n"
    "                 nebo jezek (výchozí mravenec)\n"
    "  --seconds S    jak dlouho hrát; bez něj do SIGINT/SIGTERM\n"
    "  --help         vypíše tuto nápovědu\n"
    "  --version      vypíše verzi\n"
    "\n"
    "Návratový kód: 0 vše proběhlo, 1 spojení se nepodařilo nebo přerušilo, 2 chybné volby.\n";

constexpr auto Frame = std::chrono::nanoseconds(1s) / 60;
constexpr auto ConnectTimeout = 3s; // as long as the window waits for a room
constexpr int MaxBots = 10000;

struct Args {
    int count = 1;
    std::string name = "Bot";
    std::string animal = "mravenec";
    std::optional<double> seconds;
    std::string addr;
};

constexpr std::string_view Hint = "Více v tunelov-bot --help.\n";

// A positive number of type T, or why not.
template <class T>
std::optional<std::string> positive(std::string_view flag, std::string_view text, T& to) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || !(v > 0)) {
        return std::string(flag) + " chce kladné číslo, ne \"" + std::string(text) + "\"";
    }
    to = v;
    return std::nullopt;
}

std::string animalKeys() {
    std::string keys;
    for (const auto& a : tunelov::proto::Animals) {
        keys += (keys.empty() ? "" : ", ") + std::string(a.Key);
    }
    return keys;
}

std::optional<std::string> takeAnimal(std::string_view value, std::string& to) {
    const bool known = std::any_of(tunelov::proto::Animals.begin(), tunelov::proto::Animals.end(),
                                   [&](const auto& an) { return an.Key == value; });
    if (!known) {
        return "neznámé zvíře \"" + std::string(value) + "\"; známá jsou " + animalKeys();
    }
    to = value;
    return std::nullopt;
}

std::optional<std::string> takeCount(std::string_view value, int& to) {
    if (auto why = positive("--count", value, to)) {
        return why;
    }
    if (to > MaxBots) {
        return "--count smí být nejvýš " + std::to_string(MaxBots);
    }
    return std::nullopt;
}

std::optional<std::string> takeSeconds(std::string_view value, std::optional<double>& to) {
    double seconds = 0;
    auto why = positive("--seconds", value, seconds);
    to = seconds;
    return why;
}

// The one operand: the room's address, given once.
std::optional<std::string> takeAddr(std::string_view value, std::string& to) {
    if (!to.empty()) {
        return "adresa je zadaná dvakrát";
    }
    to = value;
    return std::nullopt;
}

// The options, or the status to exit with at once (help, version, a line it cannot take).
std::variant<Args, int> parseArgs(int argc, char** argv) {
    Args a;
    const tunelov::cmd::Option options[] = {
        {"--count", true, [&](std::string_view v) { return takeCount(v, a.count); }},
        {"--name", true, tunelov::cmd::Into(a.name)},
        {"--animal", true, [&](std::string_view v) { return takeAnimal(v, a.animal); }},
        {"--seconds", true, [&](std::string_view v) { return takeSeconds(v, a.seconds); }},
    };
    const tunelov::cmd::Program program{"tunelov-bot", Usage, Hint,
                                        [&](std::string_view v) { return takeAddr(v, a.addr); }};
    if (const auto status =
            tunelov::cmd::ParseCommandLine(program, options, argc, argv, std::cout, std::cerr)) {
        return *status;
    }
    if (a.addr.empty()) {
        std::cerr << "tunelov-bot: chybí adresa místnosti\n" << Hint;
        return 2;
    }
    return a;
}

// The room's address as the window takes it: host, or host:port with port 4747 by default.
std::optional<asio::ip::tcp::endpoint> resolve(asio::io_context& io, const std::string& addr,
                                               std::string& err) {
    std::string host = addr;
    std::string port = std::to_string(tunelov::proto::GamePort);
    if (const auto colon = addr.rfind(':'); colon != std::string::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    asio::ip::tcp::resolver r(io);
    asio::error_code ec;
    const auto found = r.resolve(asio::ip::tcp::v4(), host, port, ec);
    if (ec || found.empty()) {
        err = "nelze najít adresu " + addr + " (" +
              (ec ? tunelov::net::Reason(ec) : std::string("žádná adresa IPv4")) + ")";
        return std::nullopt;
    }
    return found.begin()->endpoint();
}

// Ticks per second of every bot that got any, from its first tick to the end of the run.
void tickRates(const std::vector<tunelov::bot::BotReport>& reps, SteadyTime end) {
    std::vector<double> rates;
    for (const auto& r : reps) {
        if (r.firstTick && end > *r.firstTick) {
            rates.push_back(static_cast<double>(r.ticks) /
                            std::chrono::duration<double>(end - *r.firstTick).count());
        }
    }
    if (rates.empty()) {
        std::cout << "Tiky: žádné (kolo neběželo)\n";
        return;
    }
    std::sort(rates.begin(), rates.end());
    char line[160];
    std::snprintf(line, sizeof line,
                  "Tiky za sekundu na bota: nejméně %.1f, medián %.1f, nejvíce %.1f (%zu botů)\n",
                  rates.front(), rates[rates.size() / 2], rates.back(), rates.size());
    std::cout << line;
}

// The frames of the swarm on the loop's thread, until a signal, a failed connection, the end of
// the seconds asked for or the loss of every bot; err says why when it was a failure.
class Run {
public:
    Run(asio::io_context& io, Swarm& swarm, const Args& args, std::string addr,
        const bool& signalled)
        : io_(io), swarm_(swarm), args_(args), addr_(std::move(addr)), signalled_(signalled),
          frame_(io) {}

    void Tick() {
        const SteadyTime now = std::chrono::steady_clock::now();
        if (over(now)) {
            io_.stop();
            return;
        }
        swarm_.Frame(now);
        next_ = std::max(next_ + Frame, now); // no backlog of frames
        frame_.expires_at(next_);
        frame_.async_wait([this](const asio::error_code& ec) {
            if (!ec) {
                Tick();
            }
        });
    }
    void Cancel() { frame_.cancel(); }
    std::string err;

private:
    bool over(SteadyTime now) {
        if (signalled_ || !swarm_.ConnectError().empty() ||
            (end_ && (now >= *end_ || swarm_.Lost() == args_.count))) {
            return true;
        }
        if (!end_ && swarm_.Connected() == args_.count) {
            end_ = args_.seconds ? now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(*args_.seconds))
                                 : SteadyTime::max();
        }
        if (!end_ && now >= connectBy_) {
            err = "nelze se připojit k " + addr_ + " (vypršel čas)";
            return true;
        }
        return false;
    }

    asio::io_context& io_;
    Swarm& swarm_;
    const Args& args_;
    const std::string addr_;
    const bool& signalled_; // set on the loop's thread when SIGINT or SIGTERM came
    asio::steady_timer frame_;
    const SteadyTime connectBy_ = std::chrono::steady_clock::now() + ConnectTimeout;
    std::optional<SteadyTime> end_; // set once every bot is connected
    SteadyTime next_ = std::chrono::steady_clock::now();
};

// What each bot did, the tick rates and the drops; false when a bot lost its room.
bool summarise(const std::vector<tunelov::bot::BotReport>& reps, SteadyTime stopped, int dropped) {
    std::string out;
    bool anyLost = false;
    for (const auto& r : reps) {
        out += r.name + ": kroků " + std::to_string(r.steps) + ", krystalů " +
               std::to_string(r.crystals) + ", setkání " + std::to_string(r.meets);
        if (r.err) {
            out += " (" + *r.err + ")";
            anyLost = true;
        }
        out += "\n";
    }
    std::cout << out;
    tickRates(reps, stopped);
    std::cout << "Odpojení od místnosti: " << dropped << "\n";
    return !anyLost;
}

// Installs the wait for SIGINT and SIGTERM; false (and says why) when the system refuses it.
bool watchStop(asio::signal_set& stop, bool& signalled) {
    asio::error_code ec;
    stop.add(SIGINT, ec);
    if (!ec) {
        stop.add(SIGTERM, ec);
    }
    if (ec) {
        std::cerr << "tunelov-bot: nejde nastavit čekání na signály (" << tunelov::net::Reason(ec)
                  << ")\n";
        return false;
    }
    stop.async_wait([&signalled](const asio::error_code& e, int) {
        if (!e) {
            signalled = true;
        }
    });
    return true;
}

tunelov::bot::SwarmOptions swarmOptions(const Args& args, const asio::ip::tcp::endpoint& to) {
    tunelov::bot::SwarmOptions o;
    o.count = args.count;
    o.name = args.name;
    o.animal = args.animal;
    o.addrText = to.address().to_string() + ":" + std::to_string(to.port());
    o.onDrop = [](const std::string& name, const std::string& why) {
        std::cerr << "tunelov-bot: " << name << ": " << why << "\n";
    };
    return o;
}

// How a run went: why it failed (empty when it did not), what each bot did, when the loop
// stopped and how many bots the room dropped.
struct Outcome {
    std::string err;
    std::vector<tunelov::bot::BotReport> reps;
    SteadyTime stopped;
    int dropped = 0;
};

// Closes every bot and lets the closed connections' handlers finish before the bots go.
void windDown(asio::io_context& io, Swarm& swarm, Run& run, asio::signal_set& stop) {
    swarm.Close();
    run.Cancel();
    asio::error_code ignored;
    stop.cancel(ignored);
    io.restart();
    io.run();
}

// The swarm's frames on this thread until the run is over.
Outcome runSwarm(asio::io_context& io, asio::signal_set& stop, const bool& signalled,
                 const Args& args, const asio::ip::tcp::endpoint& to) {
    const tunelov::bot::SwarmOptions o = swarmOptions(args, to);
    Swarm swarm(io, o);
    swarm.Connect(to);
    Run run(io, swarm, args, o.addrText, signalled);
    run.Tick();
    io.run();
    Outcome out;
    out.stopped = std::chrono::steady_clock::now();
    out.err = run.err.empty() ? swarm.ConnectError() : run.err;
    out.reps = swarm.Reports();
    windDown(io, swarm, run, stop);
    out.dropped = swarm.Dropped();
    return out;
}

// The summary, and the exit status it makes.
int finish(const Outcome& out) {
    if (!out.err.empty()) {
        std::cerr << "tunelov-bot: " << out.err << "\n";
        return 1;
    }
    if (!summarise(out.reps, out.stopped, out.dropped)) {
        std::cerr << "tunelov-bot: spojení s místností se přerušilo\n";
        return 1;
    }
    return 0;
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

    asio::io_context io(1);
    bool signalled = false;
    asio::signal_set stop(io);
    if (!watchStop(stop, signalled)) {
        return 1;
    }
    std::string err;
    const auto to = resolve(io, args.addr, err);
    if (!to) {
        std::cerr << "tunelov-bot: " << err << "\n";
        return 1;
    }
    return finish(runSwarm(io, stop, signalled, args, *to));
}
