#pragma once
// The text of an INI file as the Windows profile functions see it, kept byte for byte:
// lookups parse it in place and an edit touches only the line of the key it writes.
//
// Sections "[Name]" and keys "Name=Value" compare without regard to ASCII case; the first
// section and the first key of a name win. Lines starting with ';' are comments. A value is
// read without its surrounding blanks and without one pair of surrounding quotes (' or ").
// A UTF-8 byte-order mark at the start is skipped and kept.

#include <optional>
#include <string>
#include <string_view>

namespace settings {

// The value of key in section, or nothing when the section or the key is missing.
std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key);

// text with key of section set to value: an existing key line gets the new value after its
// '=', a missing key is added after the section's last non-blank line, a missing section is
// added at the end. New lines take the file's first line ending (CR LF in a file without one).
// Every other byte stays. Names and value must have passed CheckIniEntry.
std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// Throws std::invalid_argument for an entry that would not read back as written into one
// line: an empty name, a line break or NUL anywhere, '=' in the key, ']' in the section.
void CheckIniEntry(std::string_view section, std::string_view key, std::string_view value);

// An integer as the profile readers take it: optional sign, then decimal digits, or
// hexadecimal digits after "0x", "0X" or "$" (up to 32 bits, taken as two's complement).
// Nothing for anything else, an empty text or a decimal outside the 32-bit range.
std::optional<int> ParseIniInteger(std::string_view text);

}  // namespace settings
