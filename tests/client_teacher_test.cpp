// The client's view of the teacher's messages, on a detached client fed crafted messages, and
// the teacher's acts sent by a real client to the real room on loopback.

#include "client/client.h"
#include "server/server.h"
#include "tests/client_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::client {
namespace {

using namespace std::chrono_literals;
using proto::Msg;

// The other fields stay at their defaults; a test fills in those it cares about.
Msg withType(proto::Kind t) {
    Msg m;
    m.T = t;
    return m;
}

// The map is 16 by 4, so exactly 64 cells go with it; a start whose cell count does not match is
// dropped whole. Player 1 stands at (1, 1) on open tunnel, so probing steps to the right have room
// to go.
Msg started(std::int64_t elapsed, std::int64_t limit, bool paused) {
    Msg m = withType(proto::Kind::Start);
    m.Phase = proto::Phase::Game;
    m.W = 16;
    m.H = 4;
    m.Cells.assign(64, proto::CellTunnel);
    m.Pos = {proto::Pos{1, 1, 1, 1, 0, true, 0}};
    m.Elapsed = elapsed;
    m.Limit = limit;
    m.Paused = paused;
    return m;
}

// The clock is declared before the client because the client is built from clock.Fn().
struct View : ::testing::Test {
    ManualClock clock;
    std::unique_ptr<Client> c = Client::Detached(clock.Fn());

    // The welcome gives the client id 1, the id that started() places on the map; without it the
    // client would not find its own animal.
    void SetUp() override {
        Msg w = withType(proto::Kind::Welcome);
        w.ID = 1;
        apply(w);
    }
    // Takes the client's lock itself, so the tests close their own lock scope before calling it.
    void apply(const Msg& m) {
        MutexLock lk(c->Mu);
        c->apply(m);
    }
    // Round seconds, time left (-1: none), and whether the client would step now.
    std::tuple<std::int64_t, std::int64_t, bool> clockView() {
        // The probe is a real step to the right. Move runs before the lock is taken, and comparing
        // the step count with the one from the last probe tells whether this call sent something.
        c->Move("r");
        MutexLock lk(c->Mu);
        const std::int64_t sent = c->StepsSent();
        const bool stepped = sent > stepsSeen;
        stepsSeen = sent;
        return {c->RoundSeconds(), c->TimeLeft().value_or(-1), stepped};
    }
    // Total of steps sent at the last probe, kept across calls so that a step is reported once.
    std::int64_t stepsSeen = 0;
};

TEST_F(View, PauseResumeAndTheLimitDriveTheRoundClock) {
    Msg lobby = withType(proto::Kind::Lobby);
    lobby.Limit = 300;
    lobby.Locked = true;
    apply(lobby);
    {
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->Limit, 300);
        EXPECT_TRUE(c->Locked);
        EXPECT_EQ(c->RoundSeconds(), 0) << "no round yet";
    }
    // A late joiner of a paused round: the clock stands at the room's figure.
    apply(started(42, 300, true));
    // One row: apply the message, let the time pass, then read the clock view. Unknown stands for
    // no message, just time passing.
    struct Step {
        proto::Kind what;
        std::int64_t elapsed; // of the message, when one is applied
        std::chrono::milliseconds then;
        std::int64_t played, left;
        bool steps;
    };
    // The rows build on each other, as client and clock are not reset. The round is paused at 42
    // of 300 s, so 258 are left. Resume adds a 3 s countdown: at 2999 ms the figure is still 42
    // and steps are held, 1 ms later play runs, and 10 s after that it shows 52 played and 248
    // left. The second resume needs 3 s + 248 s to reach exactly 300.
    const Step steps[] = {
        {proto::Kind::Unknown, 0, 1h, 42, 258, false},
        {proto::Kind::Resume, 42, 2999ms, 42, 258, false}, // counting down 3, 2, 1
        {proto::Kind::Unknown, 0, 1ms, 42, 258, true},
        {proto::Kind::Unknown, 0, 10s, 52, 248, true},
        {proto::Kind::Pause, 52, 30s, 52, 248, false},
        {proto::Kind::Resume, 52, 3s + 248s, 300, 0, true},
        {proto::Kind::Unknown, 0, 1h, 3900, 0,
         true}, // never negative; the room ends the round, not the client
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(proto::KindText(s.what)) + " then " +
                     std::to_string(s.then.count()));
        if (s.what != proto::Kind::Unknown) {
            Msg m = withType(s.what);
            m.Elapsed = s.elapsed;
            apply(m);
        }
        // The clock moves after the message, so the countdown is measured from the moment Resume
        // was applied.
        clock.Advance(s.then);
        const auto [played, left, stepped] = clockView();
        EXPECT_EQ(played, s.played);
        EXPECT_EQ(left, s.left);
        EXPECT_EQ(stepped, s.steps);
        MutexLock lk(c->Mu);
        EXPECT_FALSE(c->Stalled() && c->Paused) << "a paused room sends no ticks by design";
    }
    // The room's figure replaces the local one: the client had counted up to 3900, and the end
    // message sets it back to 300.
    Msg end = withType(proto::Kind::End);
    end.Elapsed = 300;
    end.Why = std::string(proto::WhyTime);
    apply(end);
    MutexLock lk(c->Mu);
    EXPECT_EQ(c->EndWhy, "time");
    EXPECT_EQ(c->RoundSeconds(), 300);
    EXPECT_FALSE(c->Paused);
    EXPECT_FALSE(c->Stalled());
}

// A limit of 0 means no limit, so there is no time left to show. The 6 s without a tick are past
// the 5 s after which a running round counts as stalled, and a pause lifts that at once.
TEST_F(View, ARoundWithoutALimitHasNoTimeLeftAndStallsOnlyWhenRunning) {
    apply(started(0, 0, false));
    clock.Advance(6s);
    {
        MutexLock lk(c->Mu);
        EXPECT_EQ(c->TimeLeft(), std::nullopt);
        EXPECT_TRUE(c->Stalled());
    }
    Msg pause = withType(proto::Kind::Pause);
    apply(pause);
    {
        MutexLock lk(c->Mu);
        EXPECT_FALSE(c->Stalled());
    }
    Msg resume = withType(proto::Kind::Resume);
    apply(resume);
    // 1 ms short of the stall: 3 s of countdown plus 4999 ms of play. Counted from the resume
    // message it would be 7999 ms, and the round would already look stalled.
    clock.Advance(3s + 4999ms);
    MutexLock lk(c->Mu);
    EXPECT_FALSE(c->Stalled()) << "the stall clock starts when play goes on";
    // The resume time stays set after the countdown has run out, so its presence alone does not
    // mean that the round is still counting down.
    ASSERT_TRUE(c->ResumeAt.has_value());
}

// A 200 character name is cut to MaxText, while the short names beside it leave the list at three
// entries.
TEST_F(View, RemovalTheBanListAndObserversAreBounded) {
    Msg banned = withType(proto::Kind::Banned);
    banned.Players.resize(3);
    banned.Players[0].Name = "Ema";
    banned.Players[1].Name = std::string(200, 'x');
    banned.Players[2].Name = "Bob";
    apply(banned);
    {
        MutexLock lk(c->Mu);
        ASSERT_EQ(c->Banned.size(), 3u);
        EXPECT_EQ(c->Banned[1], std::string(MaxText, 'x'));
    }
    // An empty list replaces the old one whole; entries are not merged.
    apply(withType(proto::Kind::Banned));
    Msg kicked = withType(proto::Kind::Kicked);
    kicked.Text = "Učitel tě odebral z místnosti.";
    apply(kicked);
    // A negative limit is clamped to 0, which reads as no limit rather than as a round already
    // over.
    Msg absurd = withType(proto::Kind::Lobby);
    absurd.Limit = -5;
    apply(absurd);
    {
        MutexLock lk(c->Mu);
        EXPECT_TRUE(c->Banned.empty());
        EXPECT_TRUE(c->Removed);
        EXPECT_EQ(c->Err, "Učitel tě odebral z místnosti.");
        EXPECT_EQ(c->Limit, 0);
    }

    // An observer never steps, whatever the round allows.
    Msg w = withType(proto::Kind::Welcome);
    w.Watch = true;
    apply(w);
    apply(started(0, 0, false));
    c->Move("r");
    MutexLock lk(c->Mu);
    EXPECT_TRUE(c->Watching);
    EXPECT_EQ(c->StepsSent(), 0);
}

// The three clients differ by how they dial: the host with the server's token, the child with an
// empty one, and the projector as an observer without a name.
TEST(TeacherRoom, ActsTravelFromTheHostsClientToEveryone) {
    server::Options o;
    // Port 0 lets the system pick a free port, so the address can be built only after Listen, from
    // GamePort().
    o.gamePort = 0;
    o.probePort = 0;
    auto srv = server::Server::New("Sklep", "tajne", o);
    srv->Log = [](std::string_view) {};
    ASSERT_TRUE(srv->Listen().ok());
    const std::string addr = "127.0.0.1:" + std::to_string(srv->GamePort());
    const auto dial = [&](std::string_view name, std::string_view token, bool watch = false) {
        DialOptions d;
        d.watch = watch;
        return Client::Dial(addr, name, "liska", token, d);
    };
    auto host = dial("Učitelka", "tajne");
    auto ota = dial("Ota", "");
    auto projector = dial("", "", true);
    ASSERT_TRUE(host.ok() && ota.ok() && projector.ok());
    Client& h = *host.value();
    Client& kid = *ota.value();
    Client& view = *projector.value();
    {
        MutexLock lk(view.Mu);
        EXPECT_TRUE(view.Watching);
        EXPECT_EQ(view.ID, 0);
    }

    h.SetLimit(300);
    h.Lock(true);
    // Acts travel through the server, so their effect is awaited and not read right after the
    // call. Two players are the host and Ota; the observer is not in the roster.
    ASSERT_TRUE(eventually(view, [](Client& c) REQUIRES(c.Mu) {
        return c.Limit == 300 && c.Locked && c.Players.size() == 2;
    }));
    h.Start();
    h.Pause();
    ASSERT_TRUE(eventually(kid, [](Client& c) REQUIRES(c.Mu) { return c.Paused; }));
    h.Resume();
    ASSERT_TRUE(eventually(kid, [](Client& c) REQUIRES(c.Mu) { return c.ResumeAt.has_value(); }));

    // Copied out under the child's lock, since the host's acts and the lambdas below need it
    // without that lock.
    std::int64_t id = 0;
    {
        MutexLock lk(kid.Mu);
        id = kid.ID;
    }
    h.Rename(id, "Otík");
    ASSERT_TRUE(
        eventually(kid, [id](Client& c) REQUIRES(c.Mu) { return c.Player(id).Name == "Otík"; }));
    // The removal shows on both sides: the child's client learns that it was removed, and the
    // host's ban list gets the name from after the rename, not the one dialled with.
    h.Kick(id);
    ASSERT_TRUE(eventually(kid, [](Client& c) REQUIRES(c.Mu) { return c.Removed; }));
    ASSERT_TRUE(eventually(
        h, [](Client& c) REQUIRES(c.Mu) { return c.Banned == std::vector<std::string>{"Otík"}; }));
    {
        MutexLock lk(kid.Mu);
        EXPECT_EQ(kid.Err, "Učitel tě odebral z místnosti.") << "kept after the stream ended";
    }
    // The ban holds in another letter case, accented letters included. The room is locked as well
    // at this point, yet the answer is the one about removal, so the ban is reported ahead of the
    // lock.
    const auto again = dial("OTÍK", "");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, "Učitel tě z této místnosti odebral.");
    EXPECT_TRUE(again.error().refused);
    // A name that was not banned gets as far as the lock and is told about that instead.
    const auto stranger = dial("Zoe", "");
    ASSERT_FALSE(stranger.ok());
    EXPECT_EQ(stranger.error().text, "Místnost je zamčená. Požádej učitele.");

    // Allow finds the name in lower case too. Both changes are awaited before the last dial,
    // because either one still in force would refuse it.
    h.Allow("otík");
    h.Lock(false);
    ASSERT_TRUE(
        eventually(h, [](Client& c) REQUIRES(c.Mu) { return c.Banned.empty() && !c.Locked; }));
    EXPECT_TRUE(dial("Otík", "").ok());
}

} // namespace
} // namespace tunelov::client
