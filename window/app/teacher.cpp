// The teacher's keys in a room. Only the host's window (the founder's, or an observer holding the
// room's token) acts: P pauses and resumes the round, L in the lobby cycles the time limit, U
// opens the list of players where a player is renamed or removed, the room locked or unlocked
// and a removed name let back. The room decides; the window only asks and shows what the room
// says. While a round is frozen the players' movement keys are dropped, not queued.

#include "window/app/app.h"

#include "base/utf8.h"
#include "window/screens/screens.h"
#include "window/screens/teacher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

namespace tunelov::app {

namespace {

constexpr std::array<std::int64_t, 5> limits{0, 180, 300, 600, 900};

std::uint32_t keyBit(Key k) {
    return std::uint32_t{1} << static_cast<unsigned>(k);
}

// The list's rows and the chosen one as the room now has them.
struct ListState {
    std::vector<TeacherRow> rows;
    bool locked = false;
};

ListState listState(Game& g) {
    const std::lock_guard lock(g.cl->Mu);
    const client::Client& cl = *g.cl;
    client::HeldAs(g.cl, cl);
    return ListState{teacherRows(cl), cl.Locked};
}

// Typing a new name: Enter sends it, Esc gives up.
void updateRename(Game& g, const Input& in) {
    TeacherList& t = g.teacher;
    t.newName = typeInto(std::move(t.newName), NameLimit, in, nameChar);
    if (pressed(in, Key::Escape)) {
        t.renaming = false;
    } else if (pressed(in, Key::Enter)) {
        const std::u32string name = trimSpace(t.newName);
        if (!name.empty()) {
            g.cl->Rename(t.renameID, ToUtf8(name));
        }
        t.renaming = false;
    }
}

// The removal question: yes removes, no keeps.
void updateKick(Game& g, const Input& in) {
    TeacherList& t = g.teacher;
    int a = 0;
    if (pressed(in, Key::LetterA) || pressed(in, Key::LetterY) || pressed(in, Key::Enter)) {
        a = 1;
    } else if (pressed(in, Key::LetterN) || pressed(in, Key::Escape)) {
        a = -1;
    }
    for (const Click& c : in.Clicks()) {
        a = a != 0 ? a : answerAt(kickQuestion(t.kickName), g.frameW, g.frameH, c.x, c.y);
    }
    if (a > 0) {
        g.cl->Kick(t.kickID);
    }
    if (a != 0) {
        t.kickID = 0;
    }
}

// A player's row: O (or "odebrat") asks whether to remove the player, Enter starts typing a new
// name for them.
void actOnPlayer(TeacherList& t, const TeacherRow& row, bool remove) {
    if (remove) {
        t.kickID = row.id;
        t.kickName = row.name;
    } else {
        t.renaming = true;
        t.renameID = row.id;
        t.newName = ToU32(row.name);
    }
}

// The chosen row's action: a player's, the lock switch, or letting a removed name back in.
void act(Game& g, const ListState& s, bool remove) {
    TeacherList& t = g.teacher;
    const TeacherRow& row = s.rows[static_cast<std::size_t>(t.sel)];
    switch (row.kind) {
    case TeacherRow::Player:
        actOnPlayer(t, row, remove);
        break;
    case TeacherRow::Lock:
        g.cl->Lock(!s.locked);
        break;
    case TeacherRow::Banned:
        g.cl->Allow(row.name);
        break;
    }
}

void listClicks(Game& g, const Input& in, const ListState& s) {
    const int n = static_cast<int>(s.rows.size());
    for (const Click& c : in.Clicks()) {
        const TeacherLayout l = teacherLayout(g.frameW, g.frameH, n, g.teacher.sel);
        bool remove = false;
        const int row = teacherRowAt(l, n, c.x, c.y, &remove);
        if (row < 0) {
            continue;
        }
        const bool again = row == g.teacher.sel;
        g.teacher.sel = row;
        if (remove || again || c.count >= 2) {
            act(g, s, remove);
            return;
        }
    }
}

// The list's own keys: Esc or U closes it, the arrows choose, Enter or O acts; then the clicks.
void listKeys(Game& g, const Input& in, const ListState& s) {
    TeacherList& t = g.teacher;
    const int n = static_cast<int>(s.rows.size()); // never 0: the lock row is always there
    t.sel = std::clamp(t.sel, 0, n - 1);
    if (pressed(in, Key::Escape) || pressed(in, Key::LetterU)) {
        t.open = false;
        return;
    }
    if (pressed(in, Key::Up)) {
        t.sel = (t.sel + n - 1) % n;
    }
    if (pressed(in, Key::Down)) {
        t.sel = (t.sel + 1) % n;
    }
    const bool remove = pressed(in, Key::LetterO);
    if (pressed(in, Key::Enter) ||
        (remove && s.rows[static_cast<std::size_t>(t.sel)].kind == TeacherRow::Player)) {
        act(g, s, remove);
        return;
    }
    listClicks(g, in, s);
}

void updateList(Game& g, const Input& in) {
    if (g.teacher.kickID != 0) {
        updateKick(g, in);
    } else if (g.teacher.renaming) {
        updateRename(g, in);
    } else {
        listKeys(g, in, listState(g));
    }
}

void togglePause(Game& g) {
    bool paused = false;
    {
        const std::lock_guard lock(g.cl->Mu);
        paused = g.cl->Paused;
    }
    if (paused) {
        g.cl->Resume();
    } else {
        g.cl->Pause();
    }
}

void cycleLimit(Game& g) {
    std::int64_t limit = 0;
    {
        const std::lock_guard lock(g.cl->Mu);
        limit = g.cl->Limit;
    }
    g.cl->SetLimit(nextLimit(limit));
}

} // namespace

std::int64_t nextLimit(std::int64_t limit) {
    const auto* it = std::upper_bound(limits.begin(), limits.end(), limit);
    return it == limits.end() ? limits.front() : *it;
}

namespace {

// The host's keys over a room while the list is closed: U opens the list, P pauses or resumes a
// round, L changes the time limit in the lobby. True when the tick was used up.
bool hostKeys(Game& g, const Input& in, proto::Phase phase) {
    if (pressed(in, Key::LetterU)) {
        g.teacher = TeacherList{};
        g.teacher.open = true;
        return true;
    }
    if (phase == proto::Phase::Game && pressed(in, Key::LetterP)) {
        togglePause(g);
    }
    if (phase == proto::Phase::Lobby && pressed(in, Key::LetterL)) {
        cycleLimit(g);
    }
    return false;
}

} // namespace

bool updateTeacher(Game& g, const Input& in, proto::Phase phase, bool isHost) {
    if (!isHost) {
        g.teacher = TeacherList{}; // the room took the right away (or never gave it)
        return false;
    }
    if (g.teacher.open) {
        updateList(g, in);
        return true;
    }
    if (g.ask || g.askEnd) {
        return false;
    }
    return hostKeys(g, in, phase);
}

bool frozen(const Game& g, const client::Client& cl) {
    if (cl.Phase != proto::Phase::Game) {
        return false;
    }
    const SteadyTime now =
        g.opts.dial.clock ? g.opts.dial.clock() : std::chrono::steady_clock::now();
    return cl.Paused || (cl.ResumeAt && now < *cl.ResumeAt);
}

bool moveAllowed(Game& g, const Input& in, Key k, bool isFrozen) {
    const int d = in.Duration(k);
    if (d == 0) {
        g.frozenKeys &= ~keyBit(k);
        return false;
    }
    if (isFrozen) {
        g.frozenKeys |= keyBit(k);
    }
    return (g.frozenKeys & keyBit(k)) == 0 && moveRepeat(d);
}

bool watchChosenRoom(Game& g, const Input& in, const std::vector<proto::RoomInfo>& rooms) {
    if (!pressed(in, Key::LetterP) || g.sel < 0 || g.sel >= static_cast<int>(rooms.size())) {
        return false;
    }
    const std::string& addr = rooms[static_cast<std::size_t>(g.sel)].Addr;
    join(g, addr, ownToken(g, addr), false, {}, true);
    return true;
}

} // namespace tunelov::app
