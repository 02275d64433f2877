#pragma once
// Ordered "Key=Value" list, as connection definitions are written in the settings.
//
// Keys read by Connection: User_Name, Password, Protocol (TCPIP or Local), Server,
// Port (default 3050), CharacterSet, Database, PageSize (only when creating), DriverID.
// Keys compare case-insensitively; a later Add of the same key replaces nothing, the
// first occurrence wins on lookup (SetValue edits it in place).

#include <string>
#include <string_view>
#include <vector>

namespace db {

class ConnectionParams {
public:
    void Clear();
    // "Key=Value"; a string without '=' is stored as a key with an empty value.
    void Add(std::string keyValue);
    // Value of the first entry named key, "" when absent.
    std::string Value(std::string_view key) const;
    bool Has(std::string_view key) const;
    // Replaces the first entry named key, or appends one.
    void SetValue(std::string_view key, std::string_view value);
    void Remove(std::string_view key);
    const std::vector<std::string>& List() const { return list_; }

private:
    std::vector<std::string> list_;
};

}  // namespace db
