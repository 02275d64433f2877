#pragma once
// The service module: one Windows-style service that a service program carries.
//
// A program derives one class from TService, sets Name (the registered service name) and
// DisplayName in its constructor, binds the events it needs and overrides
// GetServiceController to return its unit-level control handler (see Service.h for a whole
// program). Handlers run in the service thread, except AfterInstall/AfterUninstall (main
// thread, in an "/install" or "/uninstall" run).
//
// What the inherited operations do:
//   DoStart        OnStart(Sender, Started = true); returns Started
//   DoStop         stop pending; OnStop(Sender, Stopped = true); when Stopped, ends the
//                  service thread's request loop (the service then reports stopped)
//   DoPause        pause pending; OnPause(Sender, Paused = true); when Paused, paused (the
//                  request loop then suspends the service thread until a control arrives)
//   DoContinue     continue pending; OnContinue(Sender, Continued = true); when Continued,
//                  running
//   DoInterrogate  reports the current state
//   DoShutdown     stop pending; OnShutdown(Sender); ends the request loop
//   DoCustomControl accepts the code and does nothing
// When DoStop, DoPause or DoContinue returns false, or any of them raises, the service goes
// back to the state it had before the request; a raised error is written to the event log
// as "Service failed on <word>: <text>" (word "start", "stop", "pause", "continue", ...)
// with Name as the source. A failed start ends the service (stopped).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/service/ServiceTypes.h"

namespace svc {

class TService;

// The thread that runs one start of a service: OnStart, then OnExecute, taking the queued
// control codes one at a time.
class TServiceThread {
public:
    // Serves the queued control requests one at a time. With WaitForMessage it waits for
    // requests until the thread is told to terminate (a stop or shutdown); without, it
    // serves what is queued and returns.
    void ProcessRequests(bool WaitForMessage);
    bool Terminated() const { return terminated_; }
    void Terminate();
    std::thread::id Id() const;

    ~TServiceThread();

private:
    friend class TService;
    friend class ServiceDispatcher;

    explicit TServiceThread(TService& service);
    void Start(std::function<void()> onFinished);
    void Join();
    void Post(uint32_t code, uint32_t seq);
    void Execute();
    void Handle(uint32_t code, uint32_t seq);
    void Suspend();

    TService& service_;
    std::thread thread_;
    std::function<void()> onFinished_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<uint32_t, uint32_t>> queue_;
    std::atomic<bool> terminated_{false};
};

class TService {
public:
    TService();
    virtual ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // Settings, read when the program installs or runs the service.
    std::string Name;         // the service name
    std::string DisplayName;  // empty: Name
    TStartType StartType = TStartType::stAuto;
    bool AllowStop = true;
    bool AllowPause = true;  // pause and continue
    uint32_t WaitHint = 5000;

    std::function<void(TService* Sender, bool& Started)> OnStart;
    std::function<void(TService* Sender)> OnExecute;  // unset: ProcessRequests(true)
    std::function<void(TService* Sender, bool& Stopped)> OnStop;
    std::function<void(TService* Sender, bool& Paused)> OnPause;
    std::function<void(TService* Sender, bool& Continued)> OnContinue;
    std::function<void(TService* Sender)> OnShutdown;
    std::function<void(TService* Sender)> AfterInstall;
    std::function<void(TService* Sender)> AfterUninstall;

    TCurrentStatus Status() const { return status_; }
    // The service thread of the current start (null before the start and in install runs).
    TServiceThread* ServiceThread() const { return threadPtr_; }

    // Called by the program's control handler in the dispatcher thread: queues the code for
    // the service thread, which a queued code also wakes while the service is paused.
    void Controller(uint32_t CtrlCode);

    // An entry in the event log with Name as its source.
    void LogMessage(const std::string& Message, TEventLogType EventType = TEventLogType::Error) const;

    // The program's control handler, which passes every code to this module's Controller.
    virtual TServiceController GetServiceController() = 0;

protected:
    virtual bool DoStart();
    virtual bool DoStop();
    virtual bool DoPause();
    virtual bool DoContinue();
    virtual void DoInterrogate();
    virtual void DoShutdown();
    virtual bool DoCustomControl(uint32_t CtrlCode);

    void SetStatus(TCurrentStatus s) { status_ = s; }
    void ReportStatus();

private:
    friend class TServiceThread;
    friend class ServiceDispatcher;

    void DoExecute();

    std::atomic<TCurrentStatus> status_{TCurrentStatus::csStopped};
    std::atomic<uint32_t> queued_{0};
    std::atomic<uint32_t> done_{0};
    std::unique_ptr<TServiceThread> thread_;
    std::atomic<TServiceThread*> threadPtr_{nullptr};  // read from any thread
};

}  // namespace svc
