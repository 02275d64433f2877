#pragma once
// Small query helpers for the schema tests.

#include <optional>
#include <string>
#include <vector>

#include "platform/db/Query.h"

namespace schematest {

// Every row of a query, each column as text (NULL as std::nullopt).
using Row = std::vector<std::optional<std::string>>;

inline std::vector<Row> Rows(db::Connection& c, const std::string& sql) {
    db::Query q(c);
    q.SetSQL(sql);
    q.Open();
    std::vector<Row> rows;
    for (; !q.Eof(); q.Next()) {
        Row row;
        for (size_t i = 0; i < q.FieldCount(); ++i)
            row.push_back(q.Fields(i).IsNull() ? std::nullopt
                                               : std::optional<std::string>(q.Fields(i).AsString()));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The single value of a one-row, one-column query ("" for NULL).
inline std::string Scalar(db::Connection& c, const std::string& sql) {
    auto rows = Rows(c, sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("not a scalar: " + sql);
    return rows[0][0].value_or("");
}

inline Row R(std::initializer_list<std::optional<std::string>> cells) { return Row(cells); }

}  // namespace schematest
