#pragma once
// The zip archive that the setup program carries, unpacked into a folder.

#include <span>
#include <string>
#include <vector>

namespace setup {

// Resource that holds the archive; resource names ignore case.
inline constexpr const char* ARCHIVE_RESOURCE = "qCjkrytlXauxkb";

// Writes every entry of the zip archive held in data into folder (ending in '/'), in the
// archive's order, each replacing a file of that name (names compared without regard to
// case). Programs (".exe") get their run bit; "CENTRAL.FDB" goes to the local Firebird
// server's account, readable and writable by it alone. Throws std::runtime_error at the
// first entry that cannot be written; the entries before it stay written.
// Returns the names written.
std::vector<std::string> ExtractArchive(std::span<const unsigned char> data, const std::string& folder);

}  // namespace setup
