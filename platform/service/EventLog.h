#pragma once
// The event log: entries go to syslog (ident = the source, facility daemon) and are appended
// to the plain file EventLogPath() (<registry>/eventlog.txt), one line per entry:
//
//   YYYY-MM-DD HH:MM:SS<TAB>TYPE<TAB>SOURCE<TAB>MESSAGE<LF>
//
// local time; TYPE is "Error", "Warning" or "Information"; SOURCE is the service name or the
// program file's name. In SOURCE and MESSAGE a backslash is written "\\", a tab "\t", a line
// feed "\n", a carriage return "\r" and any other control byte "\xNN", so that every entry
// stays one line. Messages longer than 32000 bytes are cut there. Writers in several
// processes append whole lines under an advisory lock.
//
// Writing never throws: an entry that cannot reach the file still goes to syslog.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/service/ServiceTypes.h"

namespace svc {

void LogEvent(const std::string& source, const std::string& message,
              TEventLogType type = TEventLogType::Error);

const char* EventTypeName(TEventLogType type);
std::string EscapeEventText(std::string_view text);
std::string FormatEventLine(std::chrono::system_clock::time_point when, TEventLogType type,
                            std::string_view source, std::string_view message);

}  // namespace svc
