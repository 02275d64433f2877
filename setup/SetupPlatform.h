#pragma once
// What the setup program takes from the platform layers: its folder, the mapping of
// Windows paths to this machine, and INI files.

#include <string>

namespace setup {

// Folder of the running program file, ending in '/'.
std::string ProgramFolder();

// A Windows path ("C:\VELDO SYSTEM\BRESTOVIA\StockHubService.exe") or program name
// ("net.exe") as this machine knows it.
std::string MapWindowsPath(const std::string& path);

// Key of an INI file; def when the file, section or key is missing.
std::string IniReadString(const std::string& file, const std::string& section,
                          const std::string& key, const std::string& def);

// Writes one key, creating file, section or key as needed and keeping every other line.
void IniWriteString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value);

}  // namespace setup
