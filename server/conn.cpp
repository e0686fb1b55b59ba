// One connection's life: its queue, its reader (serve) and writer, and the disconnect steps.

#include "proto/lines.h"
#include "server/impl.h"

#include <array>
#include <chrono>

namespace tunelov::server {

namespace {

constexpr std::chrono::milliseconds WriteDeadline{5000};
constexpr std::size_t ReadChunk = 4096;

} // namespace

bool Outbox::Push(Bytes b) {
    {
        std::lock_guard lk(mu_);
        if (closed_) {
            return true;
        }
        if (q_.size() >= cap_) {
            return false;
        }
        q_.push_back(std::move(b));
    }
    ready_.notify_one();
    return true;
}

void Outbox::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    ready_.notify_all();
}

Bytes Outbox::Pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) {
        return nullptr;
    }
    Bytes b = std::move(q_.front());
    q_.pop_front();
    return b;
}

std::size_t Outbox::Clear() {
    std::lock_guard lk(mu_);
    const std::size_t n = q_.size();
    q_.clear();
    return n;
}

ConnTask::~ConnTask() {
    if (reader.joinable()) {
        reader.join();
    }
    if (writer.joinable()) {
        writer.join();
    }
}

void Server::Impl::spawn(net::TcpConn conn) {
    auto task = std::make_unique<ConnTask>();
    task->client = std::make_shared<Client>(std::move(conn), opts.queueCap);
    ConnTask& t = *task;
    // The writer starts first, so the reader may join it once the connection is done.
    t.writer = std::thread([this, cl = t.client] { writeLoop(*cl); });
    std::lock_guard lk(connMu);
    t.reader = std::thread([this, &t] { serve(t); });
    conns.push_back(std::move(task));
}

void Server::Impl::reap() {
    std::list<std::unique_ptr<ConnTask>> finished;
    {
        std::lock_guard lk(connMu);
        for (auto it = conns.begin(); it != conns.end();) {
            auto next = std::next(it);
            if ((*it)->done.load()) {
                finished.splice(finished.end(), conns, it);
            }
            it = next;
        }
    }
    // Destroying the tasks joins their readers, which have only their last instructions left.
}

void Server::Impl::serve(ConnTask& task) {
    Client& cl = *task.client;
    proto::LineSplitter lines(proto::ServerMaxLine);
    const auto onLine = [&](std::string_view line) {
        if (auto m = proto::Decode(line)) {
            handle(cl, *m);
        }
    };
    std::array<char, ReadChunk> buf;
    for (;;) {
        auto n = cl.c.Read(buf.data(), buf.size());
        if (!n.ok()) {
            break;
        }
        if (*n == 0) {
            std::string last;
            if (lines.Finish(last)) {
                onLine(last);
            }
            break;
        }
        if (!lines.Feed(std::string_view(buf.data(), *n), onLine)) {
            break;
        }
    }
    disconnect(cl);
    task.writer.join();
    task.done.store(true);
}

void Server::Impl::writeLoop(Client& cl) {
    while (Bytes b = cl.out.Pop()) {
        if (!cl.c.Write(*b, WriteDeadline).ok()) {
            cl.c.Close();
            return;
        }
    }
}

void Server::Impl::disconnect(Client& cl) {
    cl.c.Close();
    std::lock_guard lk(mu);
    cl.out.Close();
    if (cl.id == 0) {
        return;
    }
    const auto it = clients.find(cl.id);
    if (it != clients.end() && it->second.get() == &cl) {
        clients.erase(it);
    }
    const auto p = players.find(cl.id);
    if (p != players.end()) {
        p->second.Online = false;
        log("Odpojil se: " + p->second.Name);
    }
    broadcastLobby();
}

} // namespace tunelov::server
