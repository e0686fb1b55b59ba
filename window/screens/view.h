#pragma once

// What the screens see of the front end: a copy, taken once a frame, of the few parts of the
// game record that the drawers read, and the room's client and the animals' in-between places,
// which they read and nudge. The controller (app/) fills one before each frame; the screens never
// see the game record itself, so they cannot change the screen flow. Display thread only: the
// client's mirror is read with cl->Mu held, as each drawer's REQUIRES says. Copies are bounded by
// the record they come from (names and addresses by the typing limits, rooms by the finder).
// Nothing here fails.

#include "base/clock.h"
#include "client/client.h"
#include "client/interp.h"
#include "proto/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tunelov::app {

// The window's screens, each a page of its own: typing a name and picking an animal, the room
// list, typing an address, and being in a room.
enum class Page : std::uint8_t { Name, Rooms, Addr, Play };

// The teacher's list of players over a room (app/teacher.cpp), open in the host's window only.
// Its rows are the players, then the lock switch, then the removed names (teacherRows).
struct TeacherList {
    bool open = false;
    int sel = 0;
    bool renaming = false;     // typing a new name for the chosen player
    std::u32string newName;    // what has been typed
    std::int64_t renameID = 0; // whom the typed name is for
    std::int64_t kickID = 0;   // the player whose removal waits for a yes; 0: no question
    std::string kickName;
};

// One room of the list as the screens show it.
struct ListedRoom {
    proto::RoomInfo info;
    bool own = false; // the room this program runs: marked after its name
};

// One frame's view of the game record.
struct View {
    Page scr = Page::Name;
    std::u32string name;
    int animal = 0; // row of proto::Animals; the drawers clamp it
    std::u32string addr;
    std::string err;  // the message line
    bool ask = false; // the leave question
    // The founder's question over any screen (end the round, close the window); empty: none.
    std::string_view question;

    // The room list: the rooms listed this frame, the row the highlight is on, the first room
    // row shown when the list scrolls, and what the message line says.
    std::vector<ListedRoom> rooms;
    int sel = 0;
    int roomsTop = 0;
    bool guide = false;                 // the list has been empty for a while
    std::optional<std::string> dialing; // the address a dial in progress goes to
    bool rejoin = false;                // dialling the lost room again by itself
    std::optional<std::string> back;    // the lost room's address, offered after a break
    bool backClosed = false;            // a dial to the lost room was refused
    bool watch = false;                 // every room is joined to watch

    // In a room: its client (null elsewhere), where the other animals are drawn between ticks,
    // the teacher's list, this computer's addresses and whether the room joined runs here.
    client::Client* cl = nullptr;
    client::Interp* interp = nullptr;
    TeacherList teacher;
    std::vector<std::string> lan;
    bool inOwnRoom = false;
    // The clock the room's client was dialled with, which stamped its banners; null: the steady
    // clock.
    SteadyClock clock;
};

} // namespace tunelov::app
