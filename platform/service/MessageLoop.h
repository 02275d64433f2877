#pragma once
// The main thread's message loop: runs the requests posted to it and the ticks of its
// timers, one at a time, in the thread that calls Run(). Posted requests go before due
// ticks, and nothing else runs while a tick's handler runs, so a request made during a tick
// is carried out after that tick has returned.
//
// An exception that escapes a tick or a posted request is written to the event log with the
// program file's name as its source; the loop goes on.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace svc {

class TTimer;

class MessageLoop {
public:
    MessageLoop();  // the constructing thread is the loop's thread until Run() is called
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // Runs until Quit() (at once when Quit() came first); the calling thread becomes the
    // loop's thread. Requests still queued when it quits are run before it returns.
    void Run();
    // Any thread. Run() returns once the request or tick in progress has finished.
    void Quit();

    // Any thread: runs `fn` in the loop's thread later.
    void Post(std::function<void()> fn);
    // Any thread: runs `fn` in the loop's thread and waits for it; an exception it raises is
    // raised again here. Called in the loop's thread, or while the loop does not run, `fn`
    // runs at once in the calling thread.
    void Send(const std::function<void()>& fn);

    bool InLoopThread() const;
    bool Running() const;

private:
    friend class TTimer;
    using Clock = std::chrono::steady_clock;

    void AddTimer(TTimer* t);
    void RemoveTimer(TTimer* t);
    void Wake();  // lock held
    void RunRequest(const std::function<void()>& fn);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<TTimer*> timers_;
    std::thread::id owner_;
    bool running_ = false;
    bool quit_ = false;
};

}  // namespace svc
