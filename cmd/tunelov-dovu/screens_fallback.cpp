// Empty stand-ins that let the program link while a screen has no drawer of its own yet. A weak
// definition that the linker already took from this archive hides a real one in another member,
// so each stand-in must be deleted here when its real drawer lands; the file goes once empty.

#include "cmd/tunelov-dovu/screens.h"

namespace tunelov::app {

__attribute__((weak)) void drawName(const Game&, Canvas&, double, double) {}
__attribute__((weak)) void drawRooms(Game&, Canvas&, double, double) {}
__attribute__((weak)) void drawAddr(const Game&, Canvas&, double, double) {}
__attribute__((weak)) void drawLobby(Game&, Canvas&, double, double) {}
__attribute__((weak)) void drawAsk(const Game&, Canvas&, double, double) {}
__attribute__((weak)) void drawGame(Game&, Canvas&, double, double) {}

} // namespace tunelov::app
