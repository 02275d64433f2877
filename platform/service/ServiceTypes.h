#pragma once
// Values shared by the service programs, the control channel and the net program.
// The numbers are those of the Windows service manager, so that logs and tools read alike.

#include <cstdint>
#include <string>

namespace svc {

enum class TCurrentStatus : uint32_t {
    csStopped = 1,
    csStartPending = 2,
    csStopPending = 3,
    csRunning = 4,
    csContinuePending = 5,
    csPausePending = 6,
    csPaused = 7,
};

// Control codes; 128..255 are the service's own (DoCustomControl).
namespace ControlCode {
inline constexpr uint32_t Stop = 1;
inline constexpr uint32_t Pause = 2;
inline constexpr uint32_t Continue = 3;
inline constexpr uint32_t Interrogate = 4;
inline constexpr uint32_t Shutdown = 5;
inline constexpr uint32_t UserFirst = 128;
inline constexpr uint32_t UserLast = 255;
}  // namespace ControlCode

enum class TStartType { stAuto, stManual, stDisabled };

enum class TEventLogType { Error, Warning, Information };

// The control handler of a service module: runs in the dispatcher thread and only
// hands the code on to the module's Controller.
using TServiceController = void (*)(uint32_t CtrlCode);

// "RUNNING", "STOP_PENDING", ...; "UNKNOWN" for values outside the enumeration.
std::string StatusName(TCurrentStatus s);
bool IsValidStatus(uint32_t value);

const char* StartTypeName(TStartType t);  // "auto", "manual", "disabled"

}  // namespace svc
