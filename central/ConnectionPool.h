#pragma once
// Firebird attachments of the central server, kept between sessions.
//
// Every client connection gets a server module of its own, and the store services open a
// new client connection in every cycle, so without this every cycle of every store would
// attach to the central database anew; an attachment (login included) costs the Firebird
// server far more than the cycle's statements. A session takes an idle attachment made with
// exactly the parameter list the settings give at that moment, or a new connection that its
// first statement connects; when the session ends its transactions are committed and the
// attachment waits here for the next session, at most MaxIdleTime.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db/Connection.h"

namespace central {

class ConnectionPool {
public:
    static ConnectionPool& Instance();  // never destroyed: attachments are closed by Clear()

    // An idle connection made with `params` that still answers, or a new, unconnected one.
    std::unique_ptr<db::Connection> Acquire(const db::ConnectionParams& params);
    // Takes a connection back. Kept only when it is connected and no transaction of it runs.
    void Release(std::unique_ptr<db::Connection> connection);
    // Closes every idle connection (the server stops or pauses).
    void Clear();
    std::size_t IdleCount() const;

    std::chrono::milliseconds MaxIdleTime{30000};
    std::size_t MaxIdle = 256;

private:
    using Clock = std::chrono::steady_clock;
    struct Idle {
        std::string key;
        std::unique_ptr<db::Connection> connection;
        Clock::time_point since;
    };
    static std::string Key(const db::ConnectionParams& params);
    void TakeExpired(std::vector<std::unique_ptr<db::Connection>>& out, Clock::time_point now);

    mutable std::mutex mutex_;
    std::vector<Idle> idle_;  // the most recently released last
};

}  // namespace central
