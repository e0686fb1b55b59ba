#pragma once

// A raw game-stream peer for tests: it dials a room, writes lines as given and collects the
// lines the room sends on a reader thread of its own, so a test can wait for the next one with a
// time-out. It speaks no protocol beyond the framing, so it can send anything a real client never
// would. The destructor closes the connection and joins the reader.

#include "proto/lines.h"
#include "proto/msg.h"
#include "tests/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tunelov::testing {

class TestPeer {
public:
    using ms = std::chrono::milliseconds;
    static constexpr ms Patience{5000};

    // Dials 127.0.0.1:port. A peer made with read=false never reads: the room's bytes pile up
    // in the socket buffers, as with a stalled player.
    static std::unique_ptr<TestPeer> Dial(std::uint16_t port, bool read = true) {
        auto c = tunelov::testing::Dial("127.0.0.1:" + std::to_string(port), Patience);
        if (!c.ok()) {
            ADD_FAILURE() << "dial: " << c.error().text;
            return nullptr;
        }
        return std::make_unique<TestPeer>(std::move(c.value()), read);
    }

    // Wraps a connection made elsewhere.
    TestPeer(TcpConn c, bool read) : conn_(std::move(c)) {
        if (read) {
            reader_ = std::thread([this] { readLoop(); });
        }
    }

    ~TestPeer() {
        conn_.Close();
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    // Writes line and a newline.
    void Send(std::string_view line) {
        std::string b(line);
        b += '\n';
        EXPECT_TRUE(conn_.Write(b, Patience).ok()) << "write failed";
    }

    void SendMsg(const proto::Msg& m) {
        EXPECT_TRUE(conn_.Write(proto::EncodeLine(m), Patience).ok()) << "write failed";
    }

    void Hello(std::string_view name, std::string_view animal = "liska",
               std::string_view token = "") {
        proto::Msg m;
        m.T = "hello";
        m.Name = std::string(name);
        m.Animal = std::string(animal);
        m.Token = std::string(token);
        SendMsg(m);
    }

    void Step(std::string_view d, std::int64_t seq) {
        proto::Msg m;
        m.T = "step";
        m.D = std::string(d);
        m.Seq = seq;
        SendMsg(m);
    }

    // The next line the room sent, without its newline; nothing on time-out or end of stream.
    std::optional<std::string> NextLine(ms timeout = Patience) {
        std::unique_lock lk(mu_);
        ready_.wait_for(lk, timeout, [&] { return !lines_.empty() || ended_; });
        if (lines_.empty()) {
            return std::nullopt;
        }
        std::string l = std::move(lines_.front());
        lines_.pop_front();
        return l;
    }

    // The next message, decoded; a message with an empty "t" when none came.
    proto::Msg Next(ms timeout = Patience) {
        const auto line = NextLine(timeout);
        if (!line) {
            return {};
        }
        auto m = proto::Decode(*line);
        EXPECT_TRUE(m.has_value()) << "undecodable line from the room: " << *line;
        return m.value_or(proto::Msg{});
    }

    // The next message, which must be of type t.
    proto::Msg Expect(std::string_view t) {
        proto::Msg m = Next();
        EXPECT_EQ(m.T, t);
        return m;
    }

    // Reads past other messages up to the next one of type t.
    proto::Msg SkipTo(std::string_view t) {
        for (;;) {
            proto::Msg m = Next();
            if (m.T == t || m.T.empty()) {
                EXPECT_EQ(m.T, t);
                return m;
            }
        }
    }

    // Whether the room ended the stream within timeout (all sent lines read first).
    bool WaitEnded(ms timeout = Patience) {
        std::unique_lock lk(mu_);
        return ready_.wait_for(lk, timeout, [&] { return ended_; });
    }

    void Close() { conn_.Close(); }

private:
    void readLoop() {
        proto::LineSplitter split(proto::ClientMaxLine);
        char buf[65536];
        for (;;) {
            auto n = conn_.Read(buf, sizeof buf);
            if (!n.ok() || n.value() == 0) {
                break;
            }
            std::lock_guard lk(mu_);
            split.Feed(std::string_view(buf, n.value()),
                       [&](std::string_view l) { lines_.emplace_back(l); });
            ready_.notify_all();
        }
        std::lock_guard lk(mu_);
        ended_ = true;
        ready_.notify_all();
    }

    TcpConn conn_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

} // namespace tunelov::testing
