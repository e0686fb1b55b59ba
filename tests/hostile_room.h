#pragma once

// A scripted room for tests: it listens on loopback, takes one connection, waits for the
// client's hello and then writes exactly the bytes a test queues, whatever they are — lines far
// beyond anything an honest room sends, half a line, or nothing at all. The connection stays
// open until the room goes, so a silent room looks alive to the client. The destructor closes
// everything and joins its thread.

#include "base/mutex.h"
#include "proto/msg.h"
#include "tests/sockets.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

namespace tunelov::testing {

class ScriptedRoom {
public:
    ScriptedRoom() : listener_(std::move(TcpListener::Listen(0).value())) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedRoom() {
        {
            MutexLock lk(mu_);
            stop_ = true;
            conn_.Close();
        }
        listener_.Close();
        wake_.notify_all();
        thread_.join();
    }
    ScriptedRoom(const ScriptedRoom&) = delete;
    ScriptedRoom& operator=(const ScriptedRoom&) = delete;

    std::string Addr() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }

    // Queues bytes as they are; they go out once the hello has arrived.
    void Raw(std::string bytes) {
        MutexLock lk(mu_);
        queue_.push_back(std::move(bytes));
        wake_.notify_all();
    }
    void Send(const proto::Msg& m) { Raw(proto::EncodeLine(m)); }
    // Takes no more connections, as a room that went away: a dial finds nothing listening. The
    // connection already taken stays open and silent.
    void StopListening() { listener_.Close(); }

private:
    void run() {
        auto accepted = listener_.Accept();
        if (!accepted) {
            return;
        }
        {
            MutexLock lk(mu_);
            conn_ = std::move(accepted.value());
            if (stop_) {
                return;
            }
        }
        // The hello is the client's first line; a room answers nothing before it.
        char c = 0;
        for (;;) {
            auto n = conn_.Read(&c, 1);
            if (!n || *n == 0) {
                return;
            }
            if (c == '\n') {
                break;
            }
        }
        for (;;) {
            std::string out;
            {
                MutexLock lk(mu_);
                while (queue_.empty() && !stop_) {
                    wake_.wait(lk);
                }
                if (stop_) {
                    return;
                }
                out = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!conn_.Write(out, std::chrono::seconds(10))) {
                return;
            }
        }
    }

    TcpListener listener_;
    Mutex mu_;
    TcpConn conn_; // set once by run(); closed by the destructor
    std::deque<std::string> queue_ GUARDED_BY(mu_);
    bool stop_ GUARDED_BY(mu_) = false;
    std::condition_variable_any wake_;
    std::thread thread_;
};

} // namespace tunelov::testing
