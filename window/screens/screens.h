#pragma once

// The drawers of the four screens and the leave question. Draw calls them once a frame after
// filling the background, on the display thread; they read the frame's view (view.h) and the
// client's mirror and change nothing but the in-between places of the animals and the banners
// that have faded. drawLobby and drawGame run with cl->Mu already held by Draw and must not take
// it again. Whatever the mirror holds, a frame draws only what fits the window (long lists are
// cut and counted); nothing here fails or throws: what cannot be drawn is left out.

#include "window/display/canvas.h"
#include "window/display/frame.h"
#include "window/screens/view.h"

#include <string>
#include <string_view>

namespace tunelov::app {

void drawName(const View& v, Canvas& c, double W, double H);
void drawRooms(const View& v, Canvas& c, double W, double H);
void drawAddr(const View& v, Canvas& c, double W, double H);
void drawLobby(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);
void drawAsk(const View& v, Canvas& c, double W, double H);
void drawGame(const View& v, Canvas& c, double W, double H) REQUIRES(v.cl->Mu);

// What the current screen needs to fit the window (display/frame.h); takes cl->Mu itself in a
// room, so Draw calls it before taking the lock.
// W is the window's width in pixels.
FrameNeed screenNeed(const View& v, double W);
FrameNeed lobbyNeed(const client::Client& cl, double W) REQUIRES(cl.Mu);

// The founder's questions over any screen, drawn as the leave question is: end the round for
// everyone, or close the window and with it the room.
void drawQuestions(const View& v, Canvas& c, double W, double H);
// One such question band, answered by answerAt.
void drawQuestion(Canvas& c, std::string_view question, double W, double H);
inline constexpr std::string_view endQuestion = "Ukončit kolo pro všechny?";
inline constexpr std::string_view closeQuestion = "Zavřít hru? Místnost skončí pro všechny.";
inline constexpr std::string_view answerYes = "A = ano";
inline constexpr std::string_view answerNo = "N = ne";
// Where a click answers a question band in a W × H frame: 1 yes, -1 no, 0 neither.
int answerAt(std::string_view question, double W, double H, double x, double y);
// The rectangle of the founder's end-round key in the bottom bar's help line.
bool onEndKey(double x, double y, double H, std::string_view help);

} // namespace tunelov::app
