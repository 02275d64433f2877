#include "platform/settings/IniFile.h"

#include <mutex>
#include <system_error>

#include "platform/settings/AtomicFile.h"
#include "platform/settings/IniText.h"

namespace settings {
namespace {

// Writers in one process read, edit and replace one after the other, so no update is lost.
std::mutex& WriteLock() {
    static std::mutex m;
    return m;
}

std::optional<std::string> Lookup(const std::string& fileName, std::string_view section,
                                  std::string_view key) {
    std::optional<std::string> text;
    try {
        text = ReadWholeFile(ResolveFileNameCase(fileName));
    } catch (const std::system_error&) {
        return std::nullopt;  // an unreadable file reads as a missing one
    }
    if (!text) return std::nullopt;
    return FindIniValue(*text, section, key);
}

}  // namespace

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    std::optional<std::string> value = Lookup(fileName_, section, key);
    return value ? *value : std::string(def);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
    std::optional<std::string> value = Lookup(fileName_, section, key);
    if (!value) return def;
    return ParseIniInteger(*value).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    CheckIniEntry(section, key, value);
    std::lock_guard<std::mutex> lock(WriteLock());
    const std::string path = ResolveFileNameCase(fileName_);
    try {
        // A file that cannot be read is not replaced: its other lines would be lost.
        std::optional<std::string> text = ReadWholeFile(path);
        ReplaceFile(path, SetIniValue(text ? *text : std::string(), section, key, value));
    } catch (const std::system_error& e) {
        throw IniFileError("Unable to write to " + path + ": " + e.code().message());
    }
}

}  // namespace settings
