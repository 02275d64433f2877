#pragma once
// Failures of the service layer, numbered like the Windows system errors so that the
// texts the service programs and the net program print are the familiar ones.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace svc {

namespace Err {
inline constexpr uint32_t FileNotFound = 2;
inline constexpr uint32_t PathNotFound = 3;
inline constexpr uint32_t AccessDenied = 5;
inline constexpr uint32_t InvalidData = 13;
inline constexpr uint32_t InvalidParameter = 87;
inline constexpr uint32_t InvalidName = 123;
inline constexpr uint32_t FilenameTooLong = 206;
inline constexpr uint32_t InvalidServiceControl = 1052;
inline constexpr uint32_t ServiceRequestTimeout = 1053;
inline constexpr uint32_t ServiceAlreadyRunning = 1056;
inline constexpr uint32_t ServiceDisabled = 1058;
inline constexpr uint32_t ServiceDoesNotExist = 1060;
inline constexpr uint32_t ServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t ServiceNotActive = 1062;
inline constexpr uint32_t FailedServiceControllerConnect = 1063;
inline constexpr uint32_t ExceptionInService = 1064;
inline constexpr uint32_t ProcessAborted = 1067;
inline constexpr uint32_t ServiceExists = 1073;
inline constexpr uint32_t DuplicateServiceName = 1078;
inline constexpr uint32_t ServiceNotInExe = 1083;
}  // namespace Err

// The system's text for an error number ("Access is denied.", ...).
std::string SysErrorMessage(uint32_t code);

// The message of the exception being handled; call only inside a catch block.
std::string CurrentErrorText();

class SystemError : public std::runtime_error {
public:
    explicit SystemError(uint32_t code);
    SystemError(uint32_t code, const std::string& text);
    uint32_t code() const { return code_; }

private:
    uint32_t code_;
};

// Maps an errno value to the nearest system error number (EACCES: AccessDenied, ...);
// values without an equivalent keep their strerror text under code 0x20000000 + errno.
uint32_t ErrorFromErrno(int err);
[[noreturn]] void ThrowErrno(int err);

}  // namespace svc
