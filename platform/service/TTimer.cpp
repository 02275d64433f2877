/*
 * Ties a timer to one message loop for its whole life: the constructor registers it and the
 * destructor unregisters it. The setters go through the loop's Send and take effect on the loop's
 * thread under the loop's mutex, which the getters also take.
 */
#include "platform/service/TTimer.h"

#include "platform/service/TServiceApplication.h"

namespace svc {

TTimer::TTimer() : TTimer(Application().MainLoop()) {}

TTimer::TTimer(MessageLoop& loop) : loop_(loop) { loop_.AddTimer(this); }

TTimer::~TTimer() { loop_.RemoveTimer(this); }

uint32_t TTimer::Interval() const {
    std::lock_guard<std::mutex> lock(loop_.mu_);
    return interval_;
}

bool TTimer::Enabled() const {
    std::lock_guard<std::mutex> lock(loop_.mu_);
    return enabled_;
}

void TTimer::SetEnabled(bool on) {
    loop_.Send([this, on] { ApplyEnabled(on); });
}

void TTimer::SetInterval(uint32_t ms) {
    loop_.Send([this, ms] { ApplyInterval(ms); });
}

void TTimer::ApplyEnabled(bool on) {
    std::lock_guard<std::mutex> lock(loop_.mu_);
    if (on == enabled_) return;
    enabled_ = on;
    // Only switching on restarts the due time; switching off leaves it, and a later switch-on sets
    // it afresh.
    if (on) due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_);
    loop_.Wake();
}

void TTimer::ApplyInterval(uint32_t ms) {
    std::lock_guard<std::mutex> lock(loop_.mu_);
    if (ms == interval_) return;
    interval_ = ms;
    due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    loop_.Wake();
}

}  // namespace svc
