/*
 * Runs posted requests and due timer ticks, one at a time, in a single thread, with one mutex
 * guarding all shared state. Post and Send push onto queue_, and TTimer registers itself through
 * AddTimer and RemoveTimer. Run drains the queue, then fires the earliest due timer, then sleeps
 * on cv_ until the next due time or a wake. The lock is released while any request or handler
 * runs, so other threads can post in the meantime.
 */
#include "platform/service/MessageLoop.h"

#include <algorithm>
#include <exception>

#include "platform/service/CommandLine.h"
#include "platform/service/EventLog.h"
#include "platform/service/TTimer.h"

namespace svc {

namespace {
void ReportEscaped(const char* what) { LogEvent(ProgramFileName(), what); }
}  // namespace

MessageLoop::MessageLoop() : owner_(std::this_thread::get_id()) {}

MessageLoop::~MessageLoop() = default;

bool MessageLoop::InLoopThread() const {
    std::lock_guard<std::mutex> lock(mu_);
    return owner_ == std::this_thread::get_id();
}

bool MessageLoop::Running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

void MessageLoop::Wake() { cv_.notify_all(); }

void MessageLoop::Quit() {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    Wake();
}

void MessageLoop::Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    Wake();
}

void MessageLoop::Send(const std::function<void()>& fn) {
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    bool runHere = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Queues only when the loop runs in another thread. Otherwise waiting would deadlock,
        // because the loop is either this thread or not draining.
        if (running_ && owner_ != std::this_thread::get_id()) {
            // Capturing fn by reference is valid because Send does not return until done is set.
            queue_.push_back([call, &fn] {
                try {
                    fn();
                } catch (...) {
                    call->error = std::current_exception();
                }
                std::lock_guard<std::mutex> l(call->mu);
                call->done = true;
                call->cv.notify_all();
            });
            Wake();
        } else {
            runHere = true;
        }
    }
    if (runHere) {
        fn();
        return;
    }
    std::unique_lock<std::mutex> l(call->mu);
    // Run drains the queue before it returns on Quit, so a request queued here is always run and
    // this wait ends.
    call->cv.wait(l, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
}

// The wrapper that Send queues catches fn's own exceptions, so those go back to the caller instead
// of being logged here.
void MessageLoop::RunRequest(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        ReportEscaped(e.what());
    } catch (...) {
        ReportEscaped("Unknown exception");
    }
}

void MessageLoop::Run() {
    std::unique_lock<std::mutex> lk(mu_);
    owner_ = std::this_thread::get_id();
    running_ = true;
    for (;;) {
        // The queue is checked first, so posted requests go before ticks, and quit_ is honoured
        // only once the queue is empty.
        if (!queue_.empty()) {
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            RunRequest(fn);
            lk.lock();
            continue;
        }
        if (quit_) break;
        auto now = Clock::now();
        TTimer* next = nullptr;
        // Takes the enabled timer with a positive interval that is due first. On a tie, the timer
        // registered first wins.
        for (TTimer* t : timers_)
            if (t->enabled_ && t->interval_ > 0 && (!next || t->due_ < next->due_)) next = t;
        if (next && next->due_ <= now) {
            auto interval = std::chrono::milliseconds(next->interval_);
            // Advancing by one interval keeps the cadence. A timer late by more than an interval
            // restarts from now, so missed ticks are skipped, not fired in a burst. With interval
            // 100, due 1000 and now 1250: 1100 is still past, so the timer is next due at 1350.
            next->due_ += interval;
            if (next->due_ <= now) next->due_ = now + interval;
            // The handler is copied while the lock is held.
            auto handler = next->OnTimer;
            lk.unlock();
            if (handler) RunRequest([&] { handler(next); });
            lk.lock();
            continue;
        }
        // Wakes at the timer's due time or on notify; a spurious wakeup simply runs the loop
        // again.
        if (next) cv_.wait_until(lk, next->due_);
        else cv_.wait(lk);
    }
    running_ = false;
}

void MessageLoop::AddTimer(TTimer* t) {
    std::lock_guard<std::mutex> lock(mu_);
    // The first tick comes one interval after the timer is added.
    t->due_ = Clock::now() + std::chrono::milliseconds(t->interval_);
    timers_.push_back(t);
    Wake();
}

void MessageLoop::RemoveTimer(TTimer* t) {
    std::lock_guard<std::mutex> lock(mu_);
    // Removes every occurrence of t, and does nothing if it was never added.
    timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end());
}

}  // namespace svc
