/*
 * Unpacks a zip archive held in memory into a folder with libzip, one entry at a time. Each name
 * must lie at the archive's root. It is matched without regard to case against the folder's
 * existing files through FolderFile, and refused when FileInUse finds a process holding it. It is
 * then written through a raw descriptor. Entries before a failing one stay on disk, and the names
 * come back in archive order.
 */
#include "setup/EmbeddedArchive.h"

#include "setup/FileUtil.h"

#include <zip.h>

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace setup {
namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Owns a descriptor and closes it when destroyed, so a throw mid-copy does not leak it; release
// hands it back for an explicit close whose error can be checked.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }

private:
    int fd_;
};

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

[[noreturn]] void CannotCreate(const std::string& path, const std::string& why) {
    throw std::runtime_error("Cannot create file \"" + path + "\". " + why);
}

// The local server runs as "firebird" when installed from the packages; a server run
// under our own account reads the file as its owner.
void HandToFirebird(int fd) {
    if (const passwd* pw = getpwnam("firebird")) {
        if (fchown(fd, pw->pw_uid, pw->pw_gid) != 0) {
            // When the owner cannot be changed, only the group is tried; if that fails too, the
            // file keeps its current owner and group.
            if (fchown(fd, static_cast<uid_t>(-1), pw->pw_gid) != 0) { /* keep our own */ }
        }
    }
    // 0660 gives read and write to owner and group and nothing to others, whichever fchown step
    // took effect.
    fchmod(fd, 0660);
}

}  // namespace

std::vector<std::string> ExtractArchive(std::span<const unsigned char> data, const std::string& folder) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    if (!src) {
        std::string msg = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("Archive: " + msg);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &error));
    if (!archive) {
        // On this failure path the source has not been taken over by an archive, so it is freed
        // here.
        zip_source_free(src);
        std::string msg = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("Archive: " + msg);
    }
    zip_error_fini(&error);

    std::vector<std::string> written;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.get(), i, 0);
        if (!raw) throw std::runtime_error(std::string("Archive: ") + zip_strerror(archive.get()));
        const std::string name = raw;
        // Any slash or backslash, or the names "." and "..", is refused, so each entry lands
        // directly in folder and never outside it.
        if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
            throw std::runtime_error("Archive: entry \"" + name + "\" is not a file at its root");

        std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), i, 0));
        if (!entry) throw std::runtime_error("Archive: " + name + ": " + zip_strerror(archive.get()));

        const std::string path = FolderFile(folder, name);
        if (FileInUse(path)) CannotCreate(path, "The file is in use by another process.");
        // O_TRUNC replaces an existing file's content; a new file starts at 0644 before any later
        // fchmod.
        Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (out.get() < 0) CannotCreate(path, std::strerror(errno));

        char buffer[65536];
        for (;;) {
            zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
            if (n < 0) throw std::runtime_error("Archive: " + name + ": " + zip_file_strerror(entry.get()));
            if (n == 0) break;
            // write may accept fewer bytes than asked, so this loops until the whole chunk is out;
            // EINTR retries at the same offset.
            for (zip_int64_t done = 0; done < n;) {
                ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(errno));
                }
                done += w;
            }
        }
        if (EndsWithNoCase(name, ".exe"))
            fchmod(out.get(), 0755);
        else if (strcasecmp(name.c_str(), "CENTRAL.FDB") == 0)
            HandToFirebird(out.get());
        // release before close keeps Fd's destructor from closing the descriptor a second time; a
        // failing close is reported like a failed write.
        if (::close(out.release()) != 0)
            throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(errno));
        written.push_back(name);
    }
    return written;
}

}  // namespace setup
