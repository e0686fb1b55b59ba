#pragma once

// What the teacher sees and touches over a room: the list of players with its actions, the pause
// banner and the 3, 2, 1 after it, the time left, and the observer's projector view. The layout
// functions are shared by the drawers and by Update, which matches clicks against them. Everything
// that reads the client runs with cl->Mu held by the caller. Display thread only. The list shows
// only the rows that fit and scrolls to the chosen one; nothing here fails.

#include "base/thread_annotations.h"
#include "client/client.h"
#include "window/display/canvas.h"
#include "window/display/frame.h"
#include "window/screens/menu.h"
#include "window/screens/view.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::app {

inline constexpr std::string_view pauseText = "Pauza – poslouchej učitele";
inline constexpr std::string_view removedText = "Učitel tě odebral z místnosti.";
inline constexpr std::string_view timeUpTitle = "Čas vypršel!";
inline constexpr std::string_view lockText = "zamknout místnost";
inline constexpr std::string_view unlockText = "odemknout místnost";
inline constexpr std::string_view teacherTitle = "Učitelův seznam";
inline constexpr std::string_view teacherKeys =
    "↑ ↓ = vybrat · Enter = přejmenovat · O = odebrat · Esc = zavřít";
inline constexpr std::string_view renameKeys = "napiš nové jméno · Enter = uložit · Esc = zpět";
// The keys the host's window adds to its help lines.
inline constexpr std::string_view teacherPlayKeys = " · P = pauza · U = učitel";
inline constexpr std::string_view watchRoomKey = "P = dívat se na místnost (pozorovatel)";

// One row of the teacher's list: a player, the lock switch, or a removed name.
struct TeacherRow {
    enum Kind { Player, Lock, Banned } kind = Player;
    std::int64_t id = 0;
    std::string name;
    std::string animal;
};
std::vector<TeacherRow> teacherRows(const client::Client& cl) REQUIRES(cl.Mu);
std::string teacherRowText(const TeacherRow& row, bool locked);
// The removal question for a player.
std::string kickQuestion(std::string_view name);

// Where the list goes in a W × H frame for n rows with row sel chosen: only `shown` rows from
// `first` fit, and the list scrolls to keep the chosen one in view.
struct TeacherLayout {
    double x0 = 0, y0 = 0, w = 0, h = 0;
    double rowsY = 0; // top of the first row shown
    double rowH = 44;
    int first = 0;
    int shown = 0;
};
TeacherLayout teacherLayout(double W, double H, int n, int sel);
// The row under (x, y), or -1; remove is set when the click is on a player row's "odebrat".
int teacherRowAt(const TeacherLayout& l, int n, double x, double y, bool* remove = nullptr);

// "bez limitu" or "N min".
std::string limitText(std::int64_t seconds);

void drawTeacher(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);
// The pause banner while the round is paused, the big 3, 2, 1 after a resume; nothing otherwise.
void drawPause(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);
// Where the top bar's right end is for the time left: the sound switch sits right of it.
inline constexpr double timeLeftRight = 56;
// The time left of a round with a limit, right-aligned in the top bar ending at x.
void drawTimeLeft(const client::Client& cl, Canvas& c, double x) REQUIRES(cl.Mu);
// The host's line in the lobby: the time limit and the teacher's keys.
void drawLobbyTeacher(const client::Client& cl, Canvas& c) REQUIRES(cl.Mu);

// Under the room list's hint, while a room is chosen: the key that watches it.
void drawWatchKey(const View& v, Canvas& c, double H, int sel, int n);

// The observer's projector view of a round: the whole map without fog, every player named, the
// groups coloured and joined by lines, the times, and the children longest alone first.
void drawWatch(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);
// The lobby's roster (menu.cpp), shared by the observer's lobby.
void drawRoster(const client::Client& cl, Canvas& c, const RosterLayout& lay) REQUIRES(cl.Mu);
// The observer's lobby: the room's address in large letters and the roster.
void drawWatchLobby(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);
FrameNeed watchNeed();
// The players in the side panel's order: never met first, then those who met latest, roster
// order among equals. Scores as the ticks last said.
std::vector<proto::PlayerInfo> aloneOrder(const client::Client& cl) REQUIRES(cl.Mu);
// The projector's map rectangle in a W × H frame for a w × h map: the squares' size and the top
// left corner.
struct WatchFrame {
    double x = 0, y = 0, square = 1, panelX = 0;
};
WatchFrame watchFrame(double W, double H, std::int64_t w, std::int64_t h);

} // namespace tunelov::app
