/*
 * Keeps the process's argument list, filled once under a mutex from SetProcessArgs or, on first
 * use, from /proc/self/cmdline. Switch lookups and the fallback for the program path read from
 * that list. ProgramPath prefers the /proc/self/exe link.
 */
#include "platform/service/CommandLine.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/service/Registry.h"

namespace svc {

namespace {
std::mutex g_argsMutex;
std::optional<std::vector<std::string>> g_args;
}  // namespace

void SetProcessArgs(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null argv entry is kept as an empty string, so positions stay aligned with argv.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    std::lock_guard<std::mutex> lock(g_argsMutex);
    g_args = std::move(args);
}

std::vector<std::string> ProcessArgs() {
    std::lock_guard<std::mutex> lock(g_argsMutex);
    // The cmdline file separates arguments with NUL bytes and ends with one. "a\0b\0" yields "a"
    // and "b" with no trailing empty entry. An unreadable file yields an empty list, and that list
    // is cached too.
    if (!g_args) {
        std::vector<std::string> args;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find('\0', pos);
            if (end == std::string::npos) end = all.size();
            args.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        g_args = std::move(args);
    }
    return *g_args;
}

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name) {
    // Starting at 1 skips the program name. The size test means a bare "-" or "/" never matches.
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.size() >= 2 && (a[0] == '/' || a[0] == '-') && EqualsNoCase(a.substr(1), name)) return true;
    }
    return false;
}

bool FindCmdLineSwitch(std::string_view name) { return FindCmdLineSwitch(ProcessArgs(), name); }

std::string ProgramPath() {
    char buf[4096];
    // readlink does not add a NUL terminator, so its length n is used. When the link cannot be
    // read, argv[0] is returned, and it may be a relative path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        auto args = ProcessArgs();
        return args.empty() ? std::string() : args[0];
    }
    return std::string(buf, size_t(n));
}

std::string ProgramFileName() {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    // A path without a slash is returned whole, and an empty path stays empty.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace svc
