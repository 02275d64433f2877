#pragma once
// The table a provider's SELECT statement reads, which its changes are written back to.
// (Which table column each result column comes from, the prepared statement tells.)

#include <optional>
#include <string>

namespace rpc {

struct SelectShape {
    std::string Table;  // as the catalog stores it: bare names upper-cased, quoted ones kept
};

// nullopt when the text has no SELECT ... FROM <table> at its top level.
std::optional<SelectShape> ParseSelectShape(const std::string& sql);

}  // namespace rpc
