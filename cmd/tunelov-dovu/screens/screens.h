#pragma once

// The drawers of the four screens and the leave question. Draw calls them once a frame after
// filling the background; they read the game record and the client's mirror and change nothing.
// drawLobby and drawGame run with cl->Mu already held by Draw and must not take it again.

#include "cmd/tunelov-dovu/app/app.h"
#include "cmd/tunelov-dovu/display/canvas.h"

namespace tunelov::app {

void drawName(const Game& g, Canvas& c, double W, double H);
void drawRooms(Game& g, Canvas& c, double W, double H);
void drawAddr(const Game& g, Canvas& c, double W, double H);
void drawLobby(Game& g, Canvas& c, double W, double H) REQUIRES(g.cl->Mu);
void drawAsk(const Game& g, Canvas& c, double W, double H);
void drawGame(Game& g, Canvas& c, double W, double H) REQUIRES(g.cl->Mu);

} // namespace tunelov::app
