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

#include "proto/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::proto {

struct Msg {
    std::string T;
    std::string Name;
    std::string Animal;
    std::string Token;
    std::string D;
    std::int64_t Seq = 0;
    std::int64_t ID = 0;
    bool Host = false;
    std::string Room;
    std::string Phase;
    std::vector<PlayerInfo> Players;
    std::int64_t W = 0;
    std::int64_t H = 0;
    std::vector<Cell> Cells; // written as standard padded base64
    std::vector<::tunelov::proto::Pos> Pos;
    std::vector<Change> Ch;
    std::string Text;
    std::int64_t Elapsed = 0;
    std::vector<Meet> Meets;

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
