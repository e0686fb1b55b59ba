// The game's sound: the generated effects, the mixer, the player on SDL's dummy device, and the
// cues and the sound switch through the game's own Update with a sink that records instead of
// playing.

#include "window/app/app.h"
#include "window/app/run.h"
#include "window/audio/effects.h"
#include "window/audio/mixer.h"
#include "window/audio/player.h"

#include "dovu_play_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tunelov::app {
namespace {

#ifdef _WIN32
// Windows has no setenv; _putenv_s changes the process environment SDL reads.
int setenv(const char* name, const char* value, int) {
    // The third argument is ignored: _putenv_s overwrites an existing value, as setenv does with
    // 1, the value the tests pass.
    return _putenv_s(name, value);
}
int unsetenv(const char* name) {
    // On Windows an empty value removes the variable.
    return _putenv_s(name, "");
}
#endif

using audio::Effect;

// Hears nothing: writes down what the game asked for.
class Recorder : public audio::Sink {
public:
    void Play(Effect e) override { got.emplace_back(audio::EffectName(e)); }
    void Silence() override { got.emplace_back("silence"); }
    // What was asked for since the last call.
    std::vector<std::string> Take() { return std::exchange(got, {}); }
    // Effects and silencing share one list, so a test sees their order as well as their names.
    std::vector<std::string> got;
};

using Names = std::vector<std::string>;

TEST(Effects, EveryEffectIsAudibleShortAndStartsAndEndsInSilence) {
    for (std::size_t i = 0; i < audio::EffectCount; ++i) {
        const auto e = static_cast<Effect>(i);
        SCOPED_TRACE(audio::EffectName(e));
        const audio::Samples s = audio::Synthesize(e);
        ASSERT_GT(s.size(), 100u);
        EXPECT_LE(s.size(), std::size_t{2 * audio::SampleRate});
        int peak = 0;
        for (const std::int16_t v : s) {
            // Widened to int first, because the absolute value of -32768 does not fit in 16 bits.
            peak = std::max(peak, std::abs(int{v}));
        }
        EXPECT_GT(peak, 3000);
        EXPECT_EQ(s.front(), 0);
        EXPECT_EQ(s.back(), 0);
        // A click is a big jump between neighbouring samples at either end.
        const std::size_t edge = audio::SampleRate / 500; // 2 ms
        // Both ends are walked together: k = 1 compares the first two samples at the start and the
        // last two at the end. The limit follows the effect's own peak, so a peak of 4000 allows
        // steps below 1000.
        for (std::size_t k = 1; k < edge; ++k) {
            EXPECT_LT(std::abs(s[k] - s[k - 1]), peak / 4) << "start, sample " << k;
            const std::size_t j = s.size() - k;
            EXPECT_LT(std::abs(s[j] - s[j - 1]), peak / 4) << "end, sample " << j;
        }
    }
    // The sum of absolute samples grows with length as well as volume, so a short effect counts as
    // quieter than a long one of the same level.
    const auto loudness = [](Effect e) {
        long long sum = 0;
        for (const std::int16_t v : audio::Synthesize(e)) {
            sum += std::abs(int{v});
        }
        return sum;
    };
    EXPECT_LT(loudness(Effect::Walk) * 3, loudness(Effect::Dig)); // the tunnel is much quieter
}

TEST(Mixer, SumsSeveralEffectsClipsAndFreesFinishedVoices) {
    const std::vector<std::int16_t> loud(50, 30000);
    const std::vector<std::int16_t> soft(100, 10000);
    audio::Mixer m;
    ASSERT_TRUE(m.Start(loud));
    ASSERT_TRUE(m.Start(soft));
    // Filled with 123 so that the zero expected at index 100 proves that Mix overwrites the buffer
    // even where no voice plays any more.
    std::vector<std::int16_t> out(200, 123);
    m.Mix(out);
    EXPECT_EQ(out[0], 32767); // 40000 clipped
    EXPECT_EQ(out[49], 32767);
    EXPECT_EQ(out[50], 10000);
    EXPECT_EQ(out[99], 10000);
    EXPECT_EQ(out[100], 0);
    // Both voices ran out within the 200 samples. The loop below depends on this: it can fill
    // every voice only if these two were given back.
    EXPECT_EQ(m.Active(), 0u);

    for (std::size_t i = 0; i < audio::Mixer::Voices; ++i) {
        EXPECT_TRUE(m.Start(soft));
    }
    EXPECT_FALSE(m.Start(soft)); // every voice busy: dropped, not queued
}

TEST(Mixer, SilencingFadesOutWithoutAJump) {
    // The tone has to outlast both mixes, so that the silence at the end comes from the fade and
    // not from the tone running out.
    const std::vector<std::int16_t> tone(10000, -20000);
    audio::Mixer m;
    ASSERT_TRUE(m.Start(tone));
    std::vector<std::int16_t> out(10);
    m.Mix(out);
    m.FadeAll();
    // Ten samples more than the fade takes, so the buffer ends after it and its last sample must
    // be zero.
    std::vector<std::int16_t> fade(audio::Mixer::FadeSamples + 10);
    m.Mix(fade);
    // Starts from the last sample before the fade, so the seam between the two buffers is checked
    // too.
    int last = out.back();
    for (const std::int16_t v : fade) {
        // An even ramp from 20000 to zero moves by 20000 / FadeSamples per sample; the 1 leaves
        // room for rounding.
        EXPECT_LE(std::abs(v - last), 20000 / audio::Mixer::FadeSamples + 1);
        last = v;
    }
    EXPECT_EQ(fade.back(), 0);
    EXPECT_EQ(m.Active(), 0u);
}

// On SDL's dummy device (the tests' SDL_AUDIODRIVER) the player mixes on SDL's own thread;
// asking for far more effects than the ring holds must neither wait nor break it.
TEST(Player, TakesABurstOfCuesWithoutWaiting) {
    // Must come before Open, because SDL picks its audio driver from the environment when audio
    // starts.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    auto p = audio::Player::Open();
    ASSERT_TRUE(p.ok()) << p.error().text;
    EXPECT_LT((*p)->Effects().Bytes(), std::size_t{2} << 20);
    // Silence falls in at i = 0, 97, 194, 291, 388 and 485, so it is mixed in among the 500
    // effects.
    for (int i = 0; i < 500; ++i) {
        (*p)->Play(static_cast<Effect>(i % audio::EffectCount));
        if (i % 97 == 0) {
            (*p)->Silence();
        }
    }
    // Keeps the player alive for 30 ms so that the audio thread can work on the burst before the
    // player is destroyed.
    SDL_Delay(30);
}

// A room whose mirror the test feeds, with the recorder as its sound.
struct Room : playtest::Round {
    // The recorder exists by now, since member initializers run before this body. The room starts
    // with one player, so a later setLobby(2) is an arrival.
    Room() {
        g.sound.sink = rec;
        setLobby(1);
    }
    void setLobby(int players) {
        proto::Msg m;
        m.T = proto::Kind::Lobby;
        m.Phase = proto::Phase::Lobby;
        for (int i = 1; i <= players; ++i) {
            m.Players.push_back(playtest::Info(i, "Hráč " + std::to_string(i)));
        }
        Apply(m);
    }
    // One tick of Update with the keys of `in`; then the keys count on.
    Names Tick() {
        Update(g, in);
        in.Advance();
        // Taking empties the recorder, so the next tick reports only its own cues.
        return rec->Take();
    }
    // The key is down for exactly one tick and let go afterwards, so the next Press of the same
    // key is a new one.
    Names Press(Key k) {
        in.Press(k);
        Names got = Tick();
        in.Release(k);
        return got;
    }
    // Cells are stored row by row: on the board 5 wide, (3, 1) is index 3 + 1 * 5 = 8. The
    // coordinates must lie on the board.
    void Cell(std::int64_t x, std::int64_t y, proto::Cell c) {
        Edit([&](client::Client& cl) { cl.Cells[static_cast<std::size_t>(x + y * cl.W)] = c; });
    }

    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    ManualInput in;
};

TEST(SoundCues, ARoundSoundsAsTheMirrorShowsIt) {
    Room r;
    const std::vector<proto::PlayerInfo> players = {
        playtest::Info(1, "Eva"), playtest::Info(2, "Petr"), playtest::Info(3, "Ota"),
        playtest::Info(4, "Jana")};
    struct Step {
        const char* what;
        std::function<Names(Room&)> act;
        Names want;
    };
    // The steps share one room and build on each other, so their order matters: the rock is beside
    // the player only after the step that digs, and the walk back needs the tunnel left behind.
    const std::vector<Step> steps = {
        {"entering the room is quiet", [](Room& r) { return r.Tick(); }, {}},
        {"a second player comes",
         [](Room& r) {
             r.setLobby(2);
             return r.Tick();
         },
         {"join"}},
        {"the round starts",
         [&](Room& r) {
             r.Start(5, 5, players,
                     {playtest::Place(1, 1, 1, 1), playtest::Place(2, 4, 4, 2),
                      playtest::Place(3, 4, 0, 3), playtest::Place(4, 0, 4, 4)},
                     proto::CellEarth);
             // Player 1 stands here, so the cell is open and the later step back to it walks
             // instead of digging.
             r.Cell(1, 1, proto::CellTunnel);
             // Two cells to the right of player 1: the first step goes from x = 1 to x = 2, and
             // then the rock at x = 3 is the neighbour.
             r.Cell(3, 1, proto::CellRock);
             return r.Tick();
         },
         {"round-start"}},
        {"a step into earth digs",
         [](Room& r) {
             // What the press returns is dropped; the cue is compared in the tick after it.
             r.Press(Key::Right);
             return r.Tick();
         },
         {"dig"}},
        {"the score grows",
         [](Room& r) {
             r.Edit([](client::Client& cl) { cl.Pos[1].Score = 1; });
             return r.Tick();
         },
         {"crystal"}},
        {"rock to the right thuds", [](Room& r) { return r.Press(Key::MoveD); }, {"rock"}},
        {"at once again it does not",
         [](Room& r) {
             // A tick with no key down comes between the two bumps, yet the second stays quiet
             // because the step does not move the clock on.
             r.Tick();
             return r.Press(Key::Right);
         },
         {}},
        {"back through the tunnel walks quietly",
         [](Room& r) {
             r.clock.Advance(std::chrono::seconds(1));
             r.Press(Key::Left);
             return r.Tick();
         },
         {"walk"}},
        {"two others meet",
         [](Room& r) {
             // Neither of the two is player 1, whose view the room shows; the next step pairs
             // player 4 with player 1 and expects the other cue.
             r.Met(2, 3, 40);
             return r.Tick();
         },
         {"meet-other"}},
        {"the own group meets",
         [](Room& r) {
             r.Met(4, 1, 41);
             return r.Tick();
         },
         {"meet-own"}},
        {"everybody has met",
         [&](Room& r) {
             r.End(42, players);
             return r.Tick();
         },
         {"round-end"}},
        {"the end panel stays quiet", [](Room& r) { return r.Press(Key::Right); }, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.act(r), s.want);
    }
}

TEST(SoundCues, MSwitchesWhereNothingIsTypedAndTheMarkEverywhere) {
    struct Case {
        Page scr;
        bool switches;
    };
    for (const Case& c : std::vector<Case>{
             {Page::Name, false}, {Page::Addr, false}, {Page::Rooms, true}, {Page::Play, true}}) {
        SCOPED_TRACE(static_cast<int>(c.scr));
        Room r;
        r.g.scr = c.scr;
        // The letter comes both as typed text and as a key, as from a real keyboard, so each page
        // has to choose which of them it follows.
        r.in.Type(U"m");
        EXPECT_EQ(r.Press(Key::LetterM), c.switches ? Names{"silence"} : Names{});
        EXPECT_EQ(r.g.sound.muted, c.switches);
        if (c.scr == Page::Name) {
            EXPECT_EQ(r.g.name, U"m"); // the letter went into the name instead
        }
        // Back to sound on, whatever the key did, so that the first click mutes on every page and
        // the second one unmutes.
        r.g.sound.muted = false;
        playtest::Screen screen(1280, 800);
        r.Frame(screen);
        // The mark is hit 28 pixels in from the right and top edges, at (1252, 28).
        r.in.Press(Click{1280 - 28, 28, 1});
        EXPECT_EQ(r.Tick(), Names{"silence"});
        r.in.Press(Click{1280 - 28, 28, 1});
        EXPECT_EQ(r.Tick(), Names{"sound-on"});
    }
}

TEST(SoundCues, MutedNothingSoundsAndTheMarkIsCrossedOut) {
    Room r;
    r.Tick();
    EXPECT_EQ(r.Press(Key::LetterM), Names{"silence"});
    // From one player to three: with the sound on, such a growth gives the join cue.
    r.setLobby(3);
    EXPECT_EQ(r.Tick(), Names{});
    playtest::Screen screen(1280, 800);
    r.Frame(screen);
    const int crossed = screen.CountColor(1240, 10, 1280, 50, colorCoral);
    EXPECT_GT(crossed, 10);
    EXPECT_EQ(r.Press(Key::LetterM), Names{"sound-on"});
    r.Frame(screen);
    // With no coral left in the same square, the pixels counted above can only have come from the
    // crossing out.
    EXPECT_EQ(screen.CountColor(1240, 10, 1280, 50, colorCoral), 0);
}

RunOptions quietRun() {
    RunOptions o;
    o.display.vsync = false;
    o.game.finder.prober = false;
    // An empty list given as a success, so the finder gets no interface to work with and no error
    // to report.
    o.game.finder.interfaces = [] { return Result(std::vector<net::Interface>{}); };
    return o;
}

TEST(Program, SoundAndAnimalPresets) {
    struct Case {
        std::string_view zvuk;
        std::string_view zvire;
        bool muted;
        // The animal's place in the list that the error text names: mravenec is 0, liska 6, jezek
        // 7. An unknown name leaves 0 and adds the error line.
        int animal;
        bool says; // one line on errors
    };
    const std::vector<Case> cases = {
        {"", "", false, 0, false},       {"0", "liska", true, 6, false},
        {"ne", "jezek", true, 7, false}, {"1", "mravenec", false, 0, false},
        {"potichu", "", false, 0, true}, {"", "drak", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zvuk) + " / " + std::string(c.zvire));
        auto rec = std::make_shared<Recorder>();
        RunOptions o = quietRun();
        o.zvuk = c.zvuk;
        o.zvire = c.zvire;
        o.sound = [rec]() -> Result<std::shared_ptr<audio::Sink>> {
            return std::shared_ptr<audio::Sink>(rec);
        };
        // Stands in for the window loop and runs inside RunProgram, after the presets have been
        // applied to the game.
        o.loop = [&](Display&, LoopHandler& h, Game& g) -> Result<void> {
            EXPECT_EQ(g.sound.muted, c.muted);
            EXPECT_EQ(g.animal, c.animal);
            // M switches the sound on this page; on the name page it would be typed.
            g.scr = Page::Rooms;
            ManualInput in;
            in.Press(Key::LetterM);
            h.Update(in);
            // An exact match, so it also proves that nothing sounded before the key. A game
            // started muted answers with sound-on, the others with silence.
            EXPECT_EQ(rec->Take(), Names{c.muted ? "sound-on" : "silence"});
            return Ok();
        };
        std::ostringstream errors;
        EXPECT_EQ(RunProgram(std::move(o), errors), 0);
        const std::string text = errors.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.says ? 1 : 0) << text;
        if (c.zvire == "drak") {
            EXPECT_NE(text.find("mravenec, zizala, jezevec, mys, kralik, krecek, liska, jezek"),
                      std::string::npos)
                << text;
        }
    }
}

TEST(Program, RunsSilentWhenNoAudioDeviceOpens) {
    setenv("SDL_AUDIODRIVER", "zadny-zvuk", 1); // SDL has no such driver
    RunOptions o = quietRun();
    o.jmeno = "Eva";
    o.sound = OpenAudio;
    int ticks = 0;
    o.loop = [&](Display& d, LoopHandler& h, Game& g) -> Result<void> {
        EXPECT_EQ(g.sound.sink, nullptr);
        ManualInput in;
        g.scr = Page::Rooms;
        // The key is not released, so it stays down for all 30 ticks and must switch only once: 30
        // switches would end with the sound on again.
        in.Press(Key::LetterM); // the switch still works, with nothing to hear
        for (; ticks < 30; ++ticks) {
            h.Update(in);
            Canvas c = d.Screen();
            h.Draw(c);
            in.Advance();
        }
        EXPECT_TRUE(g.sound.muted);
        return Ok();
    };
    std::ostringstream errors;
    EXPECT_EQ(RunProgram(std::move(o), errors), 0);
    // Removed so that later tests in this process do not inherit a driver that cannot open.
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(ticks, 30);
    const std::string text = errors.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("potichu"), std::string::npos) << text;
}

} // namespace
} // namespace tunelov::app
