#pragma once
// Names of fields, parameters, filters and settings compare without regard to letter case.

#include <cctype>
#include <string_view>

namespace rpc {

inline bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace rpc
