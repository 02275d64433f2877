#include "platform/rpc/ConnectionThreadPool.h"

namespace rpc {

ConnectionThreadPool::ConnectionThreadPool(std::size_t keepIdle, std::size_t maxThreads)
    : keepIdle_(keepIdle), maxThreads_(maxThreads) {}

ConnectionThreadPool::~ConnectionThreadPool() {
    std::list<std::thread> all;
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        wake_.notify_all();
    }
    // Threads leave threads_ themselves; wait until each has moved to finished_.
    for (;;) {
        std::unique_lock lock(mutex_);
        all.splice(all.end(), finished_);
        if (threads_.empty()) break;
        lock.unlock();
        for (auto& t : all)
            if (t.joinable()) t.join();
        all.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : all)
        if (t.joinable()) t.join();
}

void ConnectionThreadPool::Submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    ReapFinished();
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
        wake_.notify_one();
        return;
    }
    if (maxThreads_ == 0 || threads_.size() < maxThreads_) {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        try {
            *self = std::thread([this, self] { Work(self); });
        } catch (...) {
            // No thread (out of resources): an empty entry would never leave threads_ and
            // the destructor would wait for it forever; the task is the caller's again.
            threads_.erase(self);
            tasks_.pop_back();
            throw;
        }
    }
}

void ConnectionThreadPool::Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (tasks_.empty() && !closing_) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (tasks_.empty()) break;  // closing
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task reports its own failures; the thread serves the next one.
        }
        task = nullptr;
        lock.lock();
        if (tasks_.empty() && idle_ >= keepIdle_) break;
    }
    finished_.splice(finished_.end(), threads_, self);
}

void ConnectionThreadPool::ReapFinished() {
    for (auto& t : finished_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    finished_.remove_if([](std::thread& t) { return !t.joinable(); });
}

std::size_t ConnectionThreadPool::ThreadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t ConnectionThreadPool::IdleCount() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

}  // namespace rpc
