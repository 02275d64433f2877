#pragma once
// The pieces of a log line: time stamp, month, line splitting, and the file encodings.

#include <ctime>
#include <string>
#include <string_view>

namespace common {

enum class LogEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE };

// The encoding that the first bytes of a file name by their byte-order mark.
LogEncoding EncodingOfHead(std::string_view head);
size_t BomSize(LogEncoding encoding);
size_t CodeUnitSize(LogEncoding encoding);

// UTF-8 text in the file's encoding, without a mark; invalid sequences become U+FFFD.
std::string EncodeText(std::string_view utf8, LogEncoding encoding);

// True when the code unit at the end of a file is a line end (LF or CR).
bool IsLineEnd(std::string_view lastUnit, LogEncoding encoding);

struct LogSeparators {
    char date = '/';
    char time = ':';
};

// The separator that a strftime date or time format puts after its first field, e.g. '.'
// for "%d.%m.%Y" and ':' for "%T"; def when it names none that is ASCII punctuation.
char SeparatorOfFormat(std::string_view format, char def);

// The separators of the LC_TIME locale that the environment names.
LogSeparators SeparatorsOfEnvironment();

// "DD/MM/YYYY HH:mm:ss" with the given separators.
std::string FormatStamp(const std::tm& local, LogSeparators separators);

// "MMYYYY".
std::string FormatMonth(const std::tm& local);

// stamp + " - " + the text's first line, then the text's other lines, each ending in CR LF.
std::string LogLines(std::string_view stamp, std::string_view text);

}  // namespace common
