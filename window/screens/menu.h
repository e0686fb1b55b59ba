#pragma once

// The pieces of the menu screens that are worth checking as text or as numbers rather than as
// pixels: what a row of the room list says, the line under a message, and where the rows, the
// roster and the clickable places are for a window of a given size. Update matches clicks
// against the same layout the drawers use. Display thread only.

#include "proto/records.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::app {

// "name   ·   host   ·   n hráči   ·   phase" for one found room; the address loses its port, the
// count takes its Czech form, and the own room is marked after its name.
std::string roomRowText(const proto::RoomInfo& room, bool own = false);
// The room list's line while no room answers: "Hledám místnosti v síti" and 0 to 3 dots, one
// more each second of the kit's wall clock.
std::string scanningText();
// The short line under a message that says what to do next ("" for a message without one).
// wayBack: the room that was lost can be rejoined with Enter.
std::string nextStep(std::string_view message, bool wayBack = false, bool closed = false);
// The message line of an empty room list after 3 s, and the line under it.
inline constexpr std::string_view guideText =
    "Žádnou místnost nevidím. Zeptej se průvodce na její adresu.";
inline constexpr std::string_view guideStep = "Pak vyber „Napsat adresu ručně“ a napiš ji.";
// The founder's line naming where the others connect, for the guide to copy to the board.
std::string founderAddressText(const std::vector<std::string>& addrs);

// Where the room list puts its rows in a W × H window for n rooms. While every row fits, the
// places are the fixed ones (rooms from 260, the action rows 20 below them, the message 30 under
// those); when they do not, only `shown` rooms from `first` are drawn and the list scrolls.
struct RoomListLayout {
    int n = 0;
    double x0 = 0;
    double rowW = 0;
    double roomsY = 260; // top of the first room row drawn; rows are 52 apart
    int first = 0;       // the first room drawn
    int shown = 0;       // how many rooms are drawn
    double actionsY = 0; // top of "+ Založit novou místnost"
    double messageY = 0; // the message line; its next step 44 below
    bool above = false;  // rooms hidden above or below
    bool below = false;
};
// top: the first room the list was scrolled to; message: a message line is shown under the rows.
RoomListLayout roomListLayout(double W, double H, int n, int top, bool message);
// The first room to show so that row sel is visible (action rows are always visible).
int scrollToShow(const RoomListLayout& lay, int sel);
// The row under (x, y), or -1.
int rowAt(const RoomListLayout& lay, int n, double x, double y);

// The animal under (x, y) on the name screen, or -1.
int animalAt(double W, double H, double x, double y);
// A click on the leave question: 1 on "A = ano", -1 on "N = ne", 0 elsewhere.
int askAnswerAt(double W, double H, double x, double y);

// The lobby's roster grid. While the class fits it is the fixed grid (260-pixel columns, 56
// pixels a row); a larger class gets more, narrower columns and a smaller step, and when even
// that is not enough the last cell counts the players not shown.
struct RosterLayout {
    std::size_t cols = 1;
    double colW = 260;
    double step = 56;
    double x0 = 0;
    std::size_t shown = 0; // entries drawn
    std::size_t rows = 0;  // grid rows used
    double hintY = 390;    // the founder's or the waiting line
};
RosterLayout rosterLayout(double W, double H, std::size_t n, bool founder);

} // namespace tunelov::app
