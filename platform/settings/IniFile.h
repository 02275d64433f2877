#pragma once
// An INI file read and written with the semantics of the Windows profile functions.
//
// Every read opens the file anew and a missing or unreadable file, section or key gives the
// caller's default. Section and key names ignore ASCII case, and so does the file's own name
// within its folder: "Tolvena.ini" finds an existing "tolvena.ini". Writing a key keeps every
// other byte of the file (comments, blank lines, line endings) and replaces the file
// atomically, so a crash leaves either the old or the new file. Values are bytes, UTF-8 in
// practice; a UTF-8 byte-order mark is skipped and kept.
//
//   settings::IniFile ini(settings::ProgramFolder() + "tolvena.ini");
//   bool delay = ini.ReadInteger("Tolvena", "DelayInicialize", 0) != 0;
//   bool monitor = ini.ReadBool("Tolvena", "MonitorarComando", false);

#include <stdexcept>
#include <string>
#include <string_view>

namespace settings {

// A write that failed: the file is as it was before.
class IniFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniFile {
public:
    explicit IniFile(std::string fileName);

    const std::string& FileName() const { return fileName_; }

    // The value without surrounding blanks and one pair of surrounding quotes; def when the
    // file, the section or the key is missing. A key with an empty value gives "".
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;

    // Decimal, or hexadecimal after "0x", "0X" or "$"; def for a missing key, an empty value
    // or anything that is not such an integer.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;

    // A switch stored as an integer: non-zero is on; def when the value is not an integer.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Sets the key, creating the file, the section or the key when missing. Throws
    // std::invalid_argument for names or a value that would break the line, IniFileError when
    // the file cannot be read back or written.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

private:
    std::string fileName_;
};

}  // namespace settings
