/*
 * Keeps the on-disk registry of installed services, with one small text file per service in a
 * single folder, and provides the name, display-name and command-line rules that files and callers
 * share. Registry::Add validates a registration, checks it against every existing one through List
 * and Find, and writes it with Format. It writes to a hidden temporary file and then hard-links it
 * into place. Find reads a file back through ReadSmallFile and Parse. Its file name comes from
 * FileFor, the lower-cased name, so lookups ignore letter case.
 */
#include "platform/service/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/service/SystemError.h"

namespace svc {

namespace {

// Used by RegistryDir when the environment variable is unset or empty.
constexpr const char* kDefaultDir = "/var/lib/stocklink/services";
constexpr const char* kSuffix = ".service";
// Cap on a registration file; ReadSmallFile rejects anything longer as invalid data.
constexpr size_t kMaxRegistrationBytes = 64 * 1024;

// Creates each missing component of an absolute path. Only the last component gets `mode`;
// intermediate ones get 0755. Components that already exist keep their rights. For "/var/lib/x" it
// tries "/var", "/var/lib", then "/var/lib/x".
void MakeDirs(const std::string& path, mode_t mode) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts at pos + 1 so the leading '/' is not taken as a component boundary,
        // and `partial` is never empty for a non-empty path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), pos == std::string::npos ? mode : 0755) != 0 && errno != EEXIST)
            ThrowErrno(errno);
    }
    // EEXIST is also returned when a plain file sits at the path, so the final stat confirms a
    // directory really exists.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno(errno);
    if (!S_ISDIR(st.st_mode)) ThrowErrno(ENOTDIR);
}

// Reports a missing file through `missing` instead of throwing, so Find can tell "not registered"
// from a read error.
std::string ReadSmallFile(const std::string& path, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        ThrowErrno(errno);
    }
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ThrowErrno(e);
        }
        if (n == 0) break;
        data.append(buf, size_t(n));
        // The check runs after each append, so at most one extra 4096-byte chunk is read before an
        // oversized file is rejected.
        if (data.size() > kMaxRegistrationBytes) {
            ::close(fd);
            throw SystemError(Err::InvalidData);
        }
    }
    ::close(fd);
    return data;
}

// Loops over partial writes. On failure it returns false and leaves errno set for the caller,
// which Add relies on.
bool WriteAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

}  // namespace

std::string RegistryDir() {
    const char* env = std::getenv("STOCKLINK_SERVICE_DIR");
    // An empty variable counts as unset. A relative value is made absolute against the current
    // folder; if getcwd fails, it stays relative.
    std::string dir = (env && *env) ? env : kDefaultDir;
    if (dir[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string EventLogPath() { return RegistryDir() + "/eventlog.txt"; }
std::string RunDir() { return RegistryDir() + "/run"; }

void EnsureRegistryDir() { MakeDirs(RegistryDir(), 0755); }

void EnsureRunDir() {
    std::string run = RunDir();
    MakeDirs(run, 0700);
    // An existing folder may have been made with looser rights: the sockets rely on it.
    struct stat st{};
    if (::stat(run.c_str(), &st) != 0) ThrowErrno(errno);
    if ((st.st_mode & 077) != 0 && ::chmod(run.c_str(), 0700) != 0) ThrowErrno(errno);
}

// The name becomes a file name, so '/' and '\' are refused. A leading '.' is refused because List
// skips dot-files, including Add's temporary files.
bool IsValidServiceName(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    if (name.front() == '.' || name.front() == ' ' || name.back() == ' ') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e || c == '/' || c == '\\') return false;
    return true;
}

bool IsValidDisplayName(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// A '"' cannot be escaped in SplitCommandLine's syntax, so it is refused along with control
// characters, which include tab. Example: "/opt/my app/svc" gives "\"/opt/my app/svc\"".
std::string QuoteCommandLine(std::string_view path) {
    bool blank = false;
    for (unsigned char c : path) {
        if (c == '"' || c < 0x20 || c == 0x7f) throw SystemError(Err::InvalidName);
        if (c == ' ') blank = true;
    }
    if (path.empty()) throw SystemError(Err::InvalidName);
    return blank ? "\"" + std::string(path) + "\"" : std::string(path);
}

// A quote toggles quoting anywhere inside an argument and is dropped. `a"b c"d x` gives ["ab cd",
// "x"], and `""` gives one empty argument. An unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                arg += c;
            }
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// Only A-Z change; other bytes, including non-ASCII, pass through unchanged regardless of locale.
std::string ToLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

Registry::Registry(std::string dir) : dir_(std::move(dir)) {}

// The name is not validated here; Find, Add and Remove check it first so it cannot leave dir_.
std::string Registry::FileFor(std::string_view name) const {
    return dir_ + "/" + ToLowerAscii(name) + kSuffix;
}

// Values are written verbatim. Add refuses control characters in all three strings, so a value can
// never contain a newline and add extra keys.
std::string Registry::Format(const ServiceRegistration& reg) {
    std::string s = "# StockLink service registration\n";
    s += "Name=" + reg.Name + "\n";
    s += "DisplayName=" + reg.DisplayName + "\n";
    s += "CommandLine=" + reg.CommandLine + "\n";
    s += std::string("StartType=") + StartTypeName(reg.StartType) + "\n";
    return s;
}

// Keys ignore case, a later duplicate key overrides an earlier one, and unknown keys are skipped.
// A value is everything after the first '=', so it may itself contain '='. A non-comment line
// without '=' rejects the whole text.
std::optional<ServiceRegistration> Registry::Parse(std::string_view text) {
    ServiceRegistration reg;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string key = ToLowerAscii(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);
        if (key == "name") {
            reg.Name = value;
        } else if (key == "displayname") {
            reg.DisplayName = value;
        } else if (key == "commandline") {
            reg.CommandLine = value;
        } else if (key == "starttype") {
            std::string v = ToLowerAscii(value);
            if (v == "auto") reg.StartType = TStartType::stAuto;
            else if (v == "manual") reg.StartType = TStartType::stManual;
            else if (v == "disabled") reg.StartType = TStartType::stDisabled;
            else return std::nullopt;
        }
    }
    // A missing StartType keeps the default stAuto; a missing DisplayName becomes the Name.
    if (!IsValidServiceName(reg.Name) || reg.CommandLine.empty()) return std::nullopt;
    if (reg.DisplayName.empty()) reg.DisplayName = reg.Name;
    return reg;
}

std::optional<ServiceRegistration> Registry::Find(std::string_view name) const {
    if (!IsValidServiceName(name)) return std::nullopt;
    bool missing = false;
    std::string text = ReadSmallFile(FileFor(name), missing);
    if (missing) return std::nullopt;
    auto reg = Parse(text);
    // The stored Name must match the requested name, so a file copied or renamed under another
    // service's file name is rejected.
    if (!reg || !EqualsNoCase(reg->Name, name)) throw SystemError(Err::InvalidData);
    return reg;
}

std::vector<ServiceRegistration> Registry::List() const {
    std::vector<ServiceRegistration> out;
    // A missing or unreadable folder yields an empty list rather than an error.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
    if (!d) return out;
    while (dirent* e = ::readdir(d.get())) {
        std::string file = e->d_name;
        // Skips ".", "..", hidden temporary files and names that are nothing but the suffix.
        if (file.size() <= std::string_view(kSuffix).size() || file[0] == '.') continue;
        if (file.compare(file.size() - std::string_view(kSuffix).size(), std::string::npos, kSuffix) != 0)
            continue;
        // A broken registration is swallowed here so it does not hide the others.
        try {
            if (auto reg = Find(file.substr(0, file.size() - std::string_view(kSuffix).size())))
                out.push_back(*reg);
        } catch (const SystemError&) {
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return ToLowerAscii(a.Name) < ToLowerAscii(b.Name);
    });
    return out;
}

// Returns only once the file is linked in; any failure throws and removes the temporary file.
void Registry::Add(const ServiceRegistration& reg) {
    if (!IsValidServiceName(reg.Name) || !IsValidDisplayName(reg.DisplayName) || reg.CommandLine.empty())
        throw SystemError(Err::InvalidName);
    for (char c : reg.CommandLine)
        if (static_cast<unsigned char>(c) < 0x20) throw SystemError(Err::InvalidName);
    MakeDirs(dir_, 0755);

    std::string target = FileFor(reg.Name);
    // This early check gives a clear ServiceExists. The link below still catches a file created
    // after this check.
    if (::access(target.c_str(), F_OK) == 0) throw SystemError(Err::ServiceExists);
    // Name against Name is already covered by the file check; this also stops a display name from
    // clashing with another service's name or display name, in either direction.
    for (const auto& other : List())
        if (EqualsNoCase(other.DisplayName, reg.DisplayName) || EqualsNoCase(other.DisplayName, reg.Name) ||
            EqualsNoCase(other.Name, reg.DisplayName))
            throw SystemError(Err::DuplicateServiceName);

    // Written aside and linked into place, so that a reader never sees half a file and
    // two installers cannot both win.
    std::string tmp = dir_ + "/." + ToLowerAscii(reg.Name) + ".XXXXXX";
    // The temporary file is created in the same folder so that link() stays on one file system.
    // mkostemp creates it as 0600, hence the fchmod.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno(errno);
    // fsync comes before link so the linked file never exposes unwritten content.
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, Format(reg)) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        ThrowErrno(err);
    }
    // link() fails with EEXIST instead of replacing an existing file, so of two concurrent Adds
    // only one succeeds.
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        if (err == EEXIST) throw SystemError(Err::ServiceExists);
        ThrowErrno(err);
    }
    ::unlink(tmp.c_str());
}

// An invalid name is reported as "does not exist", since no file could carry it.
void Registry::Remove(std::string_view name) {
    if (!IsValidServiceName(name)) throw SystemError(Err::ServiceDoesNotExist);
    if (::unlink(FileFor(name).c_str()) != 0) {
        if (errno == ENOENT) throw SystemError(Err::ServiceDoesNotExist);
        ThrowErrno(errno);
    }
}

}  // namespace svc
