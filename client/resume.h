#pragma once

// Getting back into a running round after a Wi-Fi outage without waiting for TCP. A connection
// that lives through an outage stays silent after the link is back until the room's side sends
// again, and TCP doubles that wait after every resend lost in the outage: after 3 s without a
// link it can be 3 s more. A fresh connection gets through at once. So while a round's ticks are
// silent, a Resume dials the same room every ResumeEvery and presents the seat's key; the first
// connection the room welcomes has taken the seat over (same id, place, crystals and group), and
// once the room has also sent its round, the owner swaps it in for the silent client.
//
// Only a link that completes a connect within ResumeConnect takes part: on a merely slow link (a
// round trip of half a second and more) every attempt times out, so such a child keeps its
// connection and catches up through the room's merged ticks.
//
// One worker thread per Resume. Its owner calls the methods from one thread; the destructor stops
// the dialling and waits for the dial under way, which ends within ResumeConnect plus
// ResumeWelcome. A room that refuses the hello (the child was removed) ends the dialling.

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "client/client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tunelov::client {

// A round's ticks come every 50 ms; this much silence is an outage, not a late tick.
inline constexpr std::chrono::milliseconds ResumeAfter{1000};
inline constexpr std::chrono::milliseconds ResumeEvery{250};
inline constexpr std::chrono::milliseconds ResumeConnect{250};
// A connection that breaks while a Resume dials is given this long to be taken over: a room that
// dropped the silent connection during a long outage says so only once the link is back, the
// moment the next dial is about to get through.
inline constexpr std::chrono::milliseconds ResumeAfterBreak{1000};
// Once connected, the welcome may take this long: a dial given up after the room moved the seat
// would leave the child with no connection at all.
inline constexpr std::chrono::milliseconds ResumeWelcome{3000};

// Who takes which seat where: the arguments of Client::Dial, the key among the options.
struct Seat {
    std::string addr, name, animal, token;
    DialOptions opts; // opts.key: the seat; timeout and welcome are Resume's own
};

using Dialer = std::function<Result<std::unique_ptr<Client>>(
    const std::string& addr, const std::string& name, const std::string& animal,
    const std::string& token, DialOptions opts)>;

class Resume {
public:
    // Starts dialling at once; dial stands in for Client::Dial when set.
    explicit Resume(Seat seat, Dialer dial = nullptr);
    ~Resume();
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;

    // No dial starts after this; a connection the dial under way makes still comes out of Take.
    void Stop();
    // The client that took the seat over, once; nothing while dialling or when none did.
    std::unique_ptr<Client> Take();
    // No dial is under way and none will start: Take has given all there is.
    bool Over();

private:
    void run(const Seat& seat, const Dialer& dial);
    bool waitOrStop(std::chrono::steady_clock::time_point until); // false once stopped

    Mutex mu_;
    std::condition_variable_any wake_;
    bool stop_ GUARDED_BY(mu_) = false;
    bool over_ GUARDED_BY(mu_) = false;
    std::unique_ptr<Client> out_ GUARDED_BY(mu_);
    std::thread worker_;
};

} // namespace tunelov::client
