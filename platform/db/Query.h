#pragma once
// One SQL statement with :NAME parameters, run on a connection.
//
// A name may appear several times and is one Param. Nothing inside string literals,
// quoted identifiers or comments is a parameter. Parameters are known as soon as SetSQL
// is called; the statement is prepared at its first run and kept until the SQL changes or
// the connection closes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "platform/db/Field.h"
#include "platform/db/Param.h"
#include "platform/db/Transaction.h"
#include "platform/db/Types.h"

namespace db {

class Query {
public:
    // tx: the transaction to run in; nullptr means the connection's default at run time.
    explicit Query(Connection& connection, Transaction* tx = nullptr);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    void SetSQL(std::string sql);  // closes an open cursor; keeps values of names kept
    const std::string& SQL() const;
    void SetTransaction(Transaction* tx);

    Param& ParamByName(std::string_view name);  // case-insensitive; db::Error if unknown
    Param* FindParam(std::string_view name);
    std::vector<Param>& Params();

    void Prepare();  // optional; runs implicitly. Fields() describe the columns afterwards

    // Runs a statement that returns rows and positions on the first one.
    void Open();
    bool Active() const;
    bool Eof() const;
    void Next();
    void Close();

    // Runs a statement; a statement that returns rows is opened and closed again.
    void ExecSQL();
    int64_t RowsAffected() const;  // of the last ExecSQL (inserted + updated + deleted)

    size_t FieldCount() const;
    const Field& Fields(size_t index) const;
    const Field& FieldByName(std::string_view name) const;  // db::Error if unknown
    const Field* FindField(std::string_view name) const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace db
