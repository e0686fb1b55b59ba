// Applying the server's messages to the mirror. Tame runs on the reader thread before any lock is
// taken; everything else here runs with Mu held, on the reader thread (or a test's thread for a
// detached client), and costs no more than the mirror's bounds allow.

#include "client/client.h"
#include "client/client_impl.h"
#include "game/rules.h"

#include "base/utf8.h"

#include <algorithm>
#include <span>

namespace tunelov::client {

namespace {

constexpr std::ptrdiff_t MaxLog = 4;

// A start message the mirror can index safely: a positive size within bounds, and exactly one
// cell per square.
bool sane(const proto::Msg& m) {
    if (m.W <= 0 || m.H <= 0 || m.W > MaxSquares || m.H > MaxSquares / m.W) {
        return false;
    }
    return m.Cells.size() == static_cast<std::size_t>(m.W * m.H);
}

void cut(std::string& text) {
    const std::size_t n = CutText(text).size();
    if (n < text.size()) {
        text.resize(n);
    }
}

// The last n entries of list (all of them when shorter).
template <class T> std::span<const T> newest(const std::vector<T>& list, std::size_t n) {
    const std::size_t k = std::min(list.size(), n);
    return std::span<const T>(list).subspan(list.size() - k);
}

void tameScores(proto::Msg& m) {
    for (proto::PlayerInfo& p : m.Players) {
        cut(p.Name);
        cut(p.Animal);
        p.Score = ShownCount(p.Score);
    }
    for (proto::Pos& p : m.Pos) {
        p.Score = ShownCount(p.Score);
    }
}

void applyLobby(Client& c, proto::Msg& m) REQUIRES(c.Mu) {
    c.Phase = m.Phase;
    c.Players.swap(m.Players);
    if (!m.Room.empty()) {
        c.Room.swap(m.Room);
    }
    c.Limit = m.Limit;
    c.Locked = m.Locked;
    c.Paused = m.Paused;
}

void applyLog(Client& c, proto::Msg& m) REQUIRES(c.Mu) {
    c.Log.push_back(std::move(m.Text));
    if (std::ssize(c.Log) > MaxLog) {
        c.Log.erase(c.Log.begin(), c.Log.end() - MaxLog);
    }
}

void applyEnd(Client& c, proto::Msg& m) REQUIRES(c.Mu) {
    c.Phase = proto::Phase::End;
    c.Elapsed = m.Elapsed;
    c.Players.swap(m.Players);
    c.EndWhy.swap(m.Why);
    c.Paused = false;
    c.ResumeAt.reset();
}

// Only the newest naming counts: the room sends one whenever its heir changes.
void applyHeir(Client& c, proto::Msg& m) REQUIRES(c.Mu) {
    if (m.T == proto::Kind::Bye) {
        c.Bye = true;
    } else {
        c.HeirID = m.ID;
        c.HeirAddr.swap(m.Addr);
        c.HeirGen = m.Gen;
    }
}

void applyBanned(Client& c, proto::Msg& m) REQUIRES(c.Mu) {
    c.Banned.clear();
    for (proto::PlayerInfo& p : m.Players) {
        c.Banned.push_back(std::move(p.Name));
    }
}

// The public fields of a new round; the map and the fog replace the old ones whole.
void newRound(Client& c, proto::Msg& m) REQUIRES(c.Mu) {
    c.Phase = proto::Phase::Game;
    c.W = m.W;
    c.H = m.H;
    c.Cells.swap(m.Cells);
    c.Seen.assign(c.Cells.size(), 0);
    c.Players.swap(m.Players);
    c.Log.clear();
    const auto kept = newest(m.Meets, MaxMeets);
    c.Meets.assign(kept.begin(), kept.end());
    c.MeetCount = static_cast<std::int64_t>(m.Meets.size());
    c.Flashes.clear();
    c.Limit = m.Limit;
    c.Paused = m.Paused;
    c.ResumeAt.reset();
    c.EndWhy.clear();
    ++c.Rounds;
}

// Every member of the own group opens the fog at the square the room reports for it.
void revealGroup(Client& c, const std::vector<proto::Pos>& list, std::int64_t group)
    REQUIRES(c.Mu) {
    for (const proto::Pos& p : list) {
        if (p.Group == group) {
            Reveal(c, p.X, p.Y);
        }
    }
}

} // namespace

std::string_view CutText(std::string_view text, std::size_t maxCodePoints) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < maxCodePoints && i < text.size(); ++n) {
        DecodeUtf8At(text, i);
    }
    return text.substr(0, i);
}

std::int64_t ShownSeconds(std::int64_t seconds) {
    return std::clamp<std::int64_t>(seconds, 0, MaxSeconds);
}

std::int64_t ShownCount(std::int64_t count) {
    return std::clamp<std::int64_t>(count, 0, MaxCount);
}

bool Tame(proto::Msg& m) {
    if (m.Players.size() > MaxPlayers || m.Pos.size() > MaxPlayers || m.Gen < 0 ||
        m.Gen > proto::MaxGeneration) {
        return false;
    }
    for (std::string* text : {&m.Room, &m.Text, &m.Why, &m.Addr, &m.Key}) {
        cut(*text);
    }
    tameScores(m);
    // Only the newest meetings are kept, so only those need their times clamped.
    const std::size_t keep = std::min(m.Meets.size(), MaxMeets);
    for (auto it = m.Meets.end() - static_cast<std::ptrdiff_t>(keep); it != m.Meets.end(); ++it) {
        it->At = ShownSeconds(it->At);
    }
    m.Elapsed = ShownSeconds(m.Elapsed);
    m.Limit = ShownSeconds(m.Limit);
    return true;
}

void Client::apply(const proto::Msg& m) {
    proto::Msg copy = m;
    if (Tame(copy)) {
        mirror_->apply(*this, copy);
    }
}

bool Client::applyLine(std::string_view line) {
    auto m = proto::Decode(line);
    if (!m || !Tame(*m)) {
        return false;
    }
    {
        MutexLock lk(Mu);
        mirror_->apply(*this, *m);
    }
    return true; // what the message replaced goes here, outside the lock
}

void Client::Mirror::apply(Client& c, proto::Msg& m) {
    const bool phase =
        m.T == proto::Kind::Lobby || m.T == proto::Kind::Start || m.T == proto::Kind::End;
    dispatch(c, m);
    if (phase && welcomed && !phased) {
        phased = true;
        greeted.notify_all();
    }
}

void Client::Mirror::dispatch(Client& c, proto::Msg& m) {
    switch (m.T) {
    case proto::Kind::Welcome:
        return welcome(c, m);
    case proto::Kind::Lobby:
        return applyLobby(c, m);
    case proto::Kind::Start:
        return start(c, m);
    case proto::Kind::Tick:
        return tick(c, m);
    case proto::Kind::Msg:
        return applyLog(c, m);
    case proto::Kind::Met:
        return met(c, m);
    case proto::Kind::End:
        return applyEnd(c, m);
    default:
        return teacher(c, m);
    }
}

void Client::Mirror::welcome(Client& c, proto::Msg& m) {
    c.ID = m.ID;
    c.Host = m.Host;
    c.Watching = m.Watch;
    c.Room.swap(m.Room);
    c.Gen = m.Gen;
    c.Key.swap(m.Key);
    had = m.Seq;
    welcomed = true;
    greeted.notify_all();
}

void Client::Mirror::teacher(Client& c, proto::Msg& m) {
    switch (m.T) {
    case proto::Kind::Pause:
        return pause(c, m);
    case proto::Kind::Resume:
        return resume(c, m);
    case proto::Kind::Kicked:
        return kicked(c, m);
    case proto::Kind::HeirAsk:
        heirAsked = m.Gen;
        return;
    case proto::Kind::Heir:
    case proto::Kind::Bye:
        return applyHeir(c, m);
    case proto::Kind::Banned:
        return applyBanned(c, m);
    default:
        return;
    }
}

void Client::Mirror::pause(Client& c, const proto::Msg& m) {
    c.Paused = true;
    c.ResumeAt.reset();
    c.Elapsed = playedAt = m.Elapsed;
}

void Client::Mirror::resume(Client& c, const proto::Msg& m) {
    c.Paused = false;
    c.Elapsed = playedAt = m.Elapsed;
    runFrom = clock() + proto::ResumeDelay;
    c.ResumeAt = runFrom;
    lastTick = runFrom; // no tick is due before play goes on
    steps.want.clear();
}

// The teacher's words stay in Err: they say why the room closes the stream.
void Client::Mirror::kicked(Client& c, proto::Msg& m) {
    c.Removed = true;
    c.Err = std::move(m.Text);
    greeted.notify_all();
}

bool Client::Mirror::still(const Client& c) const {
    return c.Paused || (c.ResumeAt && clock() < *c.ResumeAt);
}

std::int64_t Client::RoundSeconds() const {
    if (Phase == proto::Phase::End) {
        return Elapsed;
    }
    if (Phase != proto::Phase::Game) {
        return 0;
    }
    if (mirror_->still(*this)) {
        return mirror_->playedAt;
    }
    const auto ran =
        std::chrono::duration_cast<std::chrono::seconds>(mirror_->clock() - mirror_->runFrom);
    return ShownSeconds(mirror_->playedAt + std::max<std::int64_t>(ran.count(), 0));
}

std::optional<std::int64_t> Client::TimeLeft() const {
    if (Limit <= 0) {
        return std::nullopt;
    }
    return std::max<std::int64_t>(Limit - RoundSeconds(), 0);
}

void Client::Mirror::start(Client& c, proto::Msg& m) {
    if (!sane(m)) {
        return;
    }
    newRound(c, m);
    round = m.Round;
    playedAt = m.Elapsed; // Elapsed keeps the last round's figure until this one ends
    steps.want.clear();
    steps.shown = false;
    lastTick = runFrom = clock();
    setPos(c, m.Pos);
}

void Client::Mirror::tick(Client& c, const proto::Msg& m) {
    for (const proto::Change& ch : m.Ch) {
        if (Inside(c, ch.X, ch.Y)) {
            c.Cells[ch.X + ch.Y * c.W] = ch.C;
        }
    }
    lastTick = c.TickAt = clock();
    ++c.Ticks;
    setPos(c, m.Pos);
}

// A "met" carries one meeting from an honest room; a flood keeps only what can be shown.
void Client::Mirror::met(Client& c, const proto::Msg& m) {
    const SteadyTime now = clock();
    c.MeetCount = std::min<std::int64_t>(c.MeetCount + std::ssize(m.Meets), MaxCount);
    for (const proto::Meet& meet : newest(m.Meets, MaxMeets)) {
        c.Meets.push_back(meet);
    }
    for (const proto::Meet& meet : newest(m.Meets, MaxFlashes)) {
        c.Flashes.push_back(Flash{meet.A, meet.B, meet.At, now});
    }
    if (c.Meets.size() > MaxMeets) {
        c.Meets.erase(c.Meets.begin(), c.Meets.end() - static_cast<std::ptrdiff_t>(MaxMeets));
    }
    if (c.Flashes.size() > MaxFlashes) {
        c.Flashes.erase(c.Flashes.begin(),
                        c.Flashes.end() - static_cast<std::ptrdiff_t>(MaxFlashes));
    }
}

void Client::Mirror::setPos(Client& c, const std::vector<proto::Pos>& list) {
    c.Pos.clear();
    for (const proto::Pos& p : list) {
        c.Pos[p.ID] = p;
    }
    const auto own = c.Pos.find(c.ID);
    if (own == c.Pos.end()) {
        steps.shown = false;
        return;
    }
    steps.confirm(c, own->second);
    if (!c.Seen.empty()) {
        revealGroup(c, list, own->second.Group);
    }
}

bool Client::Stalled() const {
    return SilentFor(StallAfter);
}

bool Client::SilentFor(std::chrono::steady_clock::duration d) const {
    // A still round sends no ticks: its silence is the teacher's, not a fault.
    return Phase == proto::Phase::Game && W > 0 && !mirror_->still(*this) &&
           mirror_->clock() - mirror_->lastTick >= d;
}

bool Client::StepsStuckFor(std::chrono::steady_clock::duration d) const {
    const auto& sent = mirror_->steps.unconfirmed;
    return Phase == proto::Phase::Game && !sent.empty() && mirror_->clock() - sent.front().at >= d;
}

} // namespace tunelov::client
