#pragma once
// The registry of installed services: one file per service in RegistryDir().
//
// RegistryDir() is $STOCKLINK_SERVICE_DIR when set (made absolute), else
// "/var/lib/stocklink/services". It holds
//   <name>.service   the registration of service <name> (name in lower case), text lines
//                    "Name=", "DisplayName=", "CommandLine=", "StartType=" (auto|manual|disabled);
//                    blank lines and lines starting with '#' are ignored
//   eventlog.txt     the event log (EventLog.h)
//   run/             owner-only folder of the running services' control sockets and locks
//
// Service names compare without regard to ASCII letter case and keep the case they were
// installed with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/ServiceTypes.h"

namespace svc {

std::string RegistryDir();
std::string EventLogPath();
std::string RunDir();
// Create the folders when missing (registry 0755, run 0700); throw SystemError.
void EnsureRegistryDir();
void EnsureRunDir();

struct ServiceRegistration {
    std::string Name;
    std::string DisplayName;
    std::string CommandLine;
    TStartType StartType = TStartType::stAuto;
};

// 1..256 printable ASCII characters, no '/' or '\', not starting with '.' or a blank, not
// ending with a blank.
bool IsValidServiceName(std::string_view name);
// 1..256 bytes, no control characters.
bool IsValidDisplayName(std::string_view name);

// The program path as a registered command line: in double quotes when it holds a blank.
// Throws SystemError(InvalidName) for a path that cannot be written so (a '"' or a control
// character in it).
std::string QuoteCommandLine(std::string_view programPath);
// Splits a command line at blanks; a double-quoted run is one argument without its quotes.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

class Registry {
public:
    explicit Registry(std::string dir = RegistryDir());

    const std::string& Dir() const { return dir_; }
    std::string FileFor(std::string_view name) const;

    // Throws SystemError(InvalidData) for an unreadable or malformed registration.
    std::optional<ServiceRegistration> Find(std::string_view name) const;
    // Every readable registration, ordered by name.
    std::vector<ServiceRegistration> List() const;

    // Throws SystemError: ServiceExists, DuplicateServiceName, InvalidName, AccessDenied, ...
    void Add(const ServiceRegistration& reg);
    // Throws SystemError(ServiceDoesNotExist) when there is no such registration.
    void Remove(std::string_view name);

    static std::string Format(const ServiceRegistration& reg);
    static std::optional<ServiceRegistration> Parse(std::string_view text);

private:
    std::string dir_;
};

}  // namespace svc
