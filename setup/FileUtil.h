#pragma once
// File operations of the setup program with the Windows rules it was written for:
// names in a folder ignore case, and a file that a running process holds cannot be
// replaced or deleted.

#include <string>
#include <string_view>

namespace setup {

// folder (ending in '/') followed by the name of the entry there that equals name without
// regard to case; folder + name when there is none.
std::string FolderFile(const std::string& folder, std::string_view name);

// True when some process runs the file as its program or holds it open.
bool FileInUse(const std::string& path);

// Deletes the file; false when it is missing, in use or cannot be removed.
bool DeleteFile(const std::string& path);

}  // namespace setup
