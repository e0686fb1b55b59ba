// wifi_probe (a test tool): the measured child of the wifi test, a real client::Client that walks
// like a child holding an arrow key and writes down what a window would live through. With
// --watch it is the reference instead: an observer on a good link whose tick times say when the
// room sent each state.
//
// The main thread looks at the client every 2 ms (ticks are 50 ms apart, so a tick's arrival is
// known to 2 ms) and, every 60th of a second, does what a window's frame does: reads the drawn
// own square and holds the arrow key (Move). A dropped connection is dialled again at once, as
// the window does, with the same name; a round whose ticks stay away for client::ResumeAfter is
// taken over on a fresh connection (client::Resume), which goes on dialling while the own steps
// stay unconfirmed as long, as the window does. Everything goes to the
// log, one line per event, with the steady clock's seconds (CLOCK_MONOTONIC, shared by every
// namespace, so the wifi test can set these beside the relay's and the reference's times):
//   G t            a round is on: the first look that shows the own animal (any look with
//                  --watch) in a round this client had not seen yet
//   E t            the round ended
//   T t conn n fp q   n new ticks; fp the bots' positions hashed; q the room's last own step
//   S t conn seq   a step was sent
//   C t dx dy      the drawn own square moved other than one step the way the key was held
//   J t id dist    another animal, drawn as the window draws it (client::Interp), moved more
//                  than a square between two frames
//   D t            the connection dropped;  R t conn  dialled (again)
//   K t conn       a fresh connection took the seat over (conn is the new one)
//   L t late       this process woke late by that many seconds (a busy computer, not the link)
//
// Usage: wifi_probe --addr HOST --log FILE [--name NAME] [--seconds S] [--watch]
// It plays S seconds from joining, then leaves.

#include "client/client.h"
#include "client/interp.h"
#include "client/resume.h"
#include "proto/records.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tunelov::MutexLock;
using tunelov::SteadyTime;
using tunelov::client::Client;
using Steady = std::chrono::steady_clock;

constexpr auto Look = 2ms;
constexpr auto Frame = std::chrono::nanoseconds(1s) / 60;
constexpr auto LateBy = 100ms;  // a look this late means the computer held this process up
constexpr auto DialFor = 20s;   // a rejoin gives up after this
constexpr int MaxStraight = 24; // steps one way before turning, so the walk crosses the map
constexpr std::string_view BotPrefix = "Bot";

struct Way {
    const char* letter;
    std::int64_t dx, dy;
};
constexpr std::array<Way, 4> Ways{{{"u", 0, -1}, {"d", 0, 1}, {"l", -1, 0}, {"r", 1, 0}}};

struct Args {
    std::string addr, log, name = "Sonda";
    double seconds = 30;
    bool watch = false;
};

// Whether (dx, dy) is one or more steps the way w: more than one when this process was held up
// for longer than a step takes.
bool forward(std::int64_t dx, std::int64_t dy, const Way& w) {
    const std::int64_t k = dx * w.dx + dy * w.dy;
    return k >= 1 && dx == k * w.dx && dy == k * w.dy;
}

double secs(SteadyTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view f = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (f == "--watch") {
            a.watch = true;
            continue;
        }
        if (v == nullptr) {
            std::fprintf(stderr, "wifi_probe: %s wants a value\n", argv[i]);
            std::exit(2);
        }
        ++i;
        if (f == "--addr" || f == "--log" || f == "--name") {
            (f == "--addr" ? a.addr : f == "--log" ? a.log : a.name) = v;
        } else if (f == "--seconds") {
            a.seconds = std::atof(v);
        } else {
            std::fprintf(stderr, "wifi_probe: unknown option %s\n", argv[i - 1]);
            std::exit(2);
        }
    }
    if (a.addr.empty() || a.log.empty()) {
        std::fprintf(stderr, "usage: wifi_probe --addr HOST --log FILE [--name N] "
                             "[--seconds S] [--watch]\n");
        std::exit(2);
    }
    return a;
}

class Probe {
public:
    Probe(Args args, std::FILE* log) : args_(std::move(args)), log_(log) {}
    int Run();

private:
    bool dial();
    void adopt(std::unique_ptr<Client> c);
    void takeOver(std::unique_ptr<Client> c);
    void keepSeat(bool quiet, bool stuck, const std::string& key);
    std::unique_ptr<Client> awaitSeat();
    bool look() REQUIRES(c_->Mu); // false once the connection dropped
    void tick() REQUIRES(c_->Mu);
    const char* frame() REQUIRES(c_->Mu);
    void turn() REQUIRES(c_->Mu);
    void drawOthers() REQUIRES(c_->Mu);
    bool rock(const tunelov::proto::Pos& own, int w) const REQUIRES(c_->Mu);
    std::uint64_t fingerprint() const REQUIRES(c_->Mu);
    bool over(SteadyTime now) const;

    Args args_;
    std::FILE* log_;
    std::unique_ptr<Client> c_;
    std::unique_ptr<tunelov::client::Resume> resume_;
    std::vector<std::unique_ptr<tunelov::client::Resume>> stopped_;
    int conn_ = 0;
    std::int64_t ticks_ = 0, steps_ = 0;
    std::int64_t round_ = -1; // the client's count of start messages when a round was seen
    bool game_ = false;
    bool playing_ = false;
    SteadyTime begun_{};
    std::optional<tunelov::proto::Pos> drawn_;
    tunelov::client::Interp interp_;
    std::map<std::int64_t, tunelov::client::Spot> others_; // where each other animal was drawn
    int way_ = 3, wayBefore_ = 3, straight_ = 0;
    std::mt19937 rng_{7};
};

bool Probe::dial() {
    const SteadyTime until = Steady::now() + DialFor;
    while (Steady::now() < until) {
        tunelov::client::DialOptions opts;
        opts.watch = args_.watch;
        auto r = Client::Dial(args_.addr, args_.name, "liska", "", opts);
        if (r) {
            adopt(std::move(*r));
            return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

void Probe::adopt(std::unique_ptr<Client> c) {
    c_ = std::move(c);
    ticks_ = steps_ = 0;
    drawn_.reset();
    round_ = -1;
    others_.clear();
    std::fprintf(log_, "R %.6f %d\n", secs(Steady::now()), ++conn_);
}

// A fresh connection took the seat over: as in the window, the steps the room never took go again
// on it, and the own animal is drawn on from where it was (a jump back would show in C lines).
void Probe::takeOver(std::unique_ptr<Client> c) {
    c->CarrySteps(*c_);
    std::int64_t rounds = 0;
    {
        MutexLock lk(c->Mu);
        rounds = c->Rounds;
    }
    const std::optional<tunelov::proto::Pos> drawn = drawn_;
    adopt(std::move(c));
    drawn_ = drawn;
    round_ = rounds;
    std::fprintf(log_, "K %.6f %d\n", secs(Steady::now()), conn_);
}

// The window's way through a silent round: a fresh connection dialled to take the seat over,
// swapped in once the room welcomed it (also when the ticks came back meanwhile: the room has
// then closed the old connection).
void Probe::keepSeat(bool quiet, bool stuck, const std::string& key) {
    std::unique_ptr<Client> taken;
    if (resume_) {
        taken = resume_->Take();
        if (taken || !(quiet || stuck) || resume_->Over()) {
            resume_->Stop();
            stopped_.push_back(std::move(resume_));
        }
    } else if (quiet && !key.empty() && !args_.watch) {
        tunelov::client::Seat seat{args_.addr, args_.name, "liska", "", {}};
        seat.opts.key = key;
        resume_ = std::make_unique<tunelov::client::Resume>(std::move(seat));
    }
    for (const auto& r : stopped_) {
        if (!taken) {
            taken = r->Take();
        }
    }
    std::erase_if(stopped_, [](const auto& r) { return r->Over(); });
    if (taken) {
        takeOver(std::move(taken));
    }
}

// The room closes the old connection as it welcomes the new one, or closed it in a long outage:
// as in the window, the dials go on for a moment, and every dial under way is waited for.
std::unique_ptr<Client> Probe::awaitSeat() {
    std::unique_ptr<Client> taken;
    if (resume_) {
        const SteadyTime until = Steady::now() + tunelov::client::ResumeAfterBreak;
        while (!(taken = resume_->Take()) && !resume_->Over() && Steady::now() < until) {
            std::this_thread::sleep_for(Look);
        }
        resume_->Stop();
        stopped_.push_back(std::move(resume_));
    }
    for (const auto& r : stopped_) {
        while (!taken && !r->Over()) {
            std::this_thread::sleep_for(Look);
            taken = r->Take();
        }
        if (!taken) {
            taken = r->Take();
        }
    }
    stopped_.clear();
    return taken;
}

// The bots' squares, in id order: the same state hashes the same wherever it arrives.
std::uint64_t Probe::fingerprint() const {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](std::int64_t v) {
        h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull;
    };
    for (const auto& [id, p] : c_->Pos) {
        if (c_->Player(id).Name.starts_with(BotPrefix)) {
            mix(id);
            mix(p.X);
            mix(p.Y);
        }
    }
    return h;
}

void Probe::tick() {
    const auto [own, here] = c_->Me();
    std::fprintf(log_, "T %.6f %d %lld %llu %lld\n", secs(Steady::now()), conn_,
                 static_cast<long long>(c_->Ticks - ticks_),
                 static_cast<unsigned long long>(fingerprint()),
                 static_cast<long long>(here ? own.Seq : 0));
    ticks_ = c_->Ticks;
}

bool Probe::look() {
    const SteadyTime now = Steady::now();
    if (c_->Err) {
        // Else the room may have closed it for a seat taken over: see Run.
        if (!resume_ && stopped_.empty()) {
            std::fprintf(log_, "D %.6f %s\n", secs(now), c_->Err->c_str());
        }
        return false;
    }
    if (c_->Ticks != ticks_) {
        tick();
    }
    if (c_->StepsSent() != steps_) {
        steps_ = c_->StepsSent();
        std::fprintf(log_, "S %.6f %d %lld\n", secs(now), conn_, static_cast<long long>(steps_));
    }
    const bool playing =
        c_->Phase == tunelov::proto::Phase::Game && (args_.watch || c_->Me().second);
    if (playing && c_->Rounds != round_) {
        round_ = c_->Rounds;
        drawn_.reset(); // a start places the animal anew
        others_.clear();
        game_ = true;
        std::fprintf(log_, "G %.6f\n", secs(now));
    }
    if (playing_ && c_->Phase == tunelov::proto::Phase::End) {
        std::fprintf(log_, "E %.6f\n", secs(now));
    }
    playing_ = playing;
    return true;
}

bool Probe::rock(const tunelov::proto::Pos& own, int w) const {
    return c_->At(own.X + Ways[w].dx, own.Y + Ways[w].dy) == tunelov::proto::CellRock;
}

// A new way when the held one meets rock, or now and then, so that the walk never sticks.
void Probe::turn() {
    const tunelov::proto::Pos own = c_->Me().first;
    if (!rock(own, way_) && straight_ < MaxStraight) {
        return;
    }
    for (int tries = 0; tries < 8; ++tries) {
        const int w = static_cast<int>(rng_() % Ways.size());
        if (!rock(own, w)) {
            way_ = w;
            straight_ = 0;
            return;
        }
    }
}

// One window frame: is the drawn own square where the held keys can have taken it?
// The other animals where the window would draw them this frame; a jump is a drawn move of more
// than one square from one frame to the next.
void Probe::drawOthers() {
    interp_.Update(Steady::now(), *c_);
    std::map<std::int64_t, tunelov::client::Spot> now;
    for (const auto& [id, p] : c_->Pos) {
        if (id == c_->ID) {
            continue;
        }
        const tunelov::client::Spot at = interp_.At(p);
        const auto was = others_.find(id);
        if (was != others_.end()) {
            const double d = std::hypot(at.x - was->second.x, at.y - was->second.y);
            if (d > 1) {
                std::fprintf(log_, "J %.6f %lld %.2f\n", secs(Steady::now()),
                             static_cast<long long>(id), d);
            }
        }
        now.emplace(id, at);
    }
    others_.swap(now);
}

const char* Probe::frame() {
    const auto [own, here] = c_->Me();
    if (args_.watch || !here || c_->Phase != tunelov::proto::Phase::Game) {
        return nullptr;
    }
    drawOthers();
    if (drawn_) {
        const std::int64_t dx = own.X - drawn_->X, dy = own.Y - drawn_->Y;
        const bool stepped = forward(dx, dy, Ways[way_]) || forward(dx, dy, Ways[wayBefore_]);
        if ((dx != 0 || dy != 0) && !stepped) {
            std::fprintf(log_, "C %.6f %lld %lld\n", secs(Steady::now()),
                         static_cast<long long>(dx), static_cast<long long>(dy));
        }
        straight_ += stepped ? 1 : 0;
    }
    drawn_ = own;
    wayBefore_ = way_;
    turn();
    return Ways[way_].letter;
}

bool Probe::over(SteadyTime now) const {
    return now - begun_ >= std::chrono::duration<double>(args_.seconds);
}

int Probe::Run() {
    if (!dial()) {
        std::fprintf(stderr, "wifi_probe: cannot join %s\n", args_.addr.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    begun_ = Steady::now();
    SteadyTime wake = begun_, nextFrame = wake;
    while (!over(wake)) {
        std::this_thread::sleep_until(wake += Look);
        const SteadyTime woke = Steady::now();
        if (woke - wake > LateBy) {
            std::fprintf(log_, "L %.6f %.3f\n", secs(woke),
                         std::chrono::duration<double>(woke - wake).count());
            wake = woke; // no burst of looks to catch up
        }
        const char* key = nullptr;
        bool alive = true;
        bool quiet = false;
        bool stuck = false;
        std::string seatKey;
        {
            MutexLock lk(c_->Mu);
            alive = look();
            quiet = c_->SilentFor(tunelov::client::ResumeAfter);
            stuck = c_->StepsStuckFor(tunelov::client::ResumeAfter);
            seatKey = c_->Key;
            if (alive && wake >= nextFrame) {
                nextFrame += std::chrono::duration_cast<Steady::duration>(Frame);
                key = frame();
            }
        }
        if (!alive && (resume_ || !stopped_.empty())) {
            if (std::unique_ptr<Client> taken = awaitSeat()) {
                takeOver(std::move(taken));
                continue;
            }
            std::fprintf(log_, "D %.6f dropped\n", secs(Steady::now()));
        }
        if (!alive) {
            c_.reset();
            if (!dial()) {
                return 1;
            }
            continue;
        }
        if (key != nullptr) {
            c_->Move(key);
        }
        keepSeat(quiet, stuck, seatKey);
    }
    return game_ ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    std::FILE* log = std::fopen(args.log.c_str(), "w");
    if (log == nullptr) {
        std::perror(args.log.c_str());
        return 2;
    }
    std::setvbuf(log, nullptr, _IOLBF, 0); // the reference is stopped by a signal
    const int status = Probe(args, log).Run();
    std::fclose(log);
    return status;
}
