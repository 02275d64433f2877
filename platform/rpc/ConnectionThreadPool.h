#pragma once
// Threads for client connections: each task holds its thread for a connection's whole life.
// Up to `keepIdle` finished threads wait for the next connection; more than that end.
// maxThreads 0 means no upper limit; with a limit, further tasks wait for a free thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace rpc {

class ConnectionThreadPool {
public:
    ConnectionThreadPool(std::size_t keepIdle, std::size_t maxThreads);
    ~ConnectionThreadPool();  // waits for running tasks, then ends every thread
    ConnectionThreadPool(const ConnectionThreadPool&) = delete;
    ConnectionThreadPool& operator=(const ConnectionThreadPool&) = delete;

    // Throws when a thread is needed and none can be started; the task is not queued then.
    void Submit(std::function<void()> task);

    std::size_t ThreadCount() const;
    std::size_t IdleCount() const;

private:
    void Work(std::list<std::thread>::iterator self);
    void ReapFinished();  // with mutex_ held

    const std::size_t keepIdle_, maxThreads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;
    std::size_t idle_ = 0;
    bool closing_ = false;
};

}  // namespace rpc
