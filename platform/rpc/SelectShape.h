#pragma once
// What a provider needs to know of its SELECT statement to write changes back: the table
// it reads and, for each column of the result, the table column it comes from (none for
// an expression such as CURRENT_TIMESTAMP AS DATAHORA).

#include <optional>
#include <string>
#include <vector>

namespace rpc {

struct SelectShape {
    std::string Table;  // as the catalog stores it: bare names upper-cased, quoted ones kept
    // One entry per item of the select list: the source column, or nullopt for an
    // expression. Empty when the list could not be read item by item (SELECT * among them).
    std::vector<std::optional<std::string>> Items;
};

// nullopt when the text has no SELECT ... FROM <table> at its top level.
std::optional<SelectShape> ParseSelectShape(const std::string& sql);

}  // namespace rpc
