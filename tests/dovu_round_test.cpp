// The founder stays in control: the end-round key and its question, the close question when the
// founder's window would close the room for others, and the clicks of the play screen. Keys and
// clicks go through Update as the display loop delivers them; frames are drawn by the real
// software renderer so clicks land where the texts were drawn.

#include "tests/dovu_play_fixture.h"

#include "net/net.h"
#include "proto/lines.h"
#include "server/server.h"
#include "tests/sockets.h"
#include "window/screens/screens.h"

#include <gtest/gtest.h>

#include <thread>

namespace tunelov::app {
namespace {

using namespace playtest;
using namespace std::chrono_literals;

// A founder's (or a player's) room view whose Start and End are counted, not sent.
struct Founder {
    explicit Founder(bool host, std::string phase = "game") : round(1, host) {
        round.g.opts.start = [this](client::Client&) { ++starts; };
        round.g.opts.end = [this](client::Client&) { ++ends; };
        round.Start(60, 40, {Info(1, "Eva"), Info(2, "Jan")},
                    {Place(1, 10, 10, 1), Place(2, 50, 30, 2)});
        if (phase == "end") {
            round.End(90, {Info(1, "Eva"), Info(2, "Jan")});
        }
        if (phase == "lobby") {
            round.Edit([](client::Client& cl) { cl.Phase = "lobby"; });
        }
    }
    void Tap(Key k) {
        in.Press(k);
        Update(round.g, in);
        in.Advance();
        in.Release(k);
    }
    void Click(double x, double y) {
        in.Press(app::Click{x, y, 1});
        Update(round.g, in);
        in.Advance();
    }
    // Draws a frame and returns the recorded texts.
    std::vector<DrawnText> Frame(Screen& s) {
        std::vector<DrawnText> texts;
        recordTexts(&texts);
        round.Frame(s);
        recordTexts(nullptr);
        return texts;
    }
    Round round;
    ManualInput in;
    int starts = 0;
    int ends = 0;
};

const DrawnText* find(const std::vector<DrawnText>& texts, std::string_view prefix) {
    for (const DrawnText& t : texts) {
        if (t.text.starts_with(prefix)) {
            return &t;
        }
    }
    return nullptr;
}

TEST(EndRound, TheFoundersKeyAsksAndTheAnswerDecides) {
    struct Case {
        const char* what;
        bool host;
        std::string phase;
        std::vector<Key> keys;
        bool asked; // the question is still shown afterwards
        int ends;
        bool leaving; // the leave question is shown afterwards
    };
    const Case cases[] = {
        {"K asks", true, "game", {Key::LetterK}, true, 0, false},
        {"A ends", true, "game", {Key::LetterK, Key::LetterA}, false, 1, false},
        {"Y ends", true, "game", {Key::LetterK, Key::LetterY}, false, 1, false},
        {"Enter ends", true, "game", {Key::LetterK, Key::Enter}, false, 1, false},
        {"N keeps playing", true, "game", {Key::LetterK, Key::LetterN}, false, 0, false},
        {"Esc only answers", true, "game", {Key::LetterK, Key::Escape}, false, 0, false},
        {"not the founder", false, "game", {Key::LetterK, Key::LetterA}, false, 0, false},
        {"no round running", true, "lobby", {Key::LetterK, Key::LetterA}, false, 0, false},
        {"after the round", true, "end", {Key::LetterK}, false, 0, false},
        {"leave question first", true, "game", {Key::Escape, Key::LetterK}, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Founder f(c.host, c.phase);
        for (const Key k : c.keys) {
            f.Tap(k);
        }
        EXPECT_EQ(f.round.g.askEnd, c.asked);
        EXPECT_EQ(f.ends, c.ends);
        EXPECT_EQ(f.round.g.ask, c.leaving);
        EXPECT_EQ(f.round.g.scr, "play");
    }
}

// A round that ends by itself while the question is shown takes the question with it.
TEST(EndRound, TheQuestionGoesWhenTheRoundEndsByItself) {
    Founder f(true);
    f.Tap(Key::LetterK);
    ASSERT_TRUE(f.round.g.askEnd);
    f.round.End(90, {Info(1, "Eva"), Info(2, "Jan")});
    f.Tap(Key::LetterA);
    EXPECT_FALSE(f.round.g.askEnd);
    EXPECT_EQ(f.ends, 0);
    EXPECT_FALSE(f.round.g.ask);
}

// Clicks in the frame's own units, at two window sizes (the smaller one draws scaled down).
TEST(EndRound, ClicksOnThePlayScreen) {
    for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{800, 600}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Screen s(w, h);
        {
            Founder f(true);
            const auto texts = f.Frame(s);
            const DrawnText* help = find(texts, "šipky nebo WASD");
            ASSERT_NE(help, nullptr);
            ASSERT_TRUE(help->text.ends_with("K = ukončit kolo"));
            f.Click(help->x + 40, help->y + help->h / 2); // "šipky …": nothing
            EXPECT_FALSE(f.round.g.askEnd);
            f.Click(help->inkX + help->inkW - 20, help->y + help->h / 2);
            ASSERT_TRUE(f.round.g.askEnd);

            const auto asked = f.Frame(s);
            const DrawnText* q = find(asked, endQuestion);
            ASSERT_NE(q, nullptr);
            const double y = q->y + q->h / 2;
            const double yes = q->inkX + width(std::string(endQuestion) + "   ", true, q->size) +
                               width("A = a", true, q->size);
            const double no = q->inkX + q->inkW - width("e", true, q->size);
            f.Click(q->inkX + 20, y); // the question itself
            EXPECT_TRUE(f.round.g.askEnd);
            f.Click(no, y);
            EXPECT_FALSE(f.round.g.askEnd);
            EXPECT_EQ(f.ends, 0);
            f.Tap(Key::LetterK);
            f.Click(yes, y);
            EXPECT_FALSE(f.round.g.askEnd);
            EXPECT_EQ(f.ends, 1);
        }
        for (const bool host : {true, false}) {
            SCOPED_TRACE(host);
            Founder f(host, "end");
            const auto texts = f.Frame(s);
            const DrawnText* footer = find(texts, host ? "Enter = další kolo" : "Čekáme");
            ASSERT_NE(footer, nullptr);
            f.Click(footer->x + footer->w / 2, footer->y - 60); // the panel, not the footer
            EXPECT_EQ(f.starts, 0);
            f.Click(footer->x + footer->w / 2, footer->y + footer->h / 2);
            EXPECT_EQ(f.starts, host ? 1 : 0);
        }
    }
}

std::string loopback(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The founder's own room on loopback, founded through host() as the room list does.
struct OwnRoom {
    OwnRoom() {
        g.opts.server.gamePort = 0;
        g.opts.server.probePort = 0;
        g.opts.server.tickLoop = false;
        g.opts.hostAddr = [](const server::Server& s) { return loopback(s.GamePort()); };
        g.opts.finder.prober = false;
        g.opts.finder.interfaces = [] { return Result(std::vector<net::Interface>{}); };
        g.name = U"Eva";
        ensureFinder(g);
        host(g);
        // Joining may finish on a later tick.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (g.scr != "play" && std::chrono::steady_clock::now() < until) {
            Update(g, in);
            in.Advance();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(g.scr, "play");
    }
    // Another child joins the room.
    void Join() {
        auto cl = client::Client::Dial(loopback(g.srv->GamePort()), "Jan", "liska", "");
        ASSERT_TRUE(cl.ok());
        other = std::move(cl).value();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (g.srv->Status().second.size() < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(2ms);
        }
    }
    void Tap(Key k) {
        in.Press(k);
        Update(g, in);
        in.Advance();
        in.Release(k);
    }
    Game g;
    ManualInput in;
    std::unique_ptr<client::Client> other;
};

TEST(CloseWindow, TheFounderIsAskedOnlyWhileOthersAreInTheRoom) {
    {
        OwnRoom r;
        EXPECT_TRUE(WindowClose(r.g)); // alone in the own room
    }
    struct Case {
        const char* what;
        bool onRoomList; // the founder left the own room, which goes on
        Key answer;
        bool quit;
    };
    const Case cases[] = {
        {"yes", false, Key::LetterA, true},
        {"Enter", false, Key::Enter, true},
        {"no", false, Key::LetterN, false},
        {"Escape", false, Key::Escape, false},
        {"from the room list", true, Key::LetterY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnRoom r;
        r.Join();
        if (c.onRoomList) {
            leave(r.g, "");
        }
        EXPECT_FALSE(WindowClose(r.g));
        EXPECT_TRUE(r.g.askClose);
        r.Tap(c.answer);
        EXPECT_FALSE(r.g.askClose);
        EXPECT_EQ(r.g.quit, c.quit);
        EXPECT_EQ(r.g.scr, c.onRoomList ? "rooms" : "play"); // the answer did nothing else
    }
    OwnRoom r;
    r.Join();
    EXPECT_FALSE(WindowClose(r.g));
    EXPECT_TRUE(WindowClose(r.g)); // a second click on the close button closes
}

// The founder's answer leaves the client as one line {"t":"end"}.
TEST(EndRound, TheClientSendsEnd) {
    auto listener = tunelov::testing::TcpListener::Listen(0);
    ASSERT_TRUE(listener.ok());
    std::string got;
    std::thread room([&] {
        auto conn = listener->Accept();
        ASSERT_TRUE(conn.ok());
        proto::Msg welcome;
        welcome.T = "welcome";
        welcome.ID = 1;
        welcome.Host = true;
        ASSERT_TRUE(conn->Write(proto::EncodeLine(welcome), 2s).ok());
        std::string seen;
        char buf[512];
        while (seen.find("\"end\"") == std::string::npos) {
            auto n = conn->Read(buf, sizeof buf);
            if (!n.ok() || *n == 0) {
                break;
            }
            seen.append(buf, *n);
        }
        got = seen;
    });
    auto cl = client::Client::Dial(loopback(listener->Port()), "Eva", "liska", "token");
    ASSERT_TRUE(cl.ok());
    (*cl)->End();
    room.join();
    const std::size_t last = got.rfind('\n', got.size() - 2);
    EXPECT_EQ(got.substr(last == std::string::npos ? 0 : last + 1), "{\"t\":\"end\"}\n");
}

} // namespace
} // namespace tunelov::app
