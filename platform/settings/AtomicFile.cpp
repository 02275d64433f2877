/*
 * Reads files whole and replaces them by writing a temporary sibling, syncing it and renaming it
 * over the target, so readers see either the old or the new bytes. Errors surface as
 * std::system_error built from errno, and Fd closes descriptors on every exit path, including
 * throws. It also maps a path to an existing entry of its folder whose name differs only in ASCII
 * case.
 */
#include "platform/settings/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>

namespace settings {
namespace {

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Owns one descriptor. Close can be called early to check its result; fd_ is then -1, so the
// destructor does nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int Close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        // "/x" keeps "/" as its folder rather than an empty string; a bare "x" gets ".".
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

void WriteAll(int fd, const std::string& content, const std::string& path) {
    const char* p = content.data();
    size_t left = content.size();
    // write may take fewer bytes than asked, so this loops until everything is out, and retries
    // when a signal interrupts it.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, "write " + path);
        }
        p += n;
        left -= size_t(n);
    }
}

std::string TempSuffix() {
    // Each thread seeds its generator once; each of the eight characters is one of 36 digits or
    // letters.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s = ".tmp";
    for (int i = 0; i < 8; ++i) s += digits[rng() % 36];
    return s;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is an expected case and yields nothing; any other open failure throws.
        if (errno == ENOENT) return std::nullopt;
        ThrowErrno(errno, "open " + path);
    }
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, "read " + path);
        }
        if (n == 0) break;
        content.append(buf, size_t(n));
    }
    return content;
}

void ReplaceFile(const std::string& path, const std::string& content) {
    std::string folder, name;
    SplitPath(path, folder, name);

    struct stat old {};
    // The old mode and owner are read before anything is written so the replacement can copy them.
    const bool exists = ::stat(path.c_str(), &old) == 0;

    // O_EXCL with 0666 lets the umask give a new file its usual mode.
    std::string temp;
    int raw = -1;
    // O_EXCL makes a clash with an existing name fail with EEXIST, so another suffix is tried, up
    // to 100 times; any other error stops at once.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = folder + "/." + name + TempSuffix();
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) ThrowErrno(errno, "create " + temp);
    }
    if (raw < 0) ThrowErrno(EEXIST, "create " + temp);
    Fd fd(raw);
    try {
        if (exists) {
            // EPERM is tolerated: a process that may not give the file to another owner keeps it
            // as its own.
            if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
                ThrowErrno(errno, "chown " + temp);
            if (::fchmod(fd.get(), old.st_mode & 07777) != 0) ThrowErrno(errno, "chmod " + temp);
        }
        WriteAll(fd.get(), content, temp);
        // Syncing before the rename keeps the name from pointing at content not yet on disk.
        if (::fsync(fd.get()) != 0) ThrowErrno(errno, "fsync " + temp);
        if (fd.Close() != 0) ThrowErrno(errno, "close " + temp);
        if (::rename(temp.c_str(), path.c_str()) != 0) ThrowErrno(errno, "rename " + temp);
    } catch (...) {
        fd.Close();
        ::unlink(temp.c_str());
        throw;
    }
    // The rename is durable once the folder is; the new content is in place either way.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

std::string ResolveFileNameCase(const std::string& path) {
    struct stat st {};
    // lstat counts a link as existing even when its target is gone.
    if (::lstat(path.c_str(), &st) == 0) return path;
    std::string folder, name;
    SplitPath(path, folder, name);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return path;
    std::string match;
    while (dirent* e = ::readdir(dir.get())) {
        std::string entry = e->d_name;
        // Among matches that differ only in case, the smallest in byte order wins, so the result
        // does not depend on the order readdir returns.
        if (entry.size() == name.size() && ::strcasecmp(entry.c_str(), name.c_str()) == 0 &&
            (match.empty() || entry < match))
            match = entry;
    }
    if (match.empty()) return path;
    // Only the last component is swapped; the folder part keeps the caller's spelling.
    return path.substr(0, path.size() - name.size()) + match;
}

}  // namespace settings
