/*
 * Gives each error number of the service layer its message text and carries the number inside a
 * std::runtime_error. It also maps errno values into the same numbering, so callers can throw and
 * print one kind of error.
 */
#include "platform/service/SystemError.h"

#include <exception>

#include <cerrno>
#include <cstring>

namespace svc {

namespace {
// Offset that keeps errno-derived codes apart from the named Err numbers, which all lie far below
// it.
constexpr uint32_t kErrnoBase = 0x20000000;
}

std::string SysErrorMessage(uint32_t code) {
    switch (code) {
    case 0: return "The operation completed successfully.";
    case Err::FileNotFound: return "The system cannot find the file specified.";
    case Err::PathNotFound: return "The system cannot find the path specified.";
    case Err::AccessDenied: return "Access is denied.";
    case Err::InvalidData: return "The data is invalid.";
    case Err::InvalidParameter: return "The parameter is incorrect.";
    case Err::InvalidName:
        return "The filename, directory name, or volume label syntax is incorrect.";
    case Err::FilenameTooLong: return "The filename or extension is too long.";
    case Err::InvalidServiceControl: return "The requested control is not valid for this service.";
    case Err::ServiceRequestTimeout:
        return "The service did not respond to the start or control request in a timely fashion.";
    case Err::ServiceAlreadyRunning: return "An instance of the service is already running.";
    case Err::ServiceDisabled:
        return "The service cannot be started, either because it is disabled or because it has "
               "no enabled devices associated with it.";
    case Err::ServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case Err::ServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case Err::ServiceNotActive: return "The service has not been started.";
    case Err::FailedServiceControllerConnect:
        return "The service process could not connect to the service controller.";
    case Err::ExceptionInService:
        return "An exception occurred in the service when handling the control request.";
    case Err::ProcessAborted: return "The process terminated unexpectedly.";
    case Err::ServiceExists: return "The specified service already exists.";
    case Err::DuplicateServiceName:
        return "The name is already in use as either a service name or a service display name.";
    case Err::ServiceNotInExe:
        return "The executable program that this service is configured to run in does not "
               "implement the service.";
    default: break;
    }
    // Codes just above the offset are errno values passed on by ErrorFromErrno and get the C
    // library's text. Any other unknown code, say 9999, yields "System error 9999.".
    if (code > kErrnoBase && code < kErrnoBase + 4096) return std::strerror(int(code - kErrnoBase));
    return "System error " + std::to_string(code) + ".";
}

SystemError::SystemError(uint32_t code) : std::runtime_error(SysErrorMessage(code)), code_(code) {}
// Keeps the given text as what() instead of the standard message, while code() still reports the
// number.
SystemError::SystemError(uint32_t code, const std::string& text)
    : std::runtime_error(text), code_(code) {}

// Only errnos with a close equivalent are translated, e.g. ENOENT gives FileNotFound (2) and so
// "The system cannot find the file specified.". The rest are offset so SysErrorMessage can recover
// their text.
uint32_t ErrorFromErrno(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return Err::AccessDenied;
    case ENOENT: return Err::FileNotFound;
    case ENOTDIR: return Err::PathNotFound;
    case ENAMETOOLONG: return Err::FilenameTooLong;
    default: return kErrnoBase + uint32_t(err);
    }
}

void ThrowErrno(int err) { throw SystemError(ErrorFromErrno(err)); }

std::string CurrentErrorText() {
    try {
        // Rethrows the exception now being handled to learn its type; with none active, the bare
        // throw ends the program through std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace svc
