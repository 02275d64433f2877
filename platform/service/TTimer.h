#pragma once
// A timer of a message loop (by default the service application's main thread).
//
// The timer ticks every Interval() ms while Enabled() (a zero interval never ticks); OnTimer
// runs in the loop's thread. Switching it on, or changing the interval, starts a full
// interval from that moment; switching it on while on, or off while off, changes nothing.
// A tick whose handler outlasts the interval is followed by the next one at once, never by a
// pile of them.
//
// Only the loop's thread switches the timer. SetEnabled/SetInterval called from another
// thread are posted to the loop's thread and wait until it has carried them out, which
// happens between two ticks, never during a tick's handler: a switch-off asked for during a
// tick takes effect after the handler has returned, whatever the handler itself switched.
// Assign OnTimer before the loop runs (e.g. in the module's constructor).

#include <cstdint>
#include <functional>

#include "platform/service/MessageLoop.h"

namespace svc {

class TTimer {
public:
    TTimer();  // on the service application's main loop; Interval 1000, Enabled
    explicit TTimer(MessageLoop& loop);
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    uint32_t Interval() const;
    void SetInterval(uint32_t ms);
    bool Enabled() const;
    void SetEnabled(bool on);

    std::function<void(TTimer* Sender)> OnTimer;

private:
    friend class MessageLoop;
    void ApplyEnabled(bool on);
    void ApplyInterval(uint32_t ms);

    MessageLoop& loop_;
    // Guarded by loop_.mu_.
    uint32_t interval_ = 1000;
    bool enabled_ = true;
    std::chrono::steady_clock::time_point due_;
};

}  // namespace svc
