/*
 * Runs one start of a service module in its own thread: Execute calls DoStart, marks the service
 * running only on success, runs DoExecute and finally marks it stopped. Controller numbers each
 * control code and posts it to the thread's queue; the request loop pops codes one at a time into
 * Handle. Handle calls the matching Do* method, restores the earlier state on failure and records
 * the served number in done_. A successful stop, and any shutdown, set terminated_, which ends the
 * loop and so the thread.
 */
#include "platform/service/TService.h"

#include <exception>

#include "platform/service/EventLog.h"
#include "platform/service/SystemError.h"
#include "platform/service/TServiceApplication.h"

namespace svc {

namespace {

// Word used in "Service failed on <word>" log entries; codes 128..255 and any other unknown code
// all read "custom control".
const char* ControlWord(uint32_t code) {
    switch (code) {
    case ControlCode::Stop: return "stop";
    case ControlCode::Pause: return "pause";
    case ControlCode::Continue: return "continue";
    case ControlCode::Interrogate: return "interrogate";
    case ControlCode::Shutdown: return "shutdown";
    default: return "custom control";
    }
}

}  // namespace

// ---- TServiceThread

TServiceThread::TServiceThread(TService& service) : service_(service) {}

TServiceThread::~TServiceThread() { Join(); }

// onFinished_ is stored before the thread exists, so Execute can never see it unset.
void TServiceThread::Start(std::function<void()> onFinished) {
    onFinished_ = std::move(onFinished);
    std::lock_guard<std::mutex> lock(mu_);
    thread_ = std::thread([this] { Execute(); });
}

void TServiceThread::Join() {
    // Joining from the service thread itself would throw, so a service thread that ends its own
    // service skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TServiceThread::Terminate() {
    std::lock_guard<std::mutex> lock(mu_);
    terminated_ = true;
    cv_.notify_all();
}

void TServiceThread::Post(uint32_t code, uint32_t seq) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace_back(code, seq);
    cv_.notify_all();
}

std::thread::id TServiceThread::Id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_.get_id();
}

void TServiceThread::Execute() {
    { std::lock_guard<std::mutex> lock(mu_); }  // Start has stored thread_
    TService& s = service_;
    bool started = false;
    try {
        auto& app = Application();
        if (app.DelayInitialize && !app.Initialized()) app.Initialize();
        started = s.DoStart();
    } catch (...) {
        s.LogMessage("Service failed on start: " + CurrentErrorText());
        started = false;
    }
    // A false or failing start skips DoExecute and goes straight to stopped, so OnExecute never
    // runs for it.
    if (started) {
        s.SetStatus(TCurrentStatus::csRunning);
        try {
            s.DoExecute();
        } catch (...) {
            s.LogMessage("Service failed on execute: " + CurrentErrorText());
        }
    }
    s.SetStatus(TCurrentStatus::csStopped);
    if (onFinished_) onFinished_();
}

void TServiceThread::ProcessRequests(bool WaitForMessage) {
    for (;;) {
        std::pair<uint32_t, uint32_t> item;
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (WaitForMessage) cv_.wait(lock, [&] { return !queue_.empty() || terminated_; });
            // Once terminated, requests still queued are left unserved; without waiting, an empty
            // queue ends the call at once.
            if (terminated_ || queue_.empty()) return;
            item = queue_.front();
            queue_.pop_front();
        }
        Handle(item.first, item.second);
    }
}

void TServiceThread::Handle(uint32_t code, uint32_t seq) {
    TService& s = service_;
    TCurrentStatus previous = s.Status();
    bool ok = true;
    try {
        switch (code) {
        case ControlCode::Stop: ok = s.DoStop(); break;
        case ControlCode::Pause: ok = s.DoPause(); break;
        case ControlCode::Continue: ok = s.DoContinue(); break;
        case ControlCode::Interrogate: s.DoInterrogate(); break;
        case ControlCode::Shutdown: s.DoShutdown(); break;
        default: ok = s.DoCustomControl(code); break;
        }
    } catch (...) {
        s.LogMessage(std::string("Service failed on ") + ControlWord(code) + ": " + CurrentErrorText());
        ok = false;
    }
    // Restores the state from before the request, e.g. running, then pause pending, then running
    // again when OnPause sets Paused to false.
    if (!ok) s.SetStatus(previous);
    // Records the served number so a waiter can compare it with queued_: after three controls
    // numbered 1 to 3, done_ is 2 once the second has been served.
    s.done_ = seq;
    // A successful pause blocks the service thread here until another control or termination
    // arrives.
    if (s.Status() == TCurrentStatus::csPaused && !terminated_) Suspend();
}

void TServiceThread::Suspend() {
    // Any queued control wakes the thread; it is then served by the request loop.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || terminated_; });
}

// ---- TService

TService::TService() = default;

TService::~TService() = default;

void TService::Controller(uint32_t CtrlCode) {
    // Codes that arrive before the service thread exists are dropped without taking a number.
    if (!thread_) return;
    uint32_t seq = ++queued_;
    thread_->Post(CtrlCode, seq);
}

void TService::LogMessage(const std::string& Message, TEventLogType EventType) const {
    LogEvent(Name, Message, EventType);
}

void TService::ReportStatus() {
    // The state is read straight from status_ by the dispatcher: nothing to send.
}

bool TService::DoStart() {
    bool Started = true;
    if (OnStart) OnStart(this, Started);
    return Started;
}

bool TService::DoStop() {
    SetStatus(TCurrentStatus::csStopPending);
    bool Stopped = true;
    if (OnStop) OnStop(this, Stopped);
    if (Stopped && thread_) thread_->Terminate();
    return Stopped;
}

bool TService::DoPause() {
    SetStatus(TCurrentStatus::csPausePending);
    bool Paused = true;
    if (OnPause) OnPause(this, Paused);
    if (Paused) SetStatus(TCurrentStatus::csPaused);
    return Paused;
}

bool TService::DoContinue() {
    SetStatus(TCurrentStatus::csContinuePending);
    bool Continued = true;
    if (OnContinue) OnContinue(this, Continued);
    if (Continued) SetStatus(TCurrentStatus::csRunning);
    return Continued;
}

void TService::DoInterrogate() { ReportStatus(); }

void TService::DoShutdown() {
    SetStatus(TCurrentStatus::csStopPending);
    if (OnShutdown) OnShutdown(this);
    if (thread_) thread_->Terminate();
}

bool TService::DoCustomControl(uint32_t) { return true; }

void TService::DoExecute() {
    if (OnExecute) OnExecute(this);
    else thread_->ProcessRequests(true);
}

}  // namespace svc
