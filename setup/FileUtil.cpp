/*
 * Finds files without regard to case and detects files in use through /proc. FileInUse compares
 * the target's device and inode with every other process's executable and open descriptors.
 * DeleteFile refuses to unlink anything FileInUse reports.
 */
#include "setup/FileUtil.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace setup {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool SameFile(const std::string& link, const struct stat& target) {
    struct stat st {};
    return stat(link.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

}  // namespace

std::string FolderFile(const std::string& folder, std::string_view name) {
    DirHandle dir(opendir(folder.empty() ? "." : folder.c_str()));
    if (dir) {
        std::string match;
        while (dirent* e = readdir(dir.get())) {
            std::string_view entry(e->d_name);
            // An exact match returns at once. Otherwise the first case-insensitive match in
            // readdir order is kept, so with both "a.ini" and "A.INI" present and name "A.ini",
            // whichever the directory lists first is used.
            if (entry == name) return folder + std::string(name);
            if (match.empty() && entry.size() == name.size() &&
                strncasecmp(entry.data(), name.data(), name.size()) == 0)
                match = entry;
        }
        if (!match.empty()) return folder + match;
    }
    return folder + std::string(name);
}

bool FileInUse(const std::string& path) {
    struct stat target {};
    // A file that cannot be found is never reported as in use.
    if (stat(path.c_str(), &target) != 0) return false;
    DirHandle proc(opendir("/proc"));
    if (!proc) return false;
    const std::string self = std::to_string(getpid());
    while (dirent* p = readdir(proc.get())) {
        const char* pid = p->d_name;
        // Only numeric /proc entries are processes; the own process is skipped, so the setup
        // program's own handles never count.
        if (*pid < '0' || *pid > '9' || self == pid) continue;
        const std::string base = std::string("/proc/") + pid;
        if (SameFile(base + "/exe", target)) return true;
        DirHandle fds(opendir((base + "/fd").c_str()));
        if (!fds) continue;  // gone, or another user's process
        while (dirent* f = readdir(fds.get())) {
            if (f->d_name[0] == '.') continue;
            if (SameFile(base + "/fd/" + f->d_name, target)) return true;
        }
    }
    return false;
}

bool DeleteFile(const std::string& path) {
    if (FileInUse(path)) return false;
    return unlink(path.c_str()) == 0;
}

}  // namespace setup
