#pragma once

// The window program's controller: the one state record of the front end and the operations that
// move it between the name screen, the room list, the address screen and a room. Nothing here
// knows the display library, so the whole screen flow runs in tests without a window.
// Display thread only: the record has no lock, and the dial, the room finder and the client it
// holds keep their own threads and locks behind their own calls. Failures reach the child as a
// Czech line in err; nothing here throws or ends the program.

#include "base/clock.h"
#include "base/mutex.h"
#include "client/client.h"
#include "client/finder.h"
#include "client/interp.h"
#include "client/resume.h"
#include "server/server.h"
#include "window/app/sound.h"
#include "window/display/canvas.h"
#include "window/display/input.h"
#include "window/screens/view.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tunelov::app {

// What the game needs from the outside world. The defaults are the real game; tests move the
// ports off the fixed ones, keep the finder from broadcasting and count calls to the client.
struct Options {
    server::Options server; // the room server founded by host
    // The address host dials to reach its own server; "127.0.0.1" (the game port) by default.
    std::function<std::string(const server::Server&)> hostAddr;
    client::DialOptions dial;
    client::FinderOptions finder;
    std::function<std::unique_ptr<client::Finder>(client::FinderOptions)> newFinder;
    // How Update reaches the client's Start and Move; Client::Start and Client::Move by default.
    std::function<void(client::Client&)> start;
    std::function<void(client::Client&, std::string_view)> move;
    // How join reaches a room; Client::Dial by default. It runs on a worker thread, so whatever
    // it captures must be safe to use from there.
    std::function<Result<std::unique_ptr<client::Client>>(
        const std::string& addr, const std::string& name, const std::string& animal,
        const std::string& token, client::DialOptions opts)>
        dialer;
    // This computer's interfaces: the founder's address line and telling the own room apart.
    // net::Interfaces by default.
    std::function<Result<std::vector<net::Interface>>()> interfaces;
    SteadyClock clock; // how long the room list has been empty; the steady clock by default
    // How the founder's end-round answer reaches the client; Client::End by default.
    std::function<void(client::Client&)> end;
};

// One dial running on a thread of its own, so that the window goes on while a room is slow to
// answer. The display thread polls Done and takes the outcome; the destructor joins the thread
// (a dial ends within its time-out). mu guards the outcome, which the worker writes once.
class PendingDial {
public:
    // timeout: for connecting, when not zero instead of the options' own. watch: join as an
    // observer (DialOptions::watch) whatever opts.dial says.
    // key: the seat to take over there (DialOptions::key), when this window last sat there.
    PendingDial(const Options& opts, std::string addr, std::string name, std::string animal,
                std::string token, std::chrono::milliseconds timeout = {}, bool watch = false,
                std::string key = {});
    ~PendingDial();
    PendingDial(const PendingDial&) = delete;
    PendingDial& operator=(const PendingDial&) = delete;

    bool Done();
    // The outcome once Done; an error before.
    Result<std::unique_ptr<client::Client>> Take();

    const std::string addr;
    const std::string token;

private:
    Mutex mu_;
    std::optional<Result<std::unique_ptr<client::Client>>> out_ GUARDED_BY(mu_);
    std::thread worker_;
};

// Whether the founder's computer is gone rather than this window's own link, looked at on a worker
// so that the window keeps drawing: gone when the heir's computer answers (a room, or a refusal:
// it is on the network) and the founder's room takes no connection, each tried for FounderLookFor.
// Without such a look a child whose own Wi-Fi dropped for two seconds would leave the map for the
// heir, who runs nothing. The destructor joins the worker, so finished ones are dropped only once
// Done (Game::oldLooks).
class FounderLook {
public:
    FounderLook(std::string heirAddr, std::string founderAddr);
    ~FounderLook();
    FounderLook(const FounderLook&) = delete;
    FounderLook& operator=(const FounderLook&) = delete;

    bool Done();
    bool Gone(); // false until Done
private:
    Mutex mu_;
    std::optional<bool> gone_ GUARDED_BY(mu_);
    std::thread worker_;
};
inline constexpr std::chrono::milliseconds FounderLookFor{1000};

// The room this program was last in, to go back to after the connection broke.
struct WayBack {
    std::string addr;
    std::string token;
    bool typed = false; // reached by a typed address rather than from the list
    bool watch = false; // joined as an observer
};

// After a broken connection the window dials the lost room again by itself for this long,
// every RejoinEvery, each dial given RejoinDial to connect; arrow presses on the room list are
// taken for digging, not choosing, for DigGrace after the break.
inline constexpr std::chrono::seconds RejoinFor{60};
inline constexpr std::chrono::milliseconds RejoinEvery{500};
inline constexpr std::chrono::milliseconds RejoinDial{1000};
inline constexpr std::chrono::milliseconds DigGrace{1500};
inline constexpr std::size_t MaxSeatKeys = 16;

// The front end's state for the whole life of the process. Only the display loop's thread reads
// or writes it, so it has no lock of its own; cl's mirror is read under cl->Mu.
struct Game {
    Page scr = Page::Name;
    std::u32string name;
    int animal = 0; // row of proto::Animals
    std::unique_ptr<client::Finder> finder;
    int sel = 0; // row of the room list: rooms, then "found a room", then "type an address"
    // What the highlight is on, so that rooms appearing or vanishing around it do not move it:
    // the chosen room's address, or empty on an action row. selListed is the number of rooms
    // listed when sel was last set (-1: sel is a bare row number, as tests and the name screen
    // set it); selChosen is false until the child moves the highlight.
    std::string selAddr;
    int selListed = -1;
    bool selChosen = false;
    int roomsTop = 0;                    // the first room row shown when the list scrolls
    std::optional<SteadyTime> emptyFrom; // since when the room list has been empty
    bool guide = false;                  // empty for 3 s: the message line says what to do
    std::u32string addr;
    // Declared before cl so that the client goes first when the process winds down.
    std::unique_ptr<server::Server> srv;
    // The heir's room, started while the founder's room is silent and kept until another
    // window arrives in it (then it takes over) or the founder's ticks come back (then it goes).
    std::unique_ptr<server::Server> standby;
    std::string standbyToken;
    std::optional<SteadyTime> standbyLooked; // the heir's last dial to the silent founder
    std::string token;
    std::unique_ptr<client::Client> cl; // set exactly while scr is Page::Play
    std::string err;
    bool ask = false;
    // The founder's questions (app_round.cpp): end the round for everyone; close the window,
    // which closes the room for everyone in it. quit ends the display loop.
    bool askEnd = false;
    bool askClose = false;
    bool quit = false;
    // The logical size of the last frame drawn: the clicks of the next ticks are in its units.
    double frameW = 1280;
    double frameH = 800;

    // The dial in progress (shown as "connecting", Esc cancels it) and those given up, which end
    // on their own within the dial's time-out and are joined here.
    std::unique_ptr<PendingDial> dialing;
    std::vector<std::unique_ptr<PendingDial>> abandoned;
    std::optional<WayBack> joined; // the room of the current connection
    std::optional<WayBack> back;   // offered on the room list after a broken connection
    // The seat key each room address gave this window (client::Client::Key), so that a dial
    // back takes the same seat even while the room still counts the old connection. At most
    // MaxSeatKeys: one per room sat in.
    std::map<std::string, std::string> seatKeys;
    // While the round's ticks are silent, a fresh connection takes the seat over (resume.cpp);
    // stopped ones are kept until their last dial ends, and a seat one of them still takes is
    // played on too.
    std::unique_ptr<client::Resume> resume;
    std::optional<SteadyTime> resumeBroken; // when the old connection broke while it dialled
    std::vector<std::unique_ptr<client::Resume>> resumesStopped;
    // The lost room's name and players online as last seen, for its line on the room list while
    // the finder does not hear it; backClosed once a dial to it was refused (nothing listens).
    std::string backRoom;
    std::int64_t backPlayers = 0;
    bool backClosed = false;
    std::optional<SteadyTime> lostAt; // when the connection broke
    bool rejoin = false; // dialling the lost room again by itself ("Připojuji se znovu…")
    std::optional<SteadyTime> rejoinNext; // the next of those dials
    // After the founder's computer went (heir.cpp): the named heir's address, the generation
    // its welcome must carry there, and the words shown once in.
    std::string handAddr;
    std::string handFrom; // the lost room, dialled in turn with the heir
    bool handTurn = false;
    std::int64_t handGen = 0;
    std::string handNote;
    proto::Phase handPhase = proto::Phase::None; // the lost room's phase
    bool handShow = false; // in the heir's room: the words wait for its start message
    bool askHand = false;  // the close question offers to hand the room on
    // The founder's window: the heir its room named last, kept after the heir left, and since
    // when nobody else has been online in the running round (heir.cpp, followHeir).
    std::string namedAddr;
    std::int64_t namedGen = 0;
    std::string namedName;
    std::optional<SteadyTime> aloneSince;
    bool handFollow = false; // dialling the heir's room as the founder: the own room then stops
    // While a round is silent (heir.cpp): the look under way at whether the founder's computer is
    // gone, what the last finished one found, and finished ones whose workers are still ending.
    std::unique_ptr<FounderLook> founderLook;
    bool founderGone = false;
    std::vector<std::unique_ptr<FounderLook>> oldLooks;

    // This computer's addresses, listed again every few seconds by Update: the founder's
    // address line (lan) and telling the own room apart in the list (ownIPs, loopback too).
    std::vector<std::string> lan;
    std::vector<std::string> ownIPs;
    std::optional<SteadyTime> addrsAt;

    // The window's size as the last frame drew it: clicks are matched against that layout.
    double viewW = 1280;
    double viewH = 800;
    SoundCues sound; // the sound switch and what the last tick showed
    // Where the map view draws the other animals between ticks.
    client::Interp interp;

    // An observer's window (--pozorovatel, TUNELOV_POZOROVATEL): every room is joined to watch.
    bool watch = false;
    // TUNELOV_TOKEN: the room's host token an observer presents to a room not founded here.
    std::string hostToken;
    TeacherList teacher;
    // Movement keys (bits by Key) held while the round was frozen: they stay dead until released,
    // so a key held through a pause does not walk on when play resumes.
    std::uint32_t frozenKeys = 0;

    Options opts;
};

inline constexpr std::size_t NameLimit = 16;
inline constexpr std::size_t AddrLimit = 40;

// One tick of keyboard handling for the current screen.
void Update(Game& g, const Input& in);
// One frame: the background, then the current screen's drawer.
void Draw(Game& g, Canvas& c);
// What the screens see of g this frame; the room list is listed only on its page.
View viewOf(Game& g);

// Applies the two environment presets as start-up does (empty means unset): the name is taken
// whole, and with a name the address is joined at once.
void ApplyPresets(Game& g, std::string_view jmeno, std::string_view adresa);

// Internal operations, public for tests.
SteadyTime steadyNow(const Game& g); // opts.clock, or the steady clock
void updateRooms(Game& g, const Input& in);
bool pressed(const Input& in, Key k);
bool moveRepeat(int d);
bool backspaceRepeat(int d);
bool nameChar(char32_t c);
bool addrChar(char32_t c);
char32_t numberRowDigit(char32_t c); // the Czech number row's letters as the digits 1 to 0
std::u32string typeInto(std::u32string buf, std::size_t limit, const Input& in,
                        bool (*accept)(char32_t), char32_t (*map)(char32_t) = nullptr);
// The room list's row that the highlight is on for this list of rooms (see Game::selAddr).
int selectedRow(const Game& g, const std::vector<proto::RoomInfo>& rooms);
// Makes the highlight belong to what row sel shows in this list.
void tieSelection(Game& g, const std::vector<proto::RoomInfo>& rooms);
std::u32string trimSpace(std::u32string_view s); // Unicode White_Space at both ends
std::string newToken();
void host(Game& g);
// Starts dialing the address on a worker; Update applies the outcome on a later tick.
// watch: as an observer, whatever g.watch says (g.watch makes every join one).
void join(Game& g, const std::string& address, const std::string& token, bool typed = false,
          std::chrono::milliseconds timeout = {}, bool watch = false);
// The rooms of the list: what the finder hears, and the lost room while it does not.
std::vector<proto::RoomInfo> listedRooms(const Game& g);
// After a broken connection: remembers the way back and starts dialling it again by itself.
void lost(Game& g, std::optional<WayBack> way, std::string room = "", std::int64_t players = 0);
// One tick of that: the next dial when due (at once when the finder hears the room again), and
// the end of trying after RejoinFor. Esc stops it; true when it used up the key.
bool updateRejoin(Game& g, const Input& in, const std::vector<proto::RoomInfo>& rooms);
// Dials on this thread and applies the outcome at once (the start-up preset, before the window).
void joinNow(Game& g, const std::string& address, const std::string& token);
// Applies a finished dial: the room, or the join error on the screen that asked.
void finishJoin(Game& g, Result<std::unique_ptr<client::Client>> cl, const std::string& address,
                const std::string& token, bool typed);
void cancelJoin(Game& g);
void leave(Game& g, const std::string& message);
// The round's ticks have been silent for client::ResumeAfter (silent) or not: a fresh connection
// to the same room is dialled to take the seat over, and swapped in once the room welcomed it.
// The dialling goes on while the own steps stay unconfirmed as long (stuck): the ticks may come
// back first while the child's steps still wait on the old connection. broken: the old
// connection ended, which a seat taken over does too. True when that used up the tick: the
// window plays on a new connection, or waits for the dial that will bring it.
bool resumeSeat(Game& g, bool silent, bool stuck, bool broken);
// Joins the stopped seat takers whose last dial ended; a seat one of them took is played on.
void pollResumes(Game& g);
void stopResume(Game& g); // no more dials to take the seat over
// Handing the room on (heir.cpp). After the connection broke: the heir starts the room from its
// mirror and dials it, every other window dials the heir by itself; false when the room named
// no heir (or said bye), and the lost room is then offered as before. why: the message line
// while the window dials (the hand-over's words when empty).
bool handOver(Game& g, const std::string& why = "");
// The founder's window left alone in its running round follows the class to the heir its room
// named last: they went there while this computer's link was down. True when it left.
bool followHeir(Game& g);
// Whether a dial's room may be kept: at the named heir's address only with the generation that
// was named (it then shows the hand-over's words).
bool keepHandedOver(Game& g, client::Client& cl, const std::string& address);
// The next address to dial again: the lost room's way back, and while that is a named heir, the
// lost room itself in turn, so that a window whose own link broke finds its room still there.
std::string rejoinAddress(Game& g);
// How long a dial to the lost room may take while the heir is dialled in turn, and the heir's own
// look whether the founder's room still listens before it starts the room itself.
inline constexpr std::chrono::milliseconds StillThereDial{300};
// Shows the hand-over's words in the room's message lines once the room's start is applied.
void showHandNote(Game& g);
// A computer that vanishes (a laptop's lid closed) ends no connection: the room just goes silent.
// After this long without a tick in a running round the heir's window starts the room in standby
// (when the founder's computer does not answer a dial), the other windows go to the heir, and a
// founder's window left alone in its round follows them there.
inline constexpr std::chrono::seconds FounderGoneAfter{2};
inline constexpr std::chrono::seconds StandbyLookEvery{1}; // the heir's dials while it is silent
// One frame of that: quiet, the round has been silent for client::ResumeAfter (the founder's
// computer is looked at from then on); silent, for FounderGoneAfter. True when it used up the
// frame.
bool updateSilence(Game& g, bool quiet, bool silent);
// The game port when this computer can listen on both of the room's ports, else 0.
std::int64_t listenablePort(std::uint16_t gamePort, std::uint16_t probePort);
// The founder ends the room for everyone (the close question's K): no window hands it on. Waits
// at most FarewellWait for the room's last words to be written.
void endForEveryone(Game& g);
inline constexpr std::chrono::milliseconds FarewellWait{500};
// The close question when an heir is named: yes (A, Enter) closes the window and the room goes
// on at the heir's; K ends it for everyone; no (N, Esc) stays.
inline constexpr std::string_view handQuestion =
    "Zavřít hru? Místnost povede dál jiný hráč (K = ukončit pro všechny).";
std::string_view closeText(const Game& g); // the close question as it stands

// Whether "host" or "host:port" (as Dial takes it) reaches the room this program runs: its port
// and one of this computer's addresses (as last listed by refreshAddresses).
bool isOwnRoom(const Game& g, const std::string& address);
// The founder token for `address` when it reaches the own room, else empty: the token is only
// ever sent to the room it belongs to.
std::string ownToken(const Game& g, const std::string& address);
// Lists this computer's addresses again (lan, ownIPs).
void refreshAddresses(Game& g);
void ensureFinder(Game& g); // starts the finder unless one runs
// The founder's questions (app_round.cpp). Each returns true when it used up the tick.
bool updateClose(Game& g, const Input& in);
bool updateRound(Game& g, const Input& in, proto::Phase phase, bool isHost);
// The window's close button: true when the window may close now; otherwise the close question
// is shown (the founder with others in the room) and g.quit follows its yes.
bool WindowClose(Game& g);

// The teacher's acts in a room (teacher.cpp): the pause key, the time limit in the lobby and the
// list of players. True when the tick was used up.
bool updateTeacher(Game& g, const Input& in, proto::Phase phase, bool isHost);
// The round is frozen for the players: paused, or counting 3, 2, 1 after a resume.
bool frozen(const Game& g, const client::Client& cl) REQUIRES(cl.Mu);
// Drops the movement keys while the round is frozen and keeps each one held through it dead
// until it is released. True when the key may step in this tick.
bool moveAllowed(Game& g, const Input& in, Key k, bool isFrozen);
// The next time limit the host's L gives after `limit` seconds: none, 3, 5, 10, 15 minutes.
std::int64_t nextLimit(std::int64_t limit);
// P on the room list: watch the chosen room as an observer. True when it dialled.
bool watchChosenRoom(Game& g, const Input& in, const std::vector<proto::RoomInfo>& rooms);
// An observer preset: straight to the room list (a name made up when none was given).
void ApplyWatchPreset(Game& g);

} // namespace tunelov::app
