#pragma once

// The player's own steps, shown before the room confirms them. The record has no lock of its own:
// it lives in the client's private mirror, which the client's Mu guards, so every method runs with
// that Mu held and takes the client whose map, fog and positions it reads and changes.

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "client/client.h"
#include "proto/msg.h"
#include "proto/records.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace tunelov::client {

struct Prediction {
    std::string want;     // wanted direction letter, empty for none
    SteadyTime next{};    // earliest moment of the next predicted step
    std::int64_t seq = 0; // last step number sent; never reset
    bool shown = false;   // the own Pos entry shows (x, y), not the room's
    std::int64_t x = 0;
    std::int64_t y = 0;
    // The steps sent that the room has not yet confirmed, oldest first, with their numbers; at
    // most game::MaxQueuedSteps, since no step is taken while that many wait.
    struct Sent {
        std::int64_t seq = 0;
        proto::Dir d;
        SteadyTime at{}; // when it was sent
    };
    std::deque<Sent> unconfirmed;

    // One step toward want, if phase, position and pace allow it: the map, the fog and the own
    // position changed as the room will change them, and the message that asks it to.
    std::optional<proto::Msg> step(Client& c, SteadyTime now) REQUIRES(c.Mu);
    // The step d again at once (one the room never took on an earlier connection), if rock and
    // the room's queue let it.
    std::optional<proto::Msg> again(Client& c, const proto::Dir& d, SteadyTime now) REQUIRES(c.Mu);
    // The room's own entry has just replaced the shown one: forgets the steps it confirms, and
    // shows the square the others will take the player to.
    void confirm(Client& c, proto::Pos& own) REQUIRES(c.Mu);

private:
    // Takes the step d from own, unless rock stops it.
    bool take(Client& c, proto::Pos& own, const proto::Dir& d, SteadyTime now) REQUIRES(c.Mu);
    // The square the room will put the player on once it has taken every step sent: its own
    // square and seq (the last step it took), then the unconfirmed steps that rock lets through.
    // Nothing when some of those steps are no longer remembered.
    std::optional<std::pair<std::int64_t, std::int64_t>>
    replay(const Client& c, std::int64_t fromX, std::int64_t fromY, std::int64_t done) const
        REQUIRES(c.Mu);
};

} // namespace tunelov::client
