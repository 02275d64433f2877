/*
 * Thin forwarders from the setup namespace to the settings layer; each INI call builds its own
 * IniFile for just that one read or write.
 */
#include "setup/SetupPlatform.h"

#include "platform/settings/IniFile.h"
#include "platform/settings/ProgramFolder.h"
#include "platform/settings/WindowsPath.h"

namespace setup {

std::string ProgramFolder() { return settings::ProgramFolder(); }

std::string MapWindowsPath(const std::string& path) { return settings::MapWindowsPath(path); }

std::string IniReadString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& def) {
    return settings::IniFile(file).ReadString(section, key, def);
}

void IniWriteString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    settings::IniFile(file).WriteString(section, key, value);
}

}  // namespace setup
