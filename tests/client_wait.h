#pragma once

// Waiting in tests for a real client's mirror to reach a state its reader thread applies.

#include "client/client.h"

#include <chrono>
#include <functional>
#include <thread>

namespace tunelov::client {

// Polls until pred holds under the client's lock; false after 5 s.
inline bool eventually(Client& c, const std::function<bool(Client&)>& pred) {
    for (int i = 0; i < 2500; ++i) {
        {
            MutexLock lk(c.Mu);
            if (pred(c)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

} // namespace tunelov::client
