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
    for (std::string* text : {&m.Room, &m.Phase, &m.Text, &m.Why, &m.Addr}) {
        cut(*text);
    }
    for (proto::PlayerInfo& p : m.Players) {
        cut(p.Name);
        cut(p.Animal);
        p.Score = ShownCount(p.Score);
    }
    for (proto::Pos& p : m.Pos) {
        p.Score = ShownCount(p.Score);
    }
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
        impl_->held();
        impl_->applyTamed(copy);
    }
}

bool Client::applyLine(std::string_view line) {
    auto m = proto::Decode(line);
    if (!m || !Tame(*m)) {
        return false;
    }
    {
        MutexLock lk(Mu);
        impl_->held();
        impl_->applyTamed(*m);
    }
    return true; // what the message replaced goes here, outside the lock
}

void Client::Impl::applyTamed(proto::Msg& m) {
    if (m.T == "welcome") {
        c.ID = m.ID;
        c.Host = m.Host;
        c.Watching = m.Watch;
        c.Room.swap(m.Room);
        c.Gen = m.Gen;
        welcomed = true;
        greeted.notify_all();
    } else if (m.T == "lobby") {
        c.Phase.swap(m.Phase);
        c.Players.swap(m.Players);
        if (!m.Room.empty()) {
            c.Room.swap(m.Room);
        }
        c.Limit = m.Limit;
        c.Locked = m.Locked;
        c.Paused = m.Paused;
    } else if (m.T == "start") {
        applyStart(m);
    } else if (m.T == "tick") {
        applyTick(m);
    } else if (m.T == "msg") {
        c.Log.push_back(std::move(m.Text));
        if (std::ssize(c.Log) > MaxLog) {
            c.Log.erase(c.Log.begin(), c.Log.end() - MaxLog);
        }
    } else if (m.T == "met") {
        applyMet(m);
    } else if (m.T == "end") {
        c.Phase = "end";
        c.Elapsed = m.Elapsed;
        c.Players.swap(m.Players);
        c.EndWhy.swap(m.Why);
        c.Paused = false;
        c.ResumeAt.reset();
    } else {
        applyTeacher(m);
    }
}

void Client::Impl::applyTeacher(proto::Msg& m) {
    if (m.T == "pause") {
        c.Paused = true;
        c.ResumeAt.reset();
        c.Elapsed = playedAt = m.Elapsed;
    } else if (m.T == "resume") {
        c.Paused = false;
        c.Elapsed = playedAt = m.Elapsed;
        runFrom = clock() + proto::ResumeDelay;
        c.ResumeAt = runFrom;
        lastTick = runFrom; // no tick is due before play goes on
        want.clear();
    } else if (m.T == "kicked") {
        c.Removed = true;
        c.Err = std::move(m.Text);
        greeted.notify_all();
    } else if (m.T == "heir" || m.T == "heir?" || m.T == "bye") {
        applyHeir(m);
    } else if (m.T == "banned") {
        c.Banned.clear();
        for (proto::PlayerInfo& p : m.Players) {
            c.Banned.push_back(std::move(p.Name));
        }
    }
}

// Only the newest naming counts: the room sends one whenever its heir changes.
void Client::Impl::applyHeir(proto::Msg& m) {
    if (m.T == "heir?") {
        heirAsked = m.Gen;
    } else if (m.T == "bye") {
        c.Bye = true;
    } else {
        c.HeirID = m.ID;
        c.HeirAddr.swap(m.Addr);
        c.HeirGen = m.Gen;
    }
}

bool Client::Impl::still() const {
    return c.Paused || (c.ResumeAt && clock() < *c.ResumeAt);
}

std::int64_t Client::RoundSeconds() const {
    impl_->held();
    if (Phase == "end") {
        return Elapsed;
    }
    if (Phase != "game") {
        return 0;
    }
    if (impl_->still()) {
        return impl_->playedAt;
    }
    const auto ran =
        std::chrono::duration_cast<std::chrono::seconds>(impl_->clock() - impl_->runFrom);
    return ShownSeconds(impl_->playedAt + std::max<std::int64_t>(ran.count(), 0));
}

std::optional<std::int64_t> Client::TimeLeft() const {
    impl_->held();
    if (Limit <= 0) {
        return std::nullopt;
    }
    return std::max<std::int64_t>(Limit - RoundSeconds(), 0);
}

void Client::Impl::applyStart(proto::Msg& m) {
    if (!sane(m)) {
        return;
    }
    c.Phase = "game";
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
    playedAt = m.Elapsed; // Elapsed keeps the last round's figure until this one ends
    want.clear();
    pred = false;
    lastTick = runFrom = clock();
    ++c.Rounds;
    setPos(m.Pos);
}

void Client::Impl::applyTick(const proto::Msg& m) {
    for (const proto::Change& ch : m.Ch) {
        if (inside(ch.X, ch.Y)) {
            c.Cells[ch.X + ch.Y * c.W] = ch.C;
        }
    }
    lastTick = c.TickAt = clock();
    ++c.Ticks;
    setPos(m.Pos);
}

// A "met" carries one meeting from an honest room; a flood keeps only what can be shown.
void Client::Impl::applyMet(const proto::Msg& m) {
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

void Client::Impl::setPos(const std::vector<proto::Pos>& list) {
    c.Pos.clear();
    for (const proto::Pos& p : list) {
        c.Pos[p.ID] = p;
    }
    const auto own = c.Pos.find(c.ID);
    if (own != c.Pos.end()) {
        while (!unconfirmed.empty() && unconfirmed.front().seq <= own->second.Seq) {
            unconfirmed.pop_front();
        }
    }
    if (own != c.Pos.end() && pred && own->second.Seq < seq) {
        showPending(own->second);
    } else {
        pred = false;
    }
    if (own == c.Pos.end() || c.Seen.empty()) {
        return;
    }
    // Every member of the own group opens the fog at the square the server reports for it.
    const std::int64_t group = own->second.Group;
    for (const proto::Pos& p : list) {
        if (p.Group == group) {
            reveal(p.X, p.Y);
        }
    }
}

// The server has not yet accounted for every step sent: show where they will take the player
// from the server's square. Predicting on from the last predicted square instead would hide any
// step the room took differently (one sent before a new round began, one it refused) for as long
// as the player keeps walking, and show it all at once when the player stops.
void Client::Impl::showPending(proto::Pos& own) {
    if (const auto to = replay(own.X, own.Y, own.Seq)) {
        if (to->first != px || to->second != py) {
            reveal(to->first, to->second);
        }
        px = to->first;
        py = to->second;
    }
    own.X = px;
    own.Y = py;
}

std::optional<std::pair<std::int64_t, std::int64_t>>
Client::Impl::replay(std::int64_t x, std::int64_t y, std::int64_t done) const {
    if (unconfirmed.empty() || unconfirmed.front().seq != done + 1) {
        return std::nullopt;
    }
    for (const Sent& s : unconfirmed) {
        const std::int64_t tx = wrapAdd(x, s.d.dx);
        const std::int64_t ty = wrapAdd(y, s.d.dy);
        if (game::StepInto(c.At(tx, ty)) != game::StepKind::Blocked) {
            x = tx;
            y = ty;
        }
    }
    return std::pair{x, y};
}

bool Client::Stalled() const {
    return SilentFor(StallAfter);
}

bool Client::SilentFor(std::chrono::steady_clock::duration d) const {
    impl_->held();
    // A still round sends no ticks: its silence is the teacher's, not a fault.
    return Phase == "game" && W > 0 && !impl_->still() && impl_->clock() - impl_->lastTick >= d;
}

} // namespace tunelov::client
