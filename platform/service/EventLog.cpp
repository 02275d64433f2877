/*
 * Formats event entries and writes each one to syslog and to a shared text file. FormatEventLine
 * builds the file line and escapes its fields through EscapeEventText. LogEvent sends the escaped
 * message to syslog under the source's ident, then appends the line to the file under an exclusive
 * flock.
 */
#include "platform/service/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/service/Registry.h"

namespace svc {

namespace {
constexpr size_t kMaxMessage = 32000;
// openlog sets a process-wide ident, so the mutex keeps one thread's ident from being replaced
// while another thread logs.
std::mutex g_syslogMutex;

int SyslogPriority(TEventLogType type) {
    switch (type) {
    case TEventLogType::Error: return LOG_ERR;
    case TEventLogType::Warning: return LOG_WARNING;
    default: return LOG_INFO;
    }
}
}  // namespace

const char* EventTypeName(TEventLogType type) {
    switch (type) {
    case TEventLogType::Error: return "Error";
    case TEventLogType::Warning: return "Warning";
    default: return "Information";
    }
}

std::string EscapeEventText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Bytes of 0x80 and above pass through unchanged; only control bytes below 0x20 and 0x7F are
    // escaped. For example, byte 0x07 becomes "\x07".
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

std::string FormatEventLine(std::chrono::system_clock::time_point when, TEventLogType type,
                            std::string_view source, std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // The cut happens before escaping, so the escaped message can exceed 32000 bytes, up to four
    // times that when every byte is a control byte.
    if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage);
    std::string line = stamp;
    line += '\t';
    line += EventTypeName(type);
    line += '\t';
    line += EscapeEventText(source);
    line += '\t';
    line += EscapeEventText(message);
    line += '\n';
    return line;
}

void LogEvent(const std::string& source, const std::string& message, TEventLogType type) {
    std::string line;
    std::string text;
    try {
        line = FormatEventLine(std::chrono::system_clock::now(), type, source, message);
        // Syslog gets only the escaped message, because the type travels as the priority and the
        // source as the ident.
        text = EscapeEventText(std::string_view(message).substr(0, kMaxMessage));
    } catch (...) {
        // A formatting failure, such as a failed allocation, drops the entry so that LogEvent
        // never throws.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_syslogMutex);
        // openlog keeps the pointer it is given, and source stays alive until closelog.
        openlog(source.c_str(), LOG_PID, LOG_DAEMON);
        syslog(SyslogPriority(type), "%s", text.c_str());
        closelog();
    }
    try {
        std::string path = EventLogPath();
        EnsureRegistryDir();
        // O_APPEND places each write at the end, and the flock keeps a line that needs several
        // writes from interleaving with another process's line.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        ::flock(fd, LOCK_EX);
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Any error other than EINTR abandons the rest of the line.
                break;
            }
            p += n;
            left -= size_t(n);
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
    } catch (...) {
    }
}

}  // namespace svc
