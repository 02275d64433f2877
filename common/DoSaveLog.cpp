/*
 * Appends stamped lines to the month's log file while holding one process-wide lock. DoSaveLog
 * builds the path from the folder, the prefix and the month, and OpenLog opens or creates the
 * file. It then reads the first bytes to pick the encoding and the last code unit to see whether a
 * line end is missing, encodes the line with the LogText helpers, and appends it. When the write
 * fails, it undoes the write by truncating or unlinking the file. The setters and DoSaveLog share
 * the state in LogState, and the prefix must be set before the first DoSaveLog.
 */
#include "common/DoSaveLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/LogText.h"
#include "platform/settings/ProgramFolder.h"

namespace common {
namespace {

// Every field is read and written only under lock. separators stays empty until the first
// DoSaveLog fills it.
struct LogState {
    std::mutex lock;  // the process-wide log lock
    std::string prefix;
    std::string folder;
    LogClock clock;
    std::optional<LogSeparators> separators;
};

LogState& State() {
    static LogState state;
    return state;
}

// Owns a descriptor and closes it on destruction unless Release took it back. This lets DoSaveLog
// close the file itself and report a failed close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::tm LocalTime(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

[[noreturn]] void ThrowWriteError(int err, const std::string& path) {
    throw std::system_error(err, std::generic_category(), "Cannot write log file \"" + path + "\"");
}

std::string ReadError(int err, const std::string& path) {
    return "Cannot read file \"" + path + "\". " + std::strerror(err);
}

// Reads exactly n bytes at offset, or fails with errno set.
bool ReadAt(int fd, char* buf, size_t n, off_t offset) {
    // pread may return fewer bytes than asked, so the loop continues from where the last read
    // stopped, and retries calls that a signal interrupted.
    while (n > 0) {
        ssize_t got = ::pread(fd, buf, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the file shrank under us
            return false;
        }
        buf += got, n -= size_t(got), offset += got;
    }
    return true;
}

struct Opened {
    int fd = -1;
    bool created = false;
    std::optional<std::string> readError;
};

// Opens for appending; reading too where the file allows it, as only reading finds its
// encoding.
Opened OpenLog(const std::string& path) {
    // A second attempt is needed when another process creates the file between the failed open and
    // the O_EXCL create. After two such losses, the error reported is EEXIST.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd >= 0) return {fd, false, std::nullopt};
        int err = errno;
        if (err == ENOENT) {
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) return {fd, true, std::nullopt};
            if (errno == EEXIST) continue;  // created meanwhile by someone else
            ThrowWriteError(errno, path);
        }
        // When the file can be written but not read, it is opened write-only. The read error is
        // kept, so that the line written reports that error in place of the message, because the
        // encoding cannot be found.
        if (err == EACCES) {
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) return {fd, false, ReadError(err, path)};
        }
        ThrowWriteError(err, path);
    }
    ThrowWriteError(EEXIST, path);
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowWriteError(errno, path);
        }
        p += n, left -= size_t(n);
    }
}

}  // namespace

void SetLogPrefix(std::string prefix) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().prefix = std::move(prefix);
}

void SetLogFolder(std::string folder) {
    // An empty folder stays empty, which makes DoSaveLog use the program folder.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::lock_guard<std::mutex> guard(State().lock);
    State().folder = std::move(folder);
}

void SetLogClockForTesting(LogClock clock) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().clock = std::move(clock);
}

void DoSaveLog(std::string_view msg) {
    LogState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.prefix.empty()) throw std::logic_error("DoSaveLog: the program set no log prefix");
    // The locale is read once per process, under the lock, at the first call.
    if (!s.separators) s.separators = SeparatorsOfEnvironment();
    auto now = [&] { return s.clock ? s.clock() : std::chrono::system_clock::now(); };

    // The date that names the file is read before the file, the stamp after it.
    const std::string folder = s.folder.empty() ? settings::ProgramFolder() : s.folder;
    // FormatMonth turns tm_mon 0 into "01" and adds the four-digit year, so the name reads prefix,
    // then MMYYYY, then ".LOG".
    const std::string path = folder + s.prefix + FormatMonth(LocalTime(now())) + ".LOG";

    Opened opened = OpenLog(path);
    Fd fd(opened.fd);
    // The size taken here serves two purposes: it is where the tail is read, and it is the length
    // the file is truncated back to if the write fails.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowWriteError(errno, path);
    const off_t size = st.st_size;

    LogEncoding encoding = LogEncoding::Utf8;
    bool breakFirst = false;  // the last line of the file lacks its line end
    if (!opened.readError && size > 0) {
        char head[3] = {};
        // Up to three bytes are read, so that a two-byte file can still show a UTF-16 mark.
        const size_t headSize = size_t(std::min<off_t>(size, 3));
        if (!ReadAt(fd.get(), head, headSize, 0)) {
            opened.readError = ReadError(errno, path);
        } else {
            encoding = EncodingOfHead(std::string_view(head, headSize));
            const size_t unit = CodeUnitSize(encoding);
            // A file holding nothing but its mark has no last line. For example, a UTF-16 file of
            // 2 bytes fails 2 >= 2 + 2, and a marked UTF-8 file of 3 bytes fails 3 >= 3 + 1, so no
            // tail is read.
            if (size_t(size) >= BomSize(encoding) + unit) {
                char tail[2] = {};
                // The tail is the last code unit: one byte at size - 1 for UTF-8, two bytes at
                // size - 2 for UTF-16.
                if (!ReadAt(fd.get(), tail, unit, size - off_t(unit)))
                    opened.readError = ReadError(errno, path);
                else
                    breakFirst = !IsLineEnd(std::string_view(tail, unit), encoding);
            }
        }
    }

    const std::string stamp = FormatStamp(LocalTime(now()), *s.separators);
    std::string bytes;
    // When the file cannot be read, the error line is always written as unmarked UTF-8, and no
    // line break is put before it.
    if (opened.readError) {
        encoding = LogEncoding::Utf8;  // unknown: the system's
        breakFirst = false;
        bytes = EncodeText(LogLines(stamp, *opened.readError), encoding);
    } else {
        // The CR LF goes first so that the new line does not run on from an unterminated last
        // line.
        if (breakFirst) bytes = EncodeText("\r\n", encoding);
        bytes += EncodeText(LogLines(stamp, msg), encoding);
    }

    try {
        WriteAll(fd.get(), bytes, path);
    } catch (...) {
        // Leave the file as it was: drop what part of the line got in, or the new file.
        if (opened.created) ::unlink(path.c_str());
        else (void)!::ftruncate(fd.get(), size);
        throw;
    }
    // The descriptor is released before the explicit close, so that the Fd destructor does not
    // close it a second time.
    if (::close(fd.Release()) != 0) ThrowWriteError(errno, path);
}

}  // namespace common
