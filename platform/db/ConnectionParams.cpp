/*
 * Keeps connection settings as an ordered list of "Key=Value" strings. Keys are the text before
 * the first '=' and are matched case-insensitively. Value, Has and SetValue act on the first
 * matching entry; Remove drops every match.
 */
#include "platform/db/ConnectionParams.h"

#include <strings.h>

namespace db {
namespace {

// An entry with no '=' is all key, so "Pooled" matches key "Pooled" and Value returns "" for it.
std::string_view KeyOf(std::string_view entry) {
    auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Checking sizes first keeps strncasecmp inside both views, which need not be NUL-terminated.
bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void ConnectionParams::Clear() { list_.clear(); }

void ConnectionParams::Add(std::string keyValue) { list_.push_back(std::move(keyValue)); }

std::string ConnectionParams::Value(std::string_view key) const {
    for (const auto& e : list_) {
        if (SameKey(KeyOf(e), key)) {
            auto eq = e.find('=');
            return eq == std::string::npos ? std::string() : e.substr(eq + 1);
        }
    }
    return {};
}

bool ConnectionParams::Has(std::string_view key) const {
    for (const auto& e : list_)
        if (SameKey(KeyOf(e), key)) return true;
    return false;
}

// The entry is built before the search so that both the replace path and the append path move the
// same string.
void ConnectionParams::SetValue(std::string_view key, std::string_view value) {
    std::string entry;
    entry.reserve(key.size() + 1 + value.size());
    entry.append(key).append("=").append(value);
    for (auto& e : list_) {
        if (SameKey(KeyOf(e), key)) {
            e = std::move(entry);
            return;
        }
    }
    list_.push_back(std::move(entry));
}

void ConnectionParams::Remove(std::string_view key) {
    std::erase_if(list_, [&](const std::string& e) { return SameKey(KeyOf(e), key); });
}

}  // namespace db
