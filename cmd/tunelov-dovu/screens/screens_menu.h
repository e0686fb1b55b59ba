#pragma once

// The pieces of the menu screens that are worth checking as text rather than as pixels: what a
// row of the room list says and how many dots the scanning line shows. Display thread only.

#include "proto/records.h"

#include <string>

namespace tunelov::app {

// "name   ·   host   ·   n hráčů   ·   phase" for one found room; the address loses its port.
std::string roomRowText(const proto::RoomInfo& room);
// The room list's line while no room answers: "Hledám místnosti v síti" and 0 to 3 dots, one
// more each second of the kit's wall clock.
std::string scanningText();

} // namespace tunelov::app
