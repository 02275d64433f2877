#pragma once
// Finds the :NAME parameters of an SQL text and turns them into positional markers.

#include <string>
#include <string_view>
#include <vector>

namespace db {

struct ParsedSql {
    std::string sql;                 // the text with every :NAME replaced by '?'
    std::vector<std::string> names;  // distinct names in order of first appearance
    std::vector<size_t> positions;   // for each '?', its index into names
};

// Skips string literals, quoted identifiers and comments. DDL (CREATE, ALTER, RECREATE,
// DROP) takes no parameters; in EXECUTE BLOCK only the input list before AS does.
ParsedSql ParseSql(std::string_view sql);

}  // namespace db
