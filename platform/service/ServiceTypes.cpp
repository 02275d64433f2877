/*
 * Turns the service enumerations into the texts that logs and the net program print, and checks
 * raw status numbers before they are cast to TCurrentStatus.
 */
#include "platform/service/ServiceTypes.h"

namespace svc {

std::string StatusName(TCurrentStatus s) {
    switch (s) {
    case TCurrentStatus::csStopped: return "STOPPED";
    case TCurrentStatus::csStartPending: return "START_PENDING";
    case TCurrentStatus::csStopPending: return "STOP_PENDING";
    case TCurrentStatus::csRunning: return "RUNNING";
    case TCurrentStatus::csContinuePending: return "CONTINUE_PENDING";
    case TCurrentStatus::csPausePending: return "PAUSE_PENDING";
    case TCurrentStatus::csPaused: return "PAUSED";
    }
    return "UNKNOWN";
}

// Accepts exactly the range csStopped (1) to csPaused (7), so 0 or 8 give false.
bool IsValidStatus(uint32_t value) { return value >= 1 && value <= 7; }

const char* StartTypeName(TStartType t) {
    switch (t) {
    case TStartType::stAuto: return "auto";
    case TStartType::stManual: return "manual";
    case TStartType::stDisabled: return "disabled";
    }
    return "auto";
}

}  // namespace svc
