#include "window/app/app.h"

#include "game/names.h"

#include "base/utf8.h"
#include "proto/records.h"
#include "window/screens/menu.h"
#include "window/screens/teacher.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace tunelov::app {

namespace {

constexpr int AnimalCount = static_cast<int>(proto::Animals.size());

// ICU only knows code points up to U+10FFFF; anything past that is no character at all.
bool letterOrDigit(char32_t c) {
    if (c > 0x10FFFF) {
        return false;
    }
    const auto cp = static_cast<UChar32>(c);
    return (U_GET_GC_MASK(cp) & U_GC_L_MASK) != 0 || u_charType(cp) == U_DECIMAL_DIGIT_NUMBER;
}

// Left and right, or a click on one of the animals, pick the animal.
void pickAnimal(Game& g, const Input& in) {
    if (pressed(in, Key::Left)) {
        g.animal = (g.animal + AnimalCount - 1) % AnimalCount;
    }
    if (pressed(in, Key::Right)) {
        g.animal = (g.animal + 1) % AnimalCount;
    }
    for (const Click& c : in.Clicks()) {
        const int a = animalAt(g.viewW, g.viewH, c.x, c.y);
        if (a >= 0) {
            g.animal = a;
        }
    }
}

// The room list as a child first sees it: the top row, nothing chosen yet, no way back, and the
// finder listening.
void openRoomList(Game& g) {
    g.scr = Page::Rooms;
    g.sel = 0;
    g.selAddr.clear();
    g.selListed = -1;
    g.selChosen = false;
    g.roomsTop = 0;
    g.emptyFrom = steadyNow(g);
    g.guide = false;
    g.back.reset();
    g.err.clear();
    ensureFinder(g);
}

void updateName(Game& g, const Input& in) {
    pickAnimal(g, in);
    g.name = typeInto(std::move(g.name), NameLimit, in, nameChar);
    if (pressed(in, Key::Enter) && !trimSpace(g.name).empty()) {
        openRoomList(g);
    }
}

void updateAddr(Game& g, const Input& in) {
    const std::u32string before = g.addr;
    g.addr = typeInto(std::move(g.addr), AddrLimit, in, addrChar, numberRowDigit);
    if (g.addr != before && !g.dialing) {
        g.err.clear(); // the old message was about an address that is no longer there
    }
    if (g.dialing) {
        return;
    }
    if (pressed(in, Key::Escape)) {
        g.scr = Page::Rooms;
    }
    if (pressed(in, Key::Enter) && !g.addr.empty()) {
        const std::string addr = ToUtf8(g.addr);
        join(g, addr, ownToken(g, addr), true);
    }
}

struct MoveKey {
    Key key;
    std::string_view dir;
};

// Arrow first, then the letter at the same place: the order Move is called in.
constexpr std::array<MoveKey, 8> moveKeys = {{
    {Key::Up, "u"},
    {Key::MoveW, "u"},
    {Key::Down, "d"},
    {Key::MoveS, "d"},
    {Key::Left, "l"},
    {Key::MoveA, "l"},
    {Key::Right, "r"},
    {Key::MoveD, "r"},
}};

// What the play screen's tick needs of the mirror, read under one hold of its lock.
struct PlayState {
    proto::Phase phase = proto::Phase::None;
    bool broken = false;
    bool isHost = false;
    bool stalled = false;
    bool removed = false;
    bool watching = false;
    bool still = false;
    bool silent = false; // no tick for FounderGoneAfter in a running round
    bool quiet = false;  // no tick for client::ResumeAfter: a fresh connection may take over
    bool stuck = false;  // no own step confirmed for as long: a takeover under way goes on
};

PlayState readPlay(Game& g) {
    const std::lock_guard lock(g.cl->Mu);
    const client::Client& cl = *g.cl;
    client::HeldAs(g.cl, cl);
    return {cl.Phase,
            cl.Err.has_value(),
            cl.Host,
            cl.Stalled(),
            cl.Removed,
            cl.Watching,
            frozen(g, cl),
            cl.SilentFor(FounderGoneAfter),
            cl.SilentFor(client::ResumeAfter),
            cl.StepsStuckFor(client::ResumeAfter)};
}

// The connection broke: back to the room list, keeping the way back to this room.
void dropped(Game& g) {
    std::string room;
    std::int64_t players = 0;
    {
        const std::lock_guard lock(g.cl->Mu);
        room = g.cl->Room;
        players = std::count_if(g.cl->Players.begin(), g.cl->Players.end(),
                                [](const proto::PlayerInfo& p) { return p.Online; });
    }
    leave(g, "Spojení se serverem se přerušilo.");
    lost(g, g.joined, std::move(room), players);
}

// The leave question's answer: yes leaves, no closes the question.
void answerLeave(Game& g, const Input& in) {
    int answer = 0;
    for (const Click& c : in.Clicks()) {
        answer = askAnswerAt(g.viewW, g.viewH, c.x, c.y);
    }
    if (answer > 0 || pressed(in, Key::LetterA) || pressed(in, Key::LetterY) ||
        pressed(in, Key::Enter)) {
        leave(g, "");
    } else if (answer < 0 || pressed(in, Key::LetterN) || pressed(in, Key::Escape)) {
        g.ask = false;
    }
}

void startRound(Game& g) {
    if (g.opts.start) {
        g.opts.start(*g.cl);
    } else {
        g.cl->Start();
    }
}

// Each direction key that may step this tick steps; an observer's never do.
void stepKeys(Game& g, const Input& in, const PlayState& s) {
    for (const MoveKey& m : moveKeys) {
        if (!moveAllowed(g, in, m.key, s.still) || s.watching) {
            continue;
        }
        if (g.opts.move) {
            g.opts.move(*g.cl, m.dir);
        } else {
            g.cl->Move(m.dir);
        }
    }
}

// The keys of a room in play: Esc asks to leave, the host's Enter starts a round, and the
// direction keys step.
void playKeys(Game& g, const Input& in, const PlayState& s) {
    if (pressed(in, Key::Escape)) {
        g.ask = true;
    }
    if (pressed(in, Key::Enter) && s.isHost && s.phase != proto::Phase::Game) {
        startRound(g);
    }
    stepKeys(g, in, s);
}

// A room that broke, went silent or removed the child; true when that used up the tick (the
// window left the room or went on to an heir's).
bool roomGone(Game& g, const PlayState& s) {
    if (s.removed) {
        leave(g, std::string(removedText)); // no way back: the room would not let the name in
        return true;
    }
    if (s.broken && handOver(g)) {
        return true;
    }
    return !s.broken && updateSilence(g, s.quiet, s.silent);
}

void updatePlay(Game& g, const Input& in) {
    if (!g.cl) {
        return;
    }
    const PlayState s = readPlay(g);
    if (resumeSeat(g, s.quiet, s.stuck, s.broken) || roomGone(g, s)) {
        return;
    }
    showHandNote(g);
    if (s.broken) {
        dropped(g);
    } else if (s.stalled && pressed(in, Key::Escape)) {
        leave(g, "Místnost neodpovídá.");
    } else if (updateTeacher(g, in, s.phase, s.isHost) || updateRound(g, in, s.phase, s.isHost)) {
        return;
    } else if (g.ask) {
        answerLeave(g, in);
    } else {
        playKeys(g, in, s);
    }
}

} // namespace

SteadyTime steadyNow(const Game& g) {
    return g.opts.clock ? g.opts.clock() : std::chrono::steady_clock::now();
}

bool pressed(const Input& in, Key k) {
    return in.Duration(k) == 1;
}

// A held arrow steps at once, again after a quarter of a second, then 20 times a second.
bool moveRepeat(int d) {
    return d == 1 || (d >= 15 && d % 3 == 0);
}

bool backspaceRepeat(int d) {
    return d == 1 || (d > 20 && d % 3 == 0);
}

bool nameChar(char32_t c) {
    return c == U' ' || c == U'-' || letterOrDigit(c);
}

bool addrChar(char32_t c) {
    return c == U'.' || c == U':' || c == U'-' || letterOrDigit(c);
}

// A Czech keyboard types "+ěščřžýáíé" on the number row without Shift: for an address those are
// the digits 1 to 0, so a child who forgets Shift still types the number on the board.
char32_t numberRowDigit(char32_t c) {
    constexpr std::u32string_view lower = U"+ěščřžýáíé";
    constexpr std::u32string_view upper = U"+ĚŠČŘŽÝÁÍÉ";
    constexpr std::u32string_view digits = U"1234567890";
    for (const std::u32string_view row : {lower, upper}) {
        const std::size_t i = row.find(c);
        if (i != std::u32string_view::npos) {
            return digits[i];
        }
    }
    return c;
}

std::u32string typeInto(std::u32string buf, std::size_t limit, const Input& in,
                        bool (*accept)(char32_t), char32_t (*map)(char32_t)) {
    for (char32_t c : in.Typed()) {
        if (map) {
            c = map(c);
        }
        if (buf.size() < limit && accept(c)) {
            buf += c;
        }
    }
    if (!buf.empty() && backspaceRepeat(in.Duration(Key::Backspace))) {
        buf.pop_back();
    }
    return buf;
}

std::u32string trimSpace(std::u32string_view s) {
    return std::u32string(game::TrimSpace(s));
}

namespace {

// A finished dial is applied on this thread; dials given up are joined once they end.
void pollDials(Game& g, const Input& in) {
    std::erase_if(g.abandoned, [](const std::unique_ptr<PendingDial>& d) { return d->Done(); });
    if (!g.dialing) {
        return;
    }
    if (g.dialing->Done()) {
        const std::unique_ptr<PendingDial> d = std::move(g.dialing);
        const bool typed = g.joined && g.joined->typed;
        finishJoin(g, d->Take(), d->addr, d->token, typed);
    } else if (pressed(in, Key::Escape)) {
        cancelJoin(g);
        g.rejoin = false; // Esc stops dialling the lost room again, not just this one dial
    }
}

} // namespace

namespace {

// This computer's addresses are listed again every two seconds off the name screen.
void keepAddresses(Game& g) {
    if (g.scr != Page::Name &&
        (!g.addrsAt || steadyNow(g) - *g.addrsAt >= std::chrono::seconds(2))) {
        refreshAddresses(g);
        g.addrsAt = steadyNow(g);
    }
}

void updatePage(Game& g, const Input& in) {
    if (g.scr == Page::Name) {
        updateName(g, in);
    } else if (g.scr == Page::Rooms) {
        updateRooms(g, in);
    } else if (g.scr == Page::Addr) {
        updateAddr(g, in);
    } else if (g.scr == Page::Play) {
        updatePlay(g, in);
    }
}

} // namespace

void Update(Game& g, const Input& in) {
    keepAddresses(g);
    const bool wasDialing = g.dialing != nullptr;
    pollDials(g, in);
    pollResumes(g);
    if (wasDialing && !g.dialing && g.scr != Page::Play && pressed(in, Key::Escape)) {
        return; // that Escape cancelled the dial; it does not also leave the screen
    }
    if (updateClose(g, in)) {
        return;
    }
    updateSound(g, in);
    updatePage(g, in);
}

} // namespace tunelov::app
