/*
 * Maps Windows paths to this machine's folders, reading both environment variables again on each
 * call. MapWindowsPath checks for net.exe first, then for a drive prefix, and otherwise only turns
 * backslashes into slashes.
 */
#include "platform/settings/WindowsPath.h"

#include <strings.h>

#include <cstdlib>

#include "platform/settings/ProgramFolder.h"

namespace settings {
namespace {

std::string EnvOr(const char* name, const char* def) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so def is returned.
    return v && *v ? v : def;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsNetProgram(std::string_view path) {
    size_t sep = path.find_last_of("\\/");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    return name.size() == 7 && ::strncasecmp(name.data(), "net.exe", 7) == 0;
}

std::string Slashes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace

std::string WindowsRoot() { return EnvOr(kWindowsRootVariable, "/"); }

std::string NetProgramPath() {
    std::string net = EnvOr(kNetProgramVariable, "");
    return net.empty() ? ProgramFolder() + "net" : net;
}

std::string MapWindowsPath(std::string_view path) {
    if (IsNetProgram(path)) return NetProgramPath();
    if (path.size() < 2 || path[1] != ':' || !IsDriveLetter(path[0])) return Slashes(path);

    std::string out = WindowsRoot();
    if (out.back() != '/') out += '/';
    // OR with 0x20 lower-cases an ASCII letter and leaves a lower-case one as it is: 'C' (0x43)
    // becomes 'c' (0x63).
    out += char(path[0] | 0x20);
    std::string rest = Slashes(path.substr(2));
    // "C:" alone leaves rest empty and gives root + "c"; "C:x" has a slash added and gives "/c/x"
    // under the default root.
    if (!rest.empty() && rest.front() != '/') out += '/';
    return out + rest;
}

}  // namespace settings
