#include "store/ServerEntry.h"

#include <cctype>
#include <string>
#include <vector>

namespace store {

namespace {

bool AllDigits(std::string_view s) {
    // One to five digits: "65535" and "99999" both pass, and "" or "123456" do not.
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsKey(const std::string& entry, std::string_view key) {
    // The key must be followed directly by '=' and is compared without regard to case, so
    // "port=3050" matches "Port" and "Portx=1" does not.
    if (entry.size() < key.size() + 1 || entry[key.size()] != '=') return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(entry[i])) != std::tolower(static_cast<unsigned char>(key[i])))
            return false;
    return true;
}

}  // namespace

void SetServerEntry(db::ConnectionParams& params, std::string_view servidor) {
    std::string_view host = servidor;
    std::string_view port;
    if (auto slash = servidor.rfind('/'); slash != std::string_view::npos && AllDigits(servidor.substr(slash + 1))) {
        host = servidor.substr(0, slash);
        port = servidor.substr(slash + 1);
    }

    std::vector<std::string> rebuilt;
    bool placed = false;
    for (const std::string& entry : params.List()) {
        // Without a port in servidor, no Port entry remains at all.
        if (IsKey(entry, "Port")) continue;
        if (IsKey(entry, "Server")) {
            if (placed) continue;
            rebuilt.push_back("Server=" + std::string(host));
            if (!port.empty()) rebuilt.push_back("Port=" + std::string(port));
            placed = true;
            continue;
        }
        rebuilt.push_back(entry);
    }
    if (!placed) {
        rebuilt.push_back("Server=" + std::string(host));
        if (!port.empty()) rebuilt.push_back("Port=" + std::string(port));
    }
    params.Clear();
    for (auto& entry : rebuilt) params.Add(std::move(entry));
}

}  // namespace store
