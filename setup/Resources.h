#pragma once
// Data linked into the program under a resource name, found again at run time.
//
// The build turns each resource file into an object that registers itself here when the
// program starts; names and types compare without regard to case, as Windows resources do.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace setup {

inline constexpr std::string_view RT_RCDATA = "RCDATA";

class ResourceRegistration {
public:
    ResourceRegistration(const char* name, std::string_view type, const unsigned char* begin,
                         const unsigned char* end);
};

// The bytes of a resource, or nothing when the program carries none of that name and type.
std::optional<std::span<const unsigned char>> FindResource(std::string_view name,
                                                           std::string_view type);

// Like FindResource, but a missing resource raises "Resource NAME not found".
std::span<const unsigned char> LoadResource(std::string_view name, std::string_view type);

}  // namespace setup
