#pragma once
// Text conversion between the program's UTF-8 and the connection's ISO8859_1.

#include <string>
#include <string_view>

namespace db {

// Throws db::Error naming the first character ISO8859_1 cannot hold, or bad UTF-8.
std::string Utf8ToLatin1(std::string_view utf8);
std::string Latin1ToUtf8(std::string_view latin1);
bool IsValidUtf8(std::string_view text);

}  // namespace db
