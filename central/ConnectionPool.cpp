/*
 * Keeps idle database connections for the whole process, keyed by their exact parameter list, so a
 * later user with the same parameters can reuse one. Acquire takes the most recently released
 * matching entry and pings it, falling back to a new unconnected connection. Release stores a
 * connection only when it is connected and its default transaction is not running, then trims the
 * list to MaxIdle, oldest first. Both calls first drop entries idle longer than MaxIdleTime. All
 * access to idle_ happens under mutex_, but every Close runs after the lock is released, so a slow
 * close never blocks other threads.
 */
#include "central/ConnectionPool.h"

#include "platform/db/Transaction.h"

namespace central {

namespace {

// Close errors are swallowed and the pointer is always reset, so the caller ends up with null
// whatever happens; a null pointer is accepted.
void CloseQuietly(std::unique_ptr<db::Connection>& c) {
    try {
        if (c) c->Close();
    } catch (...) {
    }
    c.reset();
}

// One round trip: an attachment the server dropped (restart, shutdown) fails here.
bool Answers(db::Connection& c) {
    try {
        c.Ping();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

ConnectionPool& ConnectionPool::Instance() {
    static ConnectionPool* pool = new ConnectionPool();
    return *pool;
}

// Each entry is followed by a newline, so the entries "A=1" and "B=2" give "A=1\nB=2\n". Order
// counts: the same entries in another order give a different key and never match.
std::string ConnectionPool::Key(const db::ConnectionParams& params) {
    std::string key;
    for (const auto& entry : params.List()) key += entry + '\n';
    return key;
}

// The caller must hold mutex_. An entry expires only when it is strictly older than MaxIdleTime.
// Expired connections are moved to `out` so they can be closed after the lock is released, and the
// remaining entries keep their order.
void ConnectionPool::TakeExpired(std::vector<std::unique_ptr<db::Connection>>& out, Clock::time_point now) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->since > MaxIdleTime) {
            out.push_back(std::move(it->connection));
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
}

std::unique_ptr<db::Connection> ConnectionPool::Acquire(const db::ConnectionParams& params) {
    const std::string key = Key(params);
    // Each pass removes at most one matching entry. A dead one is closed and the search repeats,
    // so the loop ends with either a connection that answered a ping or a fresh unconnected one.
    for (;;) {
        std::unique_ptr<db::Connection> found;
        std::vector<std::unique_ptr<db::Connection>> expired;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            TakeExpired(expired, Clock::now());
            // The search runs backwards because idle_ holds the newest release last, so the
            // connection idle for the shortest time is tried first.
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->key == key) {
                    found = std::move(it->connection);
                    // std::next(it).base() is the forward iterator of the same element the reverse
                    // iterator points at.
                    idle_.erase(std::next(it).base());
                    break;
                }
            }
        }
        for (auto& c : expired) CloseQuietly(c);
        if (!found) return std::make_unique<db::Connection>();
        if (Answers(*found)) return found;
        CloseQuietly(found);
    }
}

void ConnectionPool::Release(std::unique_ptr<db::Connection> connection) {
    if (!connection) return;
    // The decision to keep is made before the callback is cleared. A connection that is closed or
    // still inside a transaction is never pooled.
    bool keep = connection->Connected() && !connection->DefaultTransaction().Active();
    // The callback can capture the object that used the connection, which may be gone by the time
    // the next user connects.
    connection->BeforeConnect = nullptr;
    if (!keep) {
        CloseQuietly(connection);
        return;
    }
    std::vector<std::unique_ptr<db::Connection>> surplus;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TakeExpired(surplus, Clock::now());
        // The key comes from the connection's current Params, which a connect callback may have
        // changed, so it matches what the attachment was actually made with.
        idle_.push_back({Key(connection->Params()), std::move(connection), Clock::now()});
        // Trimming removes the oldest entries from the front: with MaxIdle 256 and 257 entries,
        // exactly one is closed. With MaxIdle 0, nothing is kept.
        while (idle_.size() > MaxIdle) {
            surplus.push_back(std::move(idle_.front().connection));
            idle_.erase(idle_.begin());
        }
    }
    for (auto& c : surplus) CloseQuietly(c);
}

// The whole list is swapped out under the lock and closed outside it, so Acquire and Release calls
// made meanwhile see an empty pool rather than waiting.
void ConnectionPool::Clear() {
    std::vector<Idle> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(idle_);
    }
    for (auto& i : all) CloseQuietly(i.connection);
}

std::size_t ConnectionPool::IdleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

}  // namespace central
