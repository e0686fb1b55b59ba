#pragma once

// The room's thread, as a name clang's lock analysis can follow. Every room member and every
// field of a connection (server/client.h) is GUARDED_BY(RoomThread): it is touched only on the
// room's thread, so nothing about the room is locked. That thread is the event loop's while it
// runs (Server::Listen to Stop); before Listen and after Stop it is whichever one thread uses the
// Server, as for any object that is not shared. Other threads reach the room through
// Server::Impl::call, which runs their work on the loop and waits for it.
//
// RoomThread is one name for every room in the process, so the analysis checks that the code
// holds the role, and OnRoomThread checks at run time (in debug builds) that the role is held on
// the right room's thread.

#include "base/thread_annotations.h"

namespace tunelov::server {

class CAPABILITY("role") RoomThreadRole {};

// The capability itself; it carries no state.
inline RoomThreadRole RoomThread;

} // namespace tunelov::server
