#pragma once
// Whole-file reads and crash-safe replacement.

#include <optional>
#include <string>

namespace settings {

// The file's bytes; nothing when it does not exist. Throws std::system_error on other errors.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes content to a new file in path's folder, flushes it to disk and renames it over path,
// so path holds either its old or its new content at any moment. An existing file's mode and
// (where permitted) owner carry over. Throws std::system_error; path is then untouched.
void ReplaceFile(const std::string& path, const std::string& content);

// path itself when it exists; else the entry of its folder whose name equals path's last
// component without regard to ASCII case (the first in name order); else path.
std::string ResolveFileNameCase(const std::string& path);

}  // namespace settings
