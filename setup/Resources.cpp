/*
 * Keeps a process-wide list of named, typed byte ranges that ResourceRegistration objects add
 * during static initialization. FindResource scans it in registration order and returns the first
 * entry whose name and type both match without regard to case.
 */
#include "setup/Resources.h"

#include <stdexcept>
#include <strings.h>
#include <vector>

namespace setup {
namespace {

struct Entry {
    std::string name;
    std::string type;
    std::span<const unsigned char> data;
};

// Function-local, so registrations from other objects' static initializers find it built.
std::vector<Entry>& Registry() {
    static std::vector<Entry> entries;
    return entries;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ResourceRegistration::ResourceRegistration(const char* name, std::string_view type,
                                           const unsigned char* begin, const unsigned char* end) {
    // The span points at the caller's bytes without copying them, so those bytes must stay valid
    // for every later lookup.
    Registry().push_back(Entry{name, std::string(type),
                               std::span<const unsigned char>(begin, static_cast<size_t>(end - begin))});
}

std::optional<std::span<const unsigned char>> FindResource(std::string_view name,
                                                           std::string_view type) {
    // With duplicate registrations, the earliest one wins.
    for (const Entry& e : Registry())
        if (EqualNoCase(e.name, name) && EqualNoCase(e.type, type)) return e.data;
    return std::nullopt;
}

std::span<const unsigned char> LoadResource(std::string_view name, std::string_view type) {
    if (auto data = FindResource(name, type)) return *data;
    throw std::runtime_error("Resource " + std::string(name) + " not found");
}

}  // namespace setup
