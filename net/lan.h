#pragma once

// The addresses other computers of the classroom reach this one at: what a founder or the headless
// host shows so the guide can write it on the board. Any thread (it asks the system afresh each
// call). A system that will not list its interfaces gives an empty list, never an error: the
// caller then shows no address and the room still works.

#include "net/net.h"

#include <span>
#include <string>
#include <vector>

namespace tunelov::net {

// The dotted IPv4 addresses of the interfaces that are up and not loopback, in the order the
// system lists them, without repeats. Empty when the computer is on no network (or the list fails).
std::vector<std::string> LanAddresses();
// The same choice made from a given interface list (tests feed it made-up interfaces).
std::vector<std::string> LanAddressesOf(std::span<const Interface> list);

} // namespace tunelov::net
