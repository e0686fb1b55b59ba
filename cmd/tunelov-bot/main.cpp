// tunelov-bot: many players in one process, for trying a room under load. Each bot holds a
// random arrow key for a random while, calling Move as the window does while a key is held.
// One thread drives every bot at 60 Hz; each client runs its own reader and walker. SIGINT and
// SIGTERM are blocked and polled between frames, so no work happens in a signal handler.

#include "client/client.h"

#include "base/stop_signals.h"

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tunelov::client::Client;

constexpr std::string_view Usage =
    "Použití: tunelov-bot [--count N] [--name PREFIX] [--animal KLÍČ] [--seconds S] ADRESA\n"
    "\n"
    "Připojí N botů k místnosti na ADRESE (host nebo host:port, výchozí port 4747).\n"
    "Každý bot drží náhodný směr po náhodnou dobu jako hráč šipku. Na konci vypíše\n"
    "za každého bota odeslané kroky, krystaly a setkání.\n"
    "\n"
    "  --count N      počet botů (výchozí 1)\n"
    "  --name PREFIX  jména PREFIX1 … PREFIXN (výchozí \"Bot\")\n"
    "  --animal KLÍČ  zvíře, např. liska (výchozí mravenec)\n"
    "  --seconds S    jak dlouho hrát; bez něj do SIGINT/SIGTERM\n"
    "  --help         vypíše tuto nápovědu\n";

constexpr auto Frame = std::chrono::nanoseconds(1s) / 60;
constexpr std::array<const char*, 4> Letters = {"u", "d", "l", "r"};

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

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            std::exit(0);
        }
        if (!arg.starts_with("--")) {
            if (!a.addr.empty()) {
                usageError("adresa je zadaná dvakrát");
            }
            a.addr = arg;
            continue;
        }
        if (i + 1 >= argc) {
            usageError("volbě " + std::string(arg) + " chybí hodnota");
        }
        const std::string_view value = argv[++i];
        if (arg == "--count") {
            a.count = number<int>(arg, value);
        } else if (arg == "--name") {
            a.name = value;
        } else if (arg == "--animal") {
            a.animal = value;
        } else if (arg == "--seconds") {
            a.seconds = number<double>(arg, value);
        } else {
            usageError("neznámá volba " + std::string(arg));
        }
    }
    if (a.addr.empty()) {
        usageError("chybí adresa místnosti");
    }
    return a;
}

// One bot: its client and the key it holds, counted in 60 Hz ticks like the window counts them.
struct Bot {
    std::string name;
    std::unique_ptr<Client> c;
    const char* dir = "r";
    int held = 0;    // ticks the key has been down
    int holdFor = 0; // ticks until the bot lets go and picks another key
};

// The window's key repeat: a press on tick 1, then every third tick from tick 15.
bool repeats(int held) {
    return held == 1 || (held >= 15 && (held - 15) % 3 == 0);
}

void drive(Bot& b, std::mt19937_64& rng) {
    if (++b.held > b.holdFor) {
        b.dir = Letters[std::uniform_int_distribution<std::size_t>(0, 3)(rng)];
        b.holdFor = std::uniform_int_distribution<int>(18, 120)(rng); // 0.3 to 2 s
        b.held = 1;
    }
    if (repeats(b.held)) {
        b.c->Move(b.dir);
    }
}

bool stopSignalled(const sigset_t& sigs) {
    timespec zero{};
    return sigtimedwait(&sigs, nullptr, &zero) > 0;
}

// Steps sent, crystals and meetings of one bot, on one line.
void summary(Bot& b) {
    std::lock_guard lk(b.c->Mu);
    const auto [me, inRound] = b.c->Me();
    std::int64_t meets = 0;
    for (const auto& m : b.c->Meets) {
        meets += (m.A == b.c->ID || m.B == b.c->ID) ? 1 : 0;
    }
    std::cout << b.name << ": kroků " << b.c->StepsSent() << ", krystalů "
              << (inRound ? me.Score : 0) << ", setkání " << meets;
    if (b.c->Err) {
        std::cout << " (" << *b.c->Err << ")";
    }
    std::cout << "\n";
}

bool lost(Bot& b) {
    std::lock_guard lk(b.c->Mu);
    return b.c->Err.has_value();
}

} // namespace

int main(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);

    // Blocked before any client starts its threads, so only the polling below sees them.
    const sigset_t sigs = tunelov::BlockStopSignals();

    std::vector<Bot> bots;
    for (int i = 1; i <= args.count; ++i) {
        Bot b;
        b.name = args.name + std::to_string(i);
        auto c = Client::Dial(args.addr, b.name, args.animal, "");
        if (!c) {
            std::cerr << "tunelov-bot: " << b.name << " se nepřipojil k " << args.addr << ": "
                      << c.error().text << "\n";
            return 1;
        }
        b.c = std::move(c.value());
        bots.push_back(std::move(b));
    }

    std::mt19937_64 rng(std::random_device{}());
    const auto begin = std::chrono::steady_clock::now();
    const auto end = args.seconds ? begin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(*args.seconds))
                                  : std::chrono::steady_clock::time_point::max();
    auto next = begin;
    bool anyLost = false;
    while (!stopSignalled(sigs) && std::chrono::steady_clock::now() < end) {
        bool allLost = true;
        for (Bot& b : bots) {
            if (lost(b)) {
                anyLost = true;
                continue;
            }
            allLost = false;
            drive(b, rng);
        }
        if (allLost) {
            break;
        }
        next = std::max(next + Frame, std::chrono::steady_clock::now()); // no backlog of frames
        std::this_thread::sleep_until(next);
    }

    for (Bot& b : bots) {
        anyLost = anyLost || lost(b);
        summary(b);
    }
    if (anyLost) {
        std::cerr << "tunelov-bot: spojení s místností se přerušilo\n";
        return 1;
    }
    return 0;
}
