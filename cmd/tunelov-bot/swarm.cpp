#include "cmd/tunelov-bot/swarm.h"

#include "client/dial.h"
#include "game/rules.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace tunelov::bot {

using net::Reason;

namespace {

using namespace std::chrono_literals;

// Larger than any map a room makes (240 x 120), small enough that a side times a side is exact.
constexpr std::int64_t MaxSide = 1 << 15;
constexpr std::string_view LostText = "spojení se serverem se přerušilo";
constexpr std::string_view LineTooLong = "řádek je příliš dlouhý";
constexpr std::array<std::string_view, 4> Letters = {"u", "d", "l", "r"};
// One read buffer serves every bot (reads happen one at a time on the loop's thread), large
// enough that a big room's tick usually arrives whole and is handed on without a copy.
constexpr std::size_t ReadChunk = 256 * 1024;
// A bot whose room stops reading keeps at most this much unsent; later steps are lost, as a
// client's stalled writes are.
constexpr std::size_t MaxUnsent = 64 * 1024;
// Distinct lines kept decoded, and their bytes. Bots that fall behind (a busy machine, a large
// room) drift apart by many ticks; the cache must still cover them, or each bot decodes every
// line itself and falls further behind.
constexpr std::size_t CacheLines = 2048;
constexpr std::size_t CacheBytes = 128 << 20;

// A cheap key for a line: its size and a sample of its bytes. Lines with equal keys are told apart
// by comparing them whole.
std::uint64_t sampleKey(std::string_view line) {
    std::uint64_t h = 1469598103934665603ull ^ line.size();
    const std::size_t stride = line.size() / 256 + 1;
    for (std::size_t i = 0; i < line.size(); i += stride) {
        h = (h ^ static_cast<unsigned char>(line[i])) * 1099511628211ull;
    }
    for (std::size_t i = line.size() > 64 ? line.size() - 64 : 0; i < line.size(); ++i) {
        h = (h ^ static_cast<unsigned char>(line[i])) * 1099511628211ull;
    }
    return h;
}

// The window's key repeat, in 60 Hz frames: a press on frame 1, then every third from frame 15.
bool repeats(int held) {
    return held == 1 || (held >= 15 && (held - 15) % 3 == 0);
}

} // namespace

struct Swarm::Decoded {
    std::string line;
    proto::Msg msg;
};

struct Swarm::Bot {
    explicit Bot(asio::io_context& io) : sock(io) {}

    asio::ip::tcp::socket sock;
    proto::LineSplitter split{proto::ClientMaxLine};
    std::string out;     // waiting to be written
    std::string sending; // being written
    bool writing = false;
    bool closed = false;
    BotReport rep;
    std::vector<SteadyTime> tickTimes;

    // The little of the room a bot needs to step like a client.
    proto::Phase phase = proto::Phase::Lobby;
    std::int64_t W = 0;
    std::int64_t H = 0;
    std::vector<proto::Cell> cells;
    bool placed = false; // the last positions held this bot
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool pred = false; // x, y is a step the room has not confirmed yet
    std::int64_t seq = 0;
    std::int64_t done = 0; // the last step the room has confirmed
    SteadyTime next{};
    std::int64_t rosterOnline = 0;

    // The key held.
    std::string_view dir = "r";
    int held = 0;
    int holdFor = 0;
    std::string_view want;

    proto::Cell at(std::int64_t cx, std::int64_t cy) const {
        if (cx < 0 || cy < 0 || cx >= W || cy >= H ||
            static_cast<std::size_t>(cx + cy * W) >= cells.size()) {
            return proto::CellRock;
        }
        return cells[cx + cy * W];
    }

    bool mine(const proto::Meet& m) const { return m.A == rep.id || m.B == rep.id; }

    void setPos(const std::vector<proto::Pos>& list) {
        // The last record of the bot's id: a merged tick lists footprints before it.
        const auto last = std::find_if(list.rbegin(), list.rend(),
                                       [&](const proto::Pos& p) { return p.ID == rep.id; });
        placed = last != list.rend();
        const auto own = placed ? std::prev(last.base()) : list.end();
        if (!placed) {
            pred = false;
            return;
        }
        rep.crystals = own->Score;
        done = own->Seq;
        if (!(pred && own->Seq < seq)) {
            x = own->X;
            y = own->Y;
            pred = false;
        }
    }
};

Swarm::Swarm(asio::io_context& io, SwarmOptions opts)
    : io_(io), opts_(std::move(opts)), readBuf_(ReadChunk), rng_(std::random_device{}()) {
    for (int i = 1; i <= opts_.count; ++i) {
        auto b = std::make_unique<Bot>(io_);
        b->rep.name = opts_.name + std::to_string(i);
        bots_.push_back(std::move(b));
    }
}

Swarm::~Swarm() = default;

void Swarm::Connect(const asio::ip::tcp::endpoint& to) {
    for (auto& bp : bots_) {
        Bot& b = *bp;
        b.sock.async_connect(to, [this, &b](const asio::error_code& ec) {
            if (!b.closed) {
                onConnected(b, ec);
            }
        });
    }
}

// The first failure is the run's connect error; a bot that got through says hello and reads.
void Swarm::onConnected(Bot& b, const asio::error_code& ec) {
    if (ec) {
        b.closed = true;
        b.rep.err = "nelze se připojit k " + opts_.addrText + " (" + Reason(ec) + ")";
        if (connectError_.empty()) {
            connectError_ = *b.rep.err;
        }
        return;
    }
    ++connected_;
    asio::error_code ignored;
    b.sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Without it a bot whose room dropped it during an outage waits for ever: nothing it sends in
    // the lobby would draw the room's reset.
    client::KeepAlive(b.sock);
    proto::Msg hello;
    hello.T = proto::Kind::Hello;
    hello.Name = b.rep.name;
    hello.Animal = opts_.animal;
    send(b, hello);
    read(b);
}

void Swarm::Close() {
    for (auto& b : bots_) {
        b->closed = true;
        asio::error_code ignored;
        b->sock.close(ignored);
    }
}

// Waits until the socket is readable, then reads once into the swarm's one buffer, so that an
// idle bot holds no buffer and a whole tick usually comes in one piece.
void Swarm::read(Bot& b) {
    b.sock.async_wait(asio::ip::tcp::socket::wait_read, [this, &b](const asio::error_code& ec) {
        if (!b.closed) {
            onReadable(b, ec);
        }
    });
}

void Swarm::onReadable(Bot& b, asio::error_code ec) {
    std::size_t n = 0;
    if (!ec) {
        n = readSome(b, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            read(b);
            return;
        }
    }
    if (ec) {
        readFailed(b, ec);
        return;
    }
    const bool ok = b.split.Feed(std::string_view(readBuf_.data(), n),
                                 [&](std::string_view line) { onLine(b, line); });
    if (!ok) {
        drop(b, std::string(LostText) + " (" + std::string(LineTooLong) + ")");
        return;
    }
    if (!b.closed) {
        read(b);
    }
}

std::size_t Swarm::readSome(Bot& b, asio::error_code& ec) {
    if (!b.sock.non_blocking()) {
        b.sock.non_blocking(true, ec);
    }
    return b.sock.read_some(asio::buffer(readBuf_), ec);
}

// A room that closed its end may have sent a last line without its newline first.
void Swarm::readFailed(Bot& b, const asio::error_code& ec) {
    if (ec != asio::error::eof) {
        drop(b, std::string(LostText) + " (" + Reason(ec) + ")");
        return;
    }
    std::string last;
    if (b.split.Finish(last)) {
        onLine(b, last);
    }
    drop(b, std::string(LostText));
}

void Swarm::send(Bot& b, const proto::Msg& m) {
    if (b.closed) {
        return;
    }
    const std::string line = proto::EncodeLine(m);
    if (b.out.size() + line.size() > MaxUnsent) {
        return;
    }
    b.out += line;
    flush(b);
}

void Swarm::flush(Bot& b) {
    if (b.writing || b.out.empty() || b.closed) {
        return;
    }
    b.sending.swap(b.out);
    b.out.clear();
    b.writing = true;
    asio::async_write(b.sock, asio::buffer(b.sending),
                      [this, &b](const asio::error_code& ec, std::size_t) {
                          b.writing = false;
                          b.sending.clear();
                          if (ec) {
                              drop(b, std::string(LostText) + " (" + Reason(ec) + ")");
                              return;
                          }
                          flush(b);
                      });
}

void Swarm::drop(Bot& b, std::string why) {
    if (b.closed) {
        return;
    }
    b.closed = true;
    b.rep.err = std::move(why);
    ++lost_;
    asio::error_code ignored;
    b.sock.close(ignored);
    if (b.rep.id != 0) {
        b.rep.dropped = true;
        ++dropped_;
        if (opts_.onDrop) {
            opts_.onDrop(b.rep.name, *b.rep.err);
        }
    }
}

// Lines leave the cache oldest first; a bot that lags further behind than the cache reaches
// decodes for itself.
std::shared_ptr<const Swarm::Decoded> Swarm::decode(std::string_view line) {
    const std::uint64_t key = sampleKey(line);
    const auto [from, to] = cache_.equal_range(key);
    for (auto it = from; it != to; ++it) {
        if (it->second->line == line) {
            return it->second;
        }
    }
    auto m = proto::Decode(line);
    if (!m) {
        return nullptr;
    }
    auto d = std::make_shared<Decoded>(Decoded{std::string(line), std::move(*m)});
    remember(key, d);
    return d;
}

void Swarm::remember(std::uint64_t key, std::shared_ptr<const Decoded> d) {
    cacheBytes_ += d->line.size();
    cache_.emplace(key, std::move(d));
    cacheOrder_.push_back(key);
    while (cacheOrder_.size() > CacheLines || cacheBytes_ > CacheBytes) {
        // An entry under the oldest key; should two lines share it, which one goes matters not.
        const auto old = cache_.find(cacheOrder_.front());
        cacheBytes_ -= old->second->line.size();
        cache_.erase(old);
        cacheOrder_.pop_front();
    }
}

void Swarm::onLine(Bot& b, std::string_view line) {
    const auto d = decode(line);
    if (!d) {
        return;
    }
    const proto::Msg& m = d->msg;
    if (m.T == proto::Kind::Welcome) {
        if (b.rep.id == 0 && m.ID != 0) {
            ++welcomed_;
        }
        b.rep.id = m.ID;
    } else if (m.T == proto::Kind::Lobby) {
        onLobby(b, m, line.size());
    } else if (m.T == proto::Kind::Start) {
        onStart(b, m);
    } else if (m.T == proto::Kind::Tick) {
        onTick(b, m);
    } else if (m.T == proto::Kind::Met) {
        b.rep.meets += std::count_if(m.Meets.begin(), m.Meets.end(),
                                     [&](const proto::Meet& mt) { return b.mine(mt); });
    } else if (m.T == proto::Kind::End) {
        b.phase = proto::Phase::End;
    }
}

void Swarm::onLobby(Bot& b, const proto::Msg& m, std::size_t lineSize) {
    lobbyBytes_ += lineSize + 1;
    b.phase = m.Phase;
    b.rosterOnline = std::count_if(m.Players.begin(), m.Players.end(),
                                   [](const proto::PlayerInfo& p) { return p.Online; });
}

void Swarm::onStart(Bot& b, const proto::Msg& m) {
    // Sides are checked before they are multiplied: a hostile room's could overflow.
    if (m.W <= 0 || m.H <= 0 || m.W > MaxSide || m.H > MaxSide ||
        m.Cells.size() != static_cast<std::size_t>(m.W * m.H)) {
        return;
    }
    b.phase = proto::Phase::Game;
    b.W = m.W;
    b.H = m.H;
    b.cells = m.Cells;
    b.want = {};
    b.pred = false;
    b.rep.meets = std::count_if(m.Meets.begin(), m.Meets.end(),
                                [&](const proto::Meet& mt) { return b.mine(mt); });
    b.rep.crystals = 0;
    b.setPos(m.Pos);
}

void Swarm::onTick(Bot& b, const proto::Msg& m) {
    const SteadyTime now = std::chrono::steady_clock::now();
    ++b.rep.ticks;
    if (!b.rep.firstTick) {
        b.rep.firstTick = now;
    }
    b.rep.lastTick = now;
    if (opts_.recordTicks) {
        b.tickTimes.push_back(now);
    }
    for (const proto::Change& ch : m.Ch) {
        if (ch.X >= 0 && ch.Y >= 0 && ch.X < b.W && ch.Y < b.H &&
            static_cast<std::size_t>(ch.X + ch.Y * b.W) < b.cells.size()) {
            b.cells[ch.X + ch.Y * b.W] = ch.C;
        }
    }
    b.setPos(m.Pos);
}

namespace {

// A random arrow held for a random while, repeating as the window's key repeat does.
void holdKey(Swarm::Bot& b, std::mt19937_64& rng) {
    if (++b.held > b.holdFor) {
        b.dir = Letters[std::uniform_int_distribution<std::size_t>(0, 3)(rng)];
        b.holdFor = std::uniform_int_distribution<int>(18, 120)(rng); // 0.3 to 2 s
        b.held = 1;
    }
    if (repeats(b.held)) {
        b.want = b.dir;
    }
}

// Like the client, no step the room's full queue would drop.
bool mayStep(const Swarm::Bot& b, SteadyTime now) {
    return !b.want.empty() && b.placed && b.phase == proto::Phase::Game && now >= b.next &&
           b.seq - b.done < static_cast<std::int64_t>(game::MaxQueuedSteps);
}

// Takes the step on the bot's own copy of the map ahead of the room; false into rock.
bool predictStep(Swarm::Bot& b, const proto::Dir& d, SteadyTime now) {
    const std::int64_t tx = b.x + d.dx;
    const std::int64_t ty = b.y + d.dy;
    const game::StepKind kind = game::StepInto(b.at(tx, ty));
    if (kind == game::StepKind::Blocked) {
        return false;
    }
    if (game::Digs(kind)) {
        b.cells[tx + ty * b.W] = proto::CellTunnel;
    }
    b.next = now + game::StepDelay(kind);
    b.x = tx;
    b.y = ty;
    b.pred = true;
    return true;
}

} // namespace

void Swarm::Frame(SteadyTime now) {
    if (!opts_.walk) {
        return;
    }
    for (auto& b : bots_) {
        if (!b->closed) {
            drive(*b, now);
        }
    }
}

// A held key as the window reports it, then one step attempt as the client makes it: the wanted
// direction waits until phase, position and pace allow a step.
void Swarm::drive(Bot& b, SteadyTime now) {
    holdKey(b, rng_);
    if (!mayStep(b, now)) {
        return;
    }
    const auto d = proto::DirByLetter(b.want);
    const std::string_view letter = b.want;
    b.want = {};
    if (!d || !predictStep(b, *d, now)) {
        return;
    }
    proto::Msg m;
    m.T = proto::Kind::Step;
    m.D = std::string(letter);
    m.Seq = ++b.seq;
    b.rep.steps = b.seq;
    send(b, m);
}

int Swarm::SeenRoster(std::int64_t players) const {
    return static_cast<int>(std::count_if(bots_.begin(), bots_.end(), [&](const auto& b) {
        return b->rep.id != 0 && b->rosterOnline >= players;
    }));
}

std::vector<const std::vector<SteadyTime>*> Swarm::TickTimes() const {
    std::vector<const std::vector<SteadyTime>*> out;
    for (const auto& b : bots_) {
        out.push_back(&b->tickTimes);
    }
    return out;
}

std::vector<BotReport> Swarm::Reports() const {
    std::vector<BotReport> out;
    for (const auto& b : bots_) {
        out.push_back(b->rep);
    }
    return out;
}

void Swarm::ResetTicks() {
    for (auto& b : bots_) {
        b->tickTimes.clear();
        b->rep.ticks = 0;
        b->rep.firstTick.reset();
        b->rep.lastTick.reset();
    }
}

} // namespace tunelov::bot
