#pragma once

// The one envelope of the game stream. Every message, in both directions, is a Msg written as one
// JSON object on a line of its own; "t" names its type and the other keys are written in the
// order below, each left out at its zero value.
//
// Client to server:
//   hello {name, animal, token}   first message of every connection; a second one is ignored
//   step  {d, seq}                one step; seq counts from 1 per connection
//   start {}                      the host asks for a new round
//   end   {}                      the host ends the running round for everyone, as if all had
//                                 met; a room ignores it from anyone else or outside a round
// Server to client:
//   welcome {id, host, room}                              reply to an admitted hello
//   lobby   {room, phase, players}                        whenever the roster changes
//   start   {phase, players, w, h, cells, pos, meets}     round start, or a late joiner
//   tick    {pos, ch}                                     every 50 ms while a round runs
//   msg     {text}                                        to one player (a crystal)
//   met     {meets}                                       exactly one new meeting
//   end     {elapsed, players}                            the round is over
//
// A peer that falls behind gets the ticks it has not been sent yet as one: the newest positions,
// every change in order, and its meetings and other messages before it as they came. Such a tick
// first lists footprints, records under the receiver's own id where members of its group stood
// in the ticks merged away, so that its fog opens there too; its own last record is the real one.
//
// The teacher's messages. Every one of them is host-only: from any other connection the room
// ignores it without further work. A room that does not know them ignores them all and takes an
// observer's hello for a player's.
//
// Client to server:
//   hello  {..., watch}           watch: true asks to watch as an observer, not to play
//   pause  {}                     freeze the round: its clock and every step stop
//   resume {}                     end a pause; play goes on ResumeDelay after the resume message
//   limit  {limit}                the time limit of the next rounds in seconds; 0 = none
//   rename {id, name}             give player id a new name (the joining rules for names hold)
//   kick   {id}                   remove player id; its name and token may not come back
//   allow  {name}                 let a removed name (and its token) come back
//   lock   {}                     refuse new names; players on the roster may still rejoin
//   unlock {}
// Server to client:
//   welcome {..., watch}          watch: true when the room admitted an observer (id is 0)
//   lobby   {..., limit, locked, paused}  the teacher's settings, each left out when off
//   start   {..., elapsed, limit, paused}  seconds played so far (late joiners), the round's
//                                 limit in seconds, and whether it is paused
//   pause   {elapsed}             the round froze at elapsed whole seconds
//   resume  {elapsed}             the round goes on after ResumeDelay (the windows count 3, 2, 1)
//   end     {..., why}            why: "time" when the time limit ended the round
//   kicked  {text}                to a removed player, just before the room closes its connection;
//                                 also the reply to a hello the room refuses (a removed name or
//                                 token, a new name in a locked room), instead of a welcome
//   banned  {players}             to host connections: the removed names (only "name" filled),
//                                 whenever that list changes and after a host's welcome
//
// Handing the room on. A room that lets its founder's computer go names an heir: a player on
// another computer whose window can run the room from the state it mirrors. Generation 0 is the
// founder's room; each hand-over runs the room one generation higher. A room or window that does
// not know these messages ignores them and behaves as before; a room that names no heir (a
// teacher's headless host) never sends them.
//
// Server to client:
//   heir?   {gen}                 to one candidate: can your window run the room as generation
//                                 gen? Answered with heir; no answer within HeirAskFor is a no
//   heir    {id, addr, gen}       to everyone: player id is the heir, its room will listen at
//                                 addr ("ip:port", the ip as the room sees the heir) and run
//                                 as generation gen; id 0: there is no heir now. Sent whenever
//                                 the heir changes and to each player after its welcome
//   welcome {..., gen}            the generation of the room; left out in the founder's room
//   bye     {}                    the founder ends the room for everyone: do not hand it on
// Client to server:
//   heir    {gen, port}           the answer to heir?: port is the game port the window could
//                                 bind (TCP, and the probe port over UDP); 0 means it cannot
//
// The fence: a window that lost its room dials only the address its room last named, and stays
// only in a room whose welcome carries the generation that heir message gave. A window that
// hears two rooms of one generation thus keeps the heir that was named.
//
// Taking a seat over. A window's connection can outlive a Wi-Fi outage yet stay silent for seconds
// after the link is back, while TCP waits out its resend back-off; a fresh connection gets
// through at once. The room gives each player a secret key, and a hello that presents it moves
// that player, online or not, to the new connection without a leave or a join: same id, place,
// crystals and group. The old connection is closed. A room that does not know keys sends none, and
// a window takes a seat over only where the welcome gave one.
//
// Server to client:
//   welcome {..., key}            the player's seat key: to that connection only, never logged
//   welcome {..., seq}            on a seat taken over: the old connection's last step the room
//                                 took; the window sends the later ones again on the new one
//   start   {..., round}          the round's number in this room, counting from 1
// Client to server:
//   hello   {..., key}            take the seat with this key over; an unknown key is ignored
//                                 and the hello is an ordinary one
//   step    {..., round}          the round the step was taken in; the room takes no step of an
//                                 earlier round into a new one (it still counts its seq as had)
//
// Types and phases travel as text and are typed at the edge: decoding maps "t" to a Kind and
// "phase" to a Phase (proto/records.h) through one table each, and encoding writes the same
// table's text back. A type this side does not know, a missing "t" and "t":"" all decode to
// Kind::Unknown, which every receiver ignores as it ignores any message it does not know.
// Nobody sends Kind::Unknown; encoding writes it as "t":"", which decodes back to Kind::Unknown,
// so a decoded line always survives a round trip.
//
// Encoding and decoding are pure functions, safe on any thread. Decoding refuses a malformed line
// as a whole (no partial message) and bounds nothing itself: the line framing (proto/lines.h)
// bounds a line's length, and each receiver bounds the lists it keeps (the room its roster, the
// client its mirror).

#include "proto/records.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::proto {

// After a resume message the round stays still this long, while the windows count 3, 2, 1.
inline constexpr std::chrono::seconds ResumeDelay{3};
// The reason an end message gives when the round's time limit ran out.
inline constexpr std::string_view WhyTime = "time";
// How long a candidate heir may take to say whether it can listen before the room asks the next.
inline constexpr std::chrono::seconds HeirAskFor{2};
// No class hands its room on this often; a generation past it is a broken or hostile room's, and
// the bound keeps "the next generation" (gen + 1) a number every side can count.
inline constexpr std::int64_t MaxGeneration = 1'000'000;

// The message types, one per wire text of "t" above.
enum class Kind : std::uint8_t {
    Unknown, // any other text, or none
    Hello,
    Welcome,
    Lobby,
    Start,
    Tick,
    Step,
    Msg,
    Met,
    End,
    Pause,
    Resume,
    Limit,
    Rename,
    Kick,
    Allow,
    Lock,
    Unlock,
    Kicked,
    Banned,
    HeirAsk, // "heir?"
    Heir,
    Bye,
};

// The wire text of k ("heir?" for HeirAsk, empty for Unknown). For log lines too.
std::string_view KindText(Kind k);
// The type a wire text names; Unknown for anything else, the empty text included.
Kind KindFromText(std::string_view text);

struct Msg {
    Kind T = Kind::Unknown;
    std::string Name;
    std::string Animal;
    std::string Token;
    std::string Key; // "key": a seat's key (see "Taking a seat over" above)
    std::string D;
    std::int64_t Seq = 0;
    std::int64_t Round = 0; // "round": which round a start begins and a step belongs to
    std::int64_t ID = 0;
    bool Host = false;
    std::string Room;
    ::tunelov::proto::Phase Phase = ::tunelov::proto::Phase::None;
    std::vector<PlayerInfo> Players; // banned: only each entry's Name is filled
    std::int64_t W = 0;
    std::int64_t H = 0;
    std::vector<Cell> Cells; // written as standard padded base64
    std::vector<::tunelov::proto::Pos> Pos;
    std::vector<Change> Ch;
    std::string Text;
    std::int64_t Elapsed = 0;
    std::vector<Meet> Meets;
    bool Watch = false;     // "watch"
    std::int64_t Limit = 0; // "limit": seconds
    bool Locked = false;    // "locked"
    bool Paused = false;    // "paused"
    std::string Why;        // "why"
    std::int64_t Gen = 0;   // "gen": the room's generation (hand-over)
    std::string Addr;       // "addr": the heir's "ip:port"
    std::int64_t Port = 0;  // "port": the game port an heir can listen on

    bool operator==(const Msg&) const = default;
};

// Appends the JSON text of m (no newline) to out.
void EncodeTo(std::string& out, const Msg& m);
// The JSON text of m followed by one newline: the bytes that go on the wire.
std::string EncodeLine(const Msg& m);

// Decodes one line (without its newline). Nothing when the line is not one JSON object of the
// envelope's shape: such a line is dropped whole. Unknown keys are ignored, missing and null keys
// give zero values, later duplicates win.
std::optional<Msg> Decode(std::string_view line);

// The discovery reply: exactly the four keys, no newline. Decoding ignores an "Addr" key and
// leaves Addr empty.
std::string EncodeRoomInfo(const RoomInfo& r);
std::optional<RoomInfo> DecodeRoomInfo(std::string_view datagram);

} // namespace tunelov::proto
