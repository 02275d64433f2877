#pragma once
// The monthly log writer of the service programs.
//
// DoSaveLog appends "DD/MM/YYYY HH:mm:ss - text" to "<log folder><prefix>MMYYYY.LOG", the
// month being the local date at the call. Each program sets its own prefix once at start,
// before any thread logs:
//
//   common::SetLogPrefix("StockHub_");   // StockPushService
//   common::DoSaveLog("Iniciou o Serviço");
//
// The log folder is the program folder (settings::ProgramFolder()). Lines end in CR LF; a
// text with line breaks (CR LF, LF or CR) gives several lines, only the first stamped. The
// "/" and ":" of the stamp are the date and time separators of the LC_TIME locale that the
// environment names (read once, at the first call).
//
// The line is appended in the encoding the file's byte-order mark names (UTF-8, UTF-16 LE
// or BE); a file without a mark, and a new one, is UTF-8 without a mark. Text that is not
// valid UTF-8 is written as U+FFFD. Lines already in the file are never rewritten: a call
// costs the same however long the month's file has grown, and a crash cannot lose them.
// When the existing file cannot be read (to find its encoding), the line "stamp - <error>"
// is appended in place of the text. When the line cannot be written, the file is left as
// it was and std::system_error reaches the caller.
//
// All calls of a process take one lock, so lines of different threads never mix.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// The program's file-name prefix ("ZIRAVIVUZODIZ_", "StockHub_", "StockPull_").
void SetLogPrefix(std::string prefix);

// Appends the line for msg. Throws std::system_error when the file cannot be written and
// std::logic_error when no prefix was set.
void DoSaveLog(std::string_view msg);

// For tests: the folder of the log files (a trailing '/' is added when missing); empty
// restores the program folder.
void SetLogFolder(std::string folder);

// For tests: the clock that dates the file and stamps the line; empty restores the
// system clock.
using LogClock = std::function<std::chrono::system_clock::time_point()>;
void SetLogClockForTesting(LogClock clock);

}  // namespace common
