#pragma once

// One player's connection to a room and the live mirror of the room's state. A reader thread
// applies every server message under Mu; a walker thread tries a predicted step every 10 ms.
// The window holds Mu while it reads the public fields or calls the queries; Move, Start, Close
// and Addr are called without Mu. Writes go through wmu and never happen with Mu held.
// The destructor closes the connection and joins both threads.

#include "base/clock.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "proto/msg.h"
#include "proto/records.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunelov::client {

enum Visibility : int { Hidden = 0, Sensed = 1, Visible = 2 };

// A meeting as shown on screen: the Meet and the moment its "met" message was applied.
struct Flash {
    std::int64_t A = 0;
    std::int64_t B = 0;
    std::int64_t At = 0;
    SteadyTime Shown{};
};

struct RadarReading {
    std::string label; // empty: no reading
    int level = 0;     // 0 (coldest) .. 5 (hottest)
    std::string arrow; // one arrow glyph, or empty
    bool operator==(const RadarReading&) const = default;
};

struct DialOptions {
    std::chrono::milliseconds timeout{3000};
    SteadyClock clock; // step pacing and flash age; the steady clock by default
    // When false, Dial starts no walker; tests then call pump() by hand.
    bool walker = true;
};

class Client {
public:
    // addr: "host" or "host:port"; without a colon the game port is appended.
    static Result<std::unique_ptr<Client>> Dial(std::string_view addr, std::string_view name,
                                                std::string_view animal, std::string_view token,
                                                DialOptions opts = {});
    // A client with no connection and no threads, for drawing and mirror tests: sends go nowhere.
    static std::unique_ptr<Client> Detached(SteadyClock clock = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Start();                  // asks the server for a round; no Mu held
    void End();                    // the founder ends the running round; no Mu held
    void Close();                  // any thread; the reader then ends and sets Err
    std::string Addr() const;      // the server's "ip:port"; no lock
    void Move(std::string_view d); // "u", "d", "l", "r"; takes Mu itself

    std::mutex Mu;
    std::int64_t ID GUARDED_BY(Mu) = 0;
    bool Host GUARDED_BY(Mu) = false;
    std::string Room GUARDED_BY(Mu);
    std::string Phase GUARDED_BY(Mu) = "lobby";
    std::vector<proto::PlayerInfo> Players GUARDED_BY(Mu);
    std::int64_t W GUARDED_BY(Mu) = 0;
    std::int64_t H GUARDED_BY(Mu) = 0;
    std::vector<proto::Cell> Cells GUARDED_BY(Mu);
    std::vector<std::uint8_t> Seen GUARDED_BY(Mu); // 0/1 per square, as long as Cells
    std::map<std::int64_t, proto::Pos> Pos GUARDED_BY(Mu);
    std::vector<std::string> Log GUARDED_BY(Mu); // at most 4, oldest first
    std::int64_t Elapsed GUARDED_BY(Mu) = 0;
    std::vector<proto::Meet> Meets GUARDED_BY(Mu);
    std::vector<Flash> Flashes GUARDED_BY(Mu);
    std::optional<std::string> Err GUARDED_BY(Mu);

    // Queries; the caller holds Mu.
    proto::Cell At(std::int64_t x, std::int64_t y) const REQUIRES(Mu);
    bool IsSeen(std::int64_t x, std::int64_t y) const REQUIRES(Mu);
    std::pair<proto::Pos, bool> Me() const REQUIRES(Mu);
    Visibility Sees(const proto::Pos& p) const REQUIRES(Mu);
    RadarReading Radar() const REQUIRES(Mu);
    std::pair<std::int64_t, std::int64_t> Group() const REQUIRES(Mu); // (in own group, online)
    std::vector<proto::PlayerInfo> Scores() const REQUIRES(Mu);
    proto::PlayerInfo Player(std::int64_t id) const REQUIRES(Mu);
    std::vector<Flash>& ActiveFlashes() REQUIRES(Mu);
    // Steps sent over this client's life: the number carried by the last step message.
    std::int64_t StepsSent() const REQUIRES(Mu);

    // Internal, public for tests: one message applied to the mirror; one step attempt.
    void apply(const proto::Msg& m) REQUIRES(Mu);
    void pump();

    struct Impl;

private:
    Client();
    std::unique_ptr<Impl> impl_;
};

// The arrow glyph toward the offset (dx, dy), y growing downward: one of → ↘ ↓ ↙ ← ↖ ↑ ↗.
std::string Arrow(std::int64_t dx, std::int64_t dy);

} // namespace tunelov::client
