// The teacher's side of the room: observers, pausing, the time limit, renaming and removing
// players, the list of removed names and the lock. Every act is the host's; handle has already
// checked that before anything here runs, so a child's attempt costs no work at all.

#include "server/impl.h"

#include <algorithm>
#include <cstdio>

namespace tunelov::server {

namespace {

// KickedText goes to a player at the moment of removal (unseat); BannedText answers a removed one
// who tries to join again or to watch. LockedText meets a newcomer at a locked room.
constexpr std::string_view KickedText = "Učitel tě odebral z místnosti.";
constexpr std::string_view BannedText = "Učitel tě z této místnosti odebral.";
constexpr std::string_view LockedText = "Místnost je zamčená. Požádej učitele.";

// Minutes are not padded and never roll over into hours, seconds take two digits: 125 gives
// "2:05", 3600 gives "60:00".
std::string clockText(std::int64_t secs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(secs / 60),
                  static_cast<long long>(secs % 60));
    return buf;
}

proto::Msg withType(proto::Kind t) {
    proto::Msg m;
    m.T = t;
    return m;
}

using K = proto::Kind;
using Impl = Server::Impl;
using TeacherAct = Act (*)(Impl&, const proto::Msg&);

// The host's messages and the act each asks for.
constexpr std::pair<K, TeacherAct> TeacherActs[] = {
    {K::Pause, [](Impl& r, const proto::Msg&) REQUIRES(RoomThread) { return r.pause(); }},
    {K::Resume, [](Impl& r, const proto::Msg&) REQUIRES(RoomThread) { return r.resume(); }},
    {K::Limit,
     [](Impl& r, const proto::Msg& m) REQUIRES(RoomThread) { return r.setLimit(m.Limit); }},
    {K::Rename,
     [](Impl& r, const proto::Msg& m) REQUIRES(RoomThread) { return r.rename(m.ID, m.Name); }},
    {K::Kick, [](Impl& r, const proto::Msg& m) REQUIRES(RoomThread) { return r.kick(m.ID); }},
    {K::Allow, [](Impl& r, const proto::Msg& m) REQUIRES(RoomThread) { return r.allow(m.Name); }},
    {K::Lock, [](Impl& r, const proto::Msg&) REQUIRES(RoomThread) { return r.lock(true); }},
    {K::Unlock, [](Impl& r, const proto::Msg&) REQUIRES(RoomThread) { return r.lock(false); }},
};

} // namespace

// Observers are told apart by the address of their connection, so an entry must leave watchers
// before its Client is destroyed.
bool Server::Impl::watching(const Client& cl) const {
    return std::any_of(watchers.begin(), watchers.end(),
                       [&cl](const Watcher& w) { return w.cl == &cl; });
}

// A connection with a seat is judged by its id alone, one without a seat by the right noted when
// it began to watch. The test for 0 comes first because hostID may be 0 too, and a connection
// without a seat would then match it.
bool Server::Impl::isHost(const Client& cl) const {
    if (cl.id != 0) {
        return cl.id == hostID;
    }
    return std::any_of(watchers.begin(), watchers.end(),
                       [&cl](const Watcher& w) { return w.cl == &cl && w.host; });
}

// The act's result is dropped here: the host's window learns of a change from the messages the act
// itself sends. A kind that is not in the table does nothing.
void Server::Impl::handleTeacher(const proto::Msg& m) {
    for (const auto& [kind, act] : TeacherActs) {
        if (kind == m.T) {
            act(*this, m);
            return;
        }
    }
}

// The text is queued before the connection is marked as closing, so the player is told why.
void Server::Impl::refuse(Client& cl, std::string text) {
    proto::Msg m = withType(proto::Kind::Kicked);
    m.Text = std::move(text);
    send(cl, m);
    cl.closing = true;
}

// Either the folded name or the token is enough, so a new name does not help a player who still
// sends the old token. Empty tokens must not count: ban stores an empty one in some entries, and
// those would otherwise match everyone who joins without a token.
bool Server::Impl::banned(const proto::Msg& m, const std::string& folded) const {
    return std::any_of(bans.begin(), bans.end(), [&](const Ban& b) {
        return b.folded == folded || (!m.Token.empty() && b.token == m.Token);
    });
}

// The order of the checks is the rule: the teacher's token passes both the list and the lock, then
// the list is asked, then the lock. In a room without a token nobody enters by the first test;
// without its check for empty, every hello lacking a token would count as the teacher's.
bool Server::Impl::mayEnter(Client& cl, const proto::Msg& m, const std::string& name) {
    if (!self.Token.empty() && m.Token == self.Token) {
        return true; // the teacher always gets in
    }
    const std::string folded = FoldName(name);
    if (banned(m, folded)) {
        log("Odebraný hráč " + name + " se chtěl vrátit, místnost ho nepustila (" + cl.remote +
            ").");
        refuse(cl, std::string(BannedText));
        return false;
    }
    if (!locked || comesBack(folded)) {
        return true;
    }
    log("Místnost je zamčená: " + name + " nesmí dovnitř (" + cl.remote + ").");
    refuse(cl, std::string(LockedText));
    return false;
}

// A player of the roster, offline, has this name: it may come back into a locked room.
bool Server::Impl::comesBack(const std::string& folded) const {
    // Several players may share a folded name, and one of them being offline is enough. Each id in
    // byName must be on the roster, or at() throws.
    for (auto [b, e] = byName.equal_range(folded); b != e; ++b) {
        if (!players.at(b->second).Online) {
            return true;
        }
    }
    return false;
}

// The right of a host is settled here once, from the token, and kept in the watcher's entry, where
// isHost and sendBanned read it later.
void Server::Impl::watch(Client& cl, const proto::Msg& m) {
    const bool host = !self.Token.empty() && m.Token == self.Token;
    if (!mayWatch(cl, m, host)) {
        return;
    }
    watchers.push_back({&cl, host});
    log(std::string(host ? "Přišel divák s právy učitele (" : "Přišel divák (") + cl.remote + ").");
    greetWatcher(cl, host);
}

// Not removed, and an observer's place free; refuses or drops the connection when not.
bool Server::Impl::mayWatch(Client& cl, const proto::Msg& m, bool host) {
    // The teacher's token skips the list of removed names but not the cap on observers below.
    if (!host && banned(m, FoldName(CleanName(m.Name)))) {
        log("Odebraný hráč se chtěl dívat, místnost ho nepustila (" + cl.remote + ").");
        refuse(cl, std::string(BannedText));
        return false;
    }
    // The newcomer is not in the list yet, hence >=: with a cap of 8 the ninth is turned away. It
    // gets no text, unlike a removed player.
    if (watchers.size() >= opts.watchCap) {
        log("Diváků je nejvýš " + std::to_string(opts.watchCap) + ": odmítám diváka z " +
            cl.remote + ".");
        doom(cl);
        return false;
    }
    return true;
}

// The welcome goes first. The start message follows whenever the phase is not the lobby, so also
// after a round has ended. The removed names are for hosts only, and an empty list is not sent.
void Server::Impl::greetWatcher(Client& cl, bool host) {
    proto::Msg welcome = withType(proto::Kind::Welcome);
    welcome.Host = host;
    welcome.Room = self.Room;
    welcome.Watch = true;
    send(cl, welcome);
    if (phase != proto::Phase::Lobby) {
        send(cl, startMsg());
    }
    send(cl, lobbyMsg());
    if (host && !bans.empty()) {
        send(cl, bannedMsg());
    }
}

// The round stands still while paused and also through the countdown after a resume. A resumeAt
// that has passed may stay set, since it is compared with the clock each time.
bool Server::Impl::frozen() const {
    return paused || (resumeAt && clock() < *resumeAt);
}

// Time since the start less the time stood still. In a pause the clock is held at pausedAt; in the
// countdown it is held at resumeAt, because resume has already added the whole countdown to stood.
// With a start at 0 s, a pause at 60, a resume at 100 and a countdown of, say, 3 s, stood is 43
// and the result stays 103 - 43 = 60 until the countdown ends.
std::chrono::nanoseconds Server::Impl::played() const {
    SteadyTime t = clock();
    if (paused) {
        t = pausedAt;
    } else if (resumeAt && t < *resumeAt) {
        t = *resumeAt;
    }
    return t - started - stood;
}

// A limit of 0 means none, so it must be tested first or every round would be over at once.
bool Server::Impl::timeUp() const {
    return limit > 0 && played() >= std::chrono::seconds(limit);
}

// A pause during the countdown is accepted, since resume has already cleared paused. freeze runs
// before the message is filled, so the time sent is that of the round already standing.
Act Server::Impl::pause() {
    if (phase != proto::Phase::Game) {
        return Act::NoRound;
    }
    if (paused) {
        return Act::Unchanged;
    }
    freeze();
    proto::Msg m = withType(proto::Kind::Pause);
    m.Elapsed = elapsedSecs();
    log("Učitel pozastavil kolo v " + clockText(m.Elapsed) + ".");
    broadcast(m);
    return Act::Done;
}

// The round stands still from now, and the steps queued are dropped.
void Server::Impl::freeze() {
    const SteadyTime now = clock();
    if (resumeAt && now < *resumeAt) {
        // resume counted the countdown in full, so the part not yet run is taken back. Paused at
        // 60 s, resumed at 100 with a 3 s countdown, stood grew by 43; a new pause at 101 takes
        // off 2, leaving the 41 s really stood, and played still gives 60.
        stood -= *resumeAt - now; // the countdown was cut short: only its part so far stood
    }
    resumeAt.reset();
    paused = true;
    pausedAt = now;
    for (auto& [id, p] : players) {
        p.steps.clear();
        p.seq = p.got; // the dropped steps are accounted for
    }
}

Act Server::Impl::resume() {
    if (phase != proto::Phase::Game) {
        return Act::NoRound;
    }
    if (!paused) {
        return Act::Unchanged;
    }
    paused = false;
    resumeAt = clock() + proto::ResumeDelay;
    // Covers the pause and the countdown together, so played goes on from the very value it had at
    // the pause.
    stood += *resumeAt - pausedAt;
    proto::Msg m = withType(proto::Kind::Resume);
    m.Elapsed = elapsedSecs();
    log("Učitel rozběhl kolo, hra pokračuje za " + std::to_string(proto::ResumeDelay.count()) +
        " s.");
    broadcast(m);
    return Act::Done;
}

// Allowed in any phase. In a running round a limit at or below the time already played makes
// timeUp true at once, for example 180 set after 200 s. Every allowed value is a whole number of
// minutes, so the division in the log loses nothing.
Act Server::Impl::setLimit(std::int64_t seconds) {
    if (std::find(std::begin(Limits), std::end(Limits), seconds) == std::end(Limits)) {
        return Act::BadLimit;
    }
    if (seconds == limit) {
        return Act::Unchanged;
    }
    limit = seconds;
    log(limit == 0
            ? std::string("Učitel zrušil časový limit kola.")
            : "Učitel nastavil časový limit kola na " + std::to_string(limit / 60) + " min.");
    broadcastLobby();
    return Act::Done;
}

// The order matters: ban and the log line read the player's record, so both come before
// removePlayer, which ends the iterator's use. The roster, the removed names and the heir are
// dealt with last, when the player is gone.
Act Server::Impl::kick(std::int64_t id) {
    const auto it = players.find(id);
    if (it == players.end()) {
        return Act::NoPlayer;
    }
    if (id == hostID) {
        log("Hostitele nejde z místnosti odebrat.");
        return Act::IsHost;
    }
    ban(it->second);
    unseat(id);
    log("Učitel odebral hráče " + it->second.Name + ".");
    removePlayer(it);
    broadcastLobby();
    sendBanned();
    pickHeir();
    return Act::Done;
}

// The player's connection, if it has one, is told and closed.
void Server::Impl::unseat(std::int64_t id) {
    if (const auto c = clients.find(id); c != clients.end()) {
        // The pointer is copied out first because erase invalidates c. The map does not own the
        // Client, which is still needed for the farewell text.
        Client* const cl = c->second;
        clients.erase(c);
        refuse(*cl, std::string(KickedText));
    }
}

void Server::Impl::ban(const Player& p) {
    // An older entry for the same name goes first, so a name is listed once and counts as the
    // newest; the cap below forgets from the front.
    std::erase_if(bans, [&p](const Ban& b) { return b.folded == p.folded; });
    // The host's own token is never refused: whoever holds it is the teacher.
    const bool hostToken = !self.Token.empty() && p.token == self.Token;
    bans.push_back({p.Name, p.folded, hostToken ? std::string() : p.token});
    while (bans.size() > opts.banCap) {
        bans.pop_front();
    }
}

// The name is cleaned and folded as at joining, so letter case does not matter. The entry's token
// goes with it. The stored name is copied out during the erase because the log needs it
// afterwards.
Act Server::Impl::allow(std::string_view raw) {
    const std::string folded = FoldName(CleanName(raw));
    std::string name;
    const auto n = std::erase_if(bans, [&](const Ban& b) {
        if (b.folded != folded) {
            return false;
        }
        name = b.name;
        return true;
    });
    if (n == 0) {
        return Act::NotBanned;
    }
    log("Učitel dovolil hráči " + name + " vrátit se do místnosti.");
    sendBanned();
    return Act::Done;
}

// Only names are filled in; the tokens in the list stay on the server.
proto::Msg Server::Impl::bannedMsg() const {
    proto::Msg m = withType(proto::Kind::Banned);
    m.Players.reserve(bans.size());
    for (const Ban& b : bans) {
        proto::PlayerInfo& p = m.Players.emplace_back();
        p.Name = b.name;
    }
    return m;
}

// Encoded once and the same bytes queued to each host, seated or observing. An empty list is sent
// too, so that allowing the last name clears it in the host's window. A host who is offline has no
// connection here and is passed over.
void Server::Impl::sendBanned() {
    const Bytes b = encode(bannedMsg());
    if (const auto c = clients.find(hostID); hostID != 0 && c != clients.end()) {
        push(*c->second, b);
    }
    for (const Watcher& w : watchers) {
        if (w.host) {
            push(*w.cl, b);
        }
    }
}

Act Server::Impl::rename(std::int64_t id, std::string_view raw) {
    const auto it = players.find(id);
    if (it == players.end()) {
        log("Přejmenovat hráče č. " + std::to_string(id) + " nejde: v místnosti není.");
        return Act::NoPlayer;
    }
    Player& p = it->second;
    const std::string name = CleanName(raw);
    std::string folded = FoldName(name);
    if (const Act no = mayRename(p, raw, name, folded); no != Act::Done) {
        return no;
    }
    log("Učitel přejmenoval hráče " + p.Name + " na " + name + ".");
    // The index entry is filed under the old folded name, so it must go before p.folded changes;
    // the new one is added after. Otherwise byName would keep a stale key.
    forgetName(p);
    p.Name = name;
    p.folded = std::move(folded);
    byName.emplace(p.folded, p.ID);
    broadcastLobby();
    return Act::Done;
}

// Done when p may take the name: not blank, not its own already, and no other player's.
Act Server::Impl::mayRename(const Player& p, std::string_view raw, const std::string& name,
                            const std::string& folded) {
    if (BlankName(raw)) {
        log("Přejmenovat hráče " + p.Name + " nejde: nové jméno je prázdné.");
        return Act::BadName;
    }
    if (name == p.Name) {
        return Act::Unchanged;
    }
    for (auto [b, e] = byName.equal_range(folded); b != e; ++b) {
        if (b->second != p.ID) {
            log("Přejmenovat hráče " + p.Name + " na " + name +
                " nejde: to jméno už má jiný hráč.");
            return Act::BadName;
        }
    }
    return Act::Done;
}

// Players already inside are not touched; the flag takes effect in mayEnter, at the next attempt
// to join.
Act Server::Impl::lock(bool on) {
    if (locked == on) {
        return Act::Unchanged;
    }
    locked = on;
    log(on ? "Učitel zamkl místnost: noví hráči nesmí dovnitř." : "Učitel odemkl místnost.");
    broadcastLobby();
    return Act::Done;
}

// Only leaves a request, so asking again while the round still runs also gives Done.
Act Server::Impl::endRound() {
    if (phase != proto::Phase::Game) {
        return Act::NoRound;
    }
    endAsked = true;
    return Act::Done;
}

// Offline players are found too. The id is 0 unless the act is Done, so callers must look at the
// act first.
std::pair<std::int64_t, Act> Server::Impl::playerNamed(std::string_view raw) const {
    const auto [b, e] = byName.equal_range(FoldName(CleanName(raw)));
    if (b == e) {
        return {0, Act::NoPlayer};
    }
    if (std::next(b) != e) {
        return {0, Act::TwoPlayers};
    }
    return {b->second, Act::Done};
}

// The public calls: each runs on the room's thread (Impl::call), which then writes what it queued.

Act Server::Impl::act(const std::function<Act()>& f) {
    Act a = Act::Done;
    call([&]() REQUIRES(RoomThread) { a = f(); });
    return a;
}

Act Server::Pause() {
    return impl_->act([this]() REQUIRES(RoomThread) { return impl_->pause(); });
}

Act Server::Resume() {
    return impl_->act([this]() REQUIRES(RoomThread) { return impl_->resume(); });
}

Act Server::SetLimit(std::int64_t seconds) {
    return impl_->act([&]() REQUIRES(RoomThread) { return impl_->setLimit(seconds); });
}

// The name is looked up and the player removed in one visit to the room's thread, so the roster
// cannot change in between.
Act Server::Kick(std::string_view name) {
    return impl_->act([&]() REQUIRES(RoomThread) {
        const auto [id, found] = impl_->playerNamed(name);
        return found == Act::Done ? impl_->kick(id) : found;
    });
}

Act Server::Rename(std::string_view name, std::string_view newName) {
    return impl_->act([&]() REQUIRES(RoomThread) {
        const auto [id, found] = impl_->playerNamed(name);
        return found == Act::Done ? impl_->rename(id, newName) : found;
    });
}

Act Server::Lock(bool locked) {
    return impl_->act([&]() REQUIRES(RoomThread) { return impl_->lock(locked); });
}

Act Server::Allow(std::string_view name) {
    return impl_->act([&]() REQUIRES(RoomThread) { return impl_->allow(name); });
}

Act Server::End() {
    return impl_->act([this]() REQUIRES(RoomThread) { return impl_->endRound(); });
}

std::vector<proto::PlayerInfo> Server::Players() {
    std::vector<proto::PlayerInfo> out;
    impl_->call([&]() REQUIRES(RoomThread) { out = impl_->infos(); });
    return out;
}

// The words are queued in one call, then the queues are polled until all are empty or the time is
// up. With a wait of zero the message is still queued, but nothing is waited for.
void Server::Farewell(std::chrono::milliseconds wait) {
    impl_->call([this]() REQUIRES(RoomThread) {
        proto::Msg bye;
        bye.T = proto::Kind::Bye;
        impl_->broadcast(bye);
    });
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        bool written = false;
        impl_->call([&]() REQUIRES(RoomThread) {
            // Only seated players are looked at, not observers; with nobody seated this is true at
            // once. The bytes are those of the whole queue, so earlier messages must be out as
            // well.
            written = std::all_of(impl_->clients.begin(), impl_->clients.end(),
                                  [](const auto& c)
                                      REQUIRES(RoomThread) { return c.second->bytes == 0; });
        });
        if (written) {
            return;
        }
        // The sleep is on the caller's thread, outside call, which leaves the room's loop free to
        // write between two looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace tunelov::server
