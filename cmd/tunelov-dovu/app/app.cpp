/*
 * Turns one frame of keyboard input into changes of the game state, one handler per screen. Update
 * picks the handler from g.scr: the name screen leads to the room list, and from there the player
 * joins a listed room, hosts one or goes on to type an address. Once a client exists, the play
 * handler watches its connection and passes it start and move commands. Key timing comes from
 * Input's Duration counts, so the handlers expect one call per frame.
 */
#include "cmd/tunelov-dovu/app/app.h"

#include "base/utf8.h"
#include "proto/records.h"

#include <unicode/uchar.h>

#include <array>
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
    // Combining marks are neither letters nor decimal digits, so an accent typed as its own code
    // point is refused while a precomposed é passes.
    return (U_GET_GC_MASK(cp) & U_GC_L_MASK) != 0 || u_charType(cp) == U_DECIMAL_DIGIT_NUMBER;
}

void updateName(Game& g, const Input& in) {
    if (pressed(in, Key::Left)) {
        // Adding the count first keeps the remainder from going negative: from 0, Left lands on
        // AnimalCount - 1.
        g.animal = (g.animal + AnimalCount - 1) % AnimalCount;
    }
    if (pressed(in, Key::Right)) {
        g.animal = (g.animal + 1) % AnimalCount;
    }
    g.name = typeInto(std::move(g.name), NameLimit, in, nameChar);
    // nameChar lets spaces through, so a name of nothing but spaces has to be caught here.
    if (pressed(in, Key::Enter) && !trimSpace(g.name).empty()) {
        g.scr = "rooms";
        g.sel = 0;
        g.err.clear();
        ensureFinder(g);
    }
}

void updateRooms(Game& g, const Input& in) {
    const std::vector<proto::RoomInfo> rooms =
        g.finder ? g.finder->Rooms() : std::vector<proto::RoomInfo>{};
    // The list has n rooms, then hosting at index n and typing an address at n + 1. With three
    // rooms, Up from 0 gives (0 + 4) % 5 = 4, the address entry.
    const int n = static_cast<int>(rooms.size());
    if (pressed(in, Key::Up)) {
        g.sel = (g.sel + n + 1) % (n + 2);
    }
    if (pressed(in, Key::Down)) {
        g.sel = (g.sel + 1) % (n + 2);
    }
    // The list can shrink between frames, so an old selection is pulled back to the last entry
    // before it is used as an index.
    if (g.sel >= n + 2) {
        g.sel = n + 1;
    }
    if (pressed(in, Key::Escape)) {
        g.scr = "name";
    }
    if (!pressed(in, Key::Enter)) {
        return;
    }
    if (g.sel < n) {
        join(g, rooms[static_cast<std::size_t>(g.sel)].Addr, "");
    } else if (g.sel == n) {
        host(g);
    } else {
        g.scr = "addr";
        g.err.clear();
    }
}

void updateAddr(Game& g, const Input& in) {
    g.addr = typeInto(std::move(g.addr), AddrLimit, in, addrChar);
    if (pressed(in, Key::Escape)) {
        g.scr = "rooms";
    }
    if (pressed(in, Key::Enter) && !g.addr.empty()) {
        join(g, ToUtf8(g.addr), "");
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

void updatePlay(Game& g, const Input& in) {
    if (!g.cl) {
        return;
    }
    std::string phase;
    bool broken = false;
    bool isHost = false;
    bool stalled = false;
    {
        // The client's state is copied under its lock, and the calls below run after the lock is
        // released.
        const std::lock_guard lock(g.cl->Mu);
        phase = g.cl->Phase;
        broken = g.cl->Err.has_value();
        isHost = g.cl->Host;
        stalled = g.cl->Stalled();
    }
    if (broken) {
        leave(g, "Spojení se serverem se přerušilo.");
        return;
    }
    if (stalled && pressed(in, Key::Escape)) {
        leave(g, "Místnost neodpovídá.");
        return;
    }
    // An open question takes the whole frame: the Enter that confirms leaving can't also start a
    // round, and held arrows don't move.
    if (g.ask) {
        if (pressed(in, Key::LetterA) || pressed(in, Key::LetterY) || pressed(in, Key::Enter)) {
            leave(g, "");
        } else if (pressed(in, Key::LetterN) || pressed(in, Key::Escape)) {
            g.ask = false;
        }
        return;
    }
    if (pressed(in, Key::Escape)) {
        g.ask = true;
    }
    if (pressed(in, Key::Enter) && isHost && phase != "game") {
        // A callback set in the options replaces the client's own call, as it does for moves
        // below.
        if (g.opts.start) {
            g.opts.start(*g.cl);
        } else {
            g.cl->Start();
        }
    }
    for (const MoveKey& m : moveKeys) {
        if (!moveRepeat(in.Duration(m.key))) {
            continue;
        }
        if (g.opts.move) {
            g.opts.move(*g.cl, m.dir);
        } else {
            g.cl->Move(m.dir);
        }
    }
}

} // namespace

bool pressed(const Input& in, Key k) {
    return in.Duration(k) == 1;
}

// A held arrow steps at once, again after a quarter of a second, then 20 times a second.
bool moveRepeat(int d) {
    // Fires at 1, 15, 18, 21 and so on; the plain d % 3 hits the first repeat only because 15 is a
    // multiple of 3.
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

std::u32string typeInto(std::u32string buf, std::size_t limit, const Input& in,
                        bool (*accept)(char32_t)) {
    // Typed characters go in before Backspace is looked at, so a frame with both removes the
    // newest one. Characters beyond the limit, counted in code points, are dropped.
    for (const char32_t c : in.Typed()) {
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
    const auto space = [](char32_t c) {
        return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
    };
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && space(s[b])) {
        ++b;
    }
    while (e > b && space(s[e - 1])) {
        --e;
    }
    return std::u32string(s.substr(b, e - b));
}

void Update(Game& g, const Input& in) {
    // One handler runs per call, so the Enter that opens a screen isn't also handled by that
    // screen in the same frame.
    if (g.scr == "name") {
        updateName(g, in);
    } else if (g.scr == "rooms") {
        updateRooms(g, in);
    } else if (g.scr == "addr") {
        updateAddr(g, in);
    } else if (g.scr == "play") {
        updatePlay(g, in);
    }
}

} // namespace tunelov::app
