/*
 * Gives the running executable's folder with a trailing '/', or a folder set for tests, which wins
 * whenever it is non-empty. The executable's folder is read once from /proc/self/exe and then
 * kept; the override sits behind a mutex, so it can be set while other threads ask.
 */
#include "platform/settings/ProgramFolder.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace settings {
namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

std::string& Override() {
    static std::string folder;
    return folder;
}

std::string ExecutableFolder() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
    buf.resize(size_t(n));
    // A replaced executable reads as "path (deleted)": only the last component changes.
    return buf.substr(0, buf.rfind('/') + 1);
}

}  // namespace

std::string ProgramFolder() {
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (!Override().empty()) return Override();
    }
    // Computed on the first call that reaches here; if readlink throws, the next call tries again.
    static const std::string folder = ExecutableFolder();
    return folder;
}

void SetProgramFolderForTesting(std::string folder) {
    // An empty folder clears the override; any other folder gets a trailing '/' so file names can
    // be appended directly.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::lock_guard<std::mutex> lock(Lock());
    Override() = std::move(folder);
}

}  // namespace settings
