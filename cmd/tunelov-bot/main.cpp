// tunelov-bot: many players in one process, for trying a room under load. Each bot holds a random
// arrow key for a random while and steps at a client's pace. Every bot is a connection on one
// event loop in the main thread (see swarm.h), so a thousand bots cost one thread. SIGINT and
// SIGTERM are blocked and polled between frames, so no work happens in a signal handler.

#include "cmd/tunelov-bot/swarm.h"

#include "base/stop_signals.h"
#include "base/version.h"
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

[[noreturn]] void usageError(std::string_view why) {
    std::cerr << "tunelov-bot: " << why << "\nVíce v tunelov-bot --help.\n";
    std::exit(2);
}

template <class T> T number(std::string_view flag, std::string_view text) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || !(v > 0)) {
        usageError(std::string(flag) + " chce kladné číslo, ne \"" + std::string(text) + "\"");
    }
    return v;
}

std::string animalKeys() {
    std::string keys;
    for (const auto& a : tunelov::proto::Animals) {
        keys += (keys.empty() ? "" : ", ") + std::string(a.Key);
    }
    return keys;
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
            std::cout << "tunelov-bot " << tunelov::Version << "\n";
            std::exit(0);
        }
        if (!arg.starts_with("--")) {
            if (!a.addr.empty()) {
                usageError("adresa je zadaná dvakrát");
            }
            a.addr = arg;
            continue;
        }
        std::string_view flag = arg;
        std::string_view value;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            flag = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (flag == "--count" || flag == "--name" || flag == "--animal" ||
                   flag == "--seconds") {
            if (i + 1 >= argc) {
                usageError("volbě " + std::string(flag) + " chybí hodnota");
            }
            value = argv[++i];
        }
        if (flag == "--count") {
            a.count = number<int>(flag, value);
            if (a.count > MaxBots) {
                usageError("--count smí být nejvýš " + std::to_string(MaxBots));
            }
        } else if (flag == "--name") {
            a.name = value;
        } else if (flag == "--animal") {
            const bool known =
                std::any_of(tunelov::proto::Animals.begin(), tunelov::proto::Animals.end(),
                            [&](const auto& an) { return an.Key == value; });
            if (!known) {
                usageError("neznámé zvíře \"" + std::string(value) + "\"; známá jsou " +
                           animalKeys());
            }
            a.animal = value;
        } else if (flag == "--seconds") {
            a.seconds = number<double>(flag, value);
        } else {
            usageError("neznámá volba " + std::string(arg));
        }
    }
    if (a.addr.empty()) {
        usageError("chybí adresa místnosti");
    }
    return a;
}

bool stopSignalled(const sigset_t& sigs) {
    timespec zero{};
    return sigtimedwait(&sigs, nullptr, &zero) > 0;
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
              (ec ? tunelov::bot::Reason(ec) : std::string("žádná adresa IPv4")) + ")";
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

} // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    const sigset_t sigs = tunelov::BlockStopSignals();

    asio::io_context io(1);
    std::string err;
    const auto to = resolve(io, args.addr, err);
    if (!to) {
        std::cerr << "tunelov-bot: " << err << "\n";
        return 1;
    }

    tunelov::bot::SwarmOptions o;
    o.count = args.count;
    o.name = args.name;
    o.animal = args.animal;
    o.addrText = to->address().to_string() + ":" + std::to_string(to->port());
    o.onDrop = [](const std::string& name, const std::string& why) {
        std::cerr << "tunelov-bot: " << name << ": " << why << "\n";
    };
    Swarm swarm(io, o);
    swarm.Connect(*to);

    const auto connectBy = std::chrono::steady_clock::now() + ConnectTimeout;
    std::optional<SteadyTime> end; // set once every bot is connected
    asio::steady_timer frame(io);
    SteadyTime next = std::chrono::steady_clock::now();
    const std::function<void()> tick = [&] {
        const SteadyTime now = std::chrono::steady_clock::now();
        if (stopSignalled(sigs) || !swarm.ConnectError().empty() ||
            (end && (now >= *end || swarm.Lost() == args.count))) {
            io.stop();
            return;
        }
        if (!end && swarm.Connected() == args.count) {
            end = args.seconds ? now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::duration<double>(*args.seconds))
                               : SteadyTime::max();
        }
        if (!end && now >= connectBy) {
            err = "nelze se připojit k " + o.addrText + " (vypršel čas)";
            io.stop();
            return;
        }
        swarm.Frame(now);
        next = std::max(next + Frame, now); // no backlog of frames
        frame.expires_at(next);
        frame.async_wait([&](const asio::error_code& ec) {
            if (!ec) {
                tick();
            }
        });
    };
    tick();
    io.run();
    const SteadyTime stopped = std::chrono::steady_clock::now();

    if (err.empty()) {
        err = swarm.ConnectError();
    }
    const auto reps = swarm.Reports();
    swarm.Close();
    frame.cancel();
    io.restart();
    io.run(); // lets the closed connections' handlers finish before the bots go

    if (!err.empty()) {
        std::cerr << "tunelov-bot: " << err << "\n";
        return 1;
    }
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
    std::cout << "Odpojení od místnosti: " << swarm.Dropped() << "\n";
    if (anyLost) {
        std::cerr << "tunelov-bot: spojení s místností se přerušilo\n";
        return 1;
    }
    return 0;
}
