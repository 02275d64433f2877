#pragma once
// A provider over a query: reads it in packets and writes changes back to the table it reads.
//
//   TBFiliais.SetSQL("SELECT CODIGO, CURRENT_TIMESTAMP AS DATAHORA, ... FROM FILIAIS WHERE ...");
//   rpc::DataSetProvider DPFiliais{TBFiliais, TransEscrita};  // the query's transaction
//   DPFiliais.Options.poUseQuoteChar = true;
//
// Reading: parameters from the client replace the query's (names, types, values) and close
// it; a closed query is opened (the connection connects first); a packet holds up to the
// rows asked for from the query's position; a short packet ends the fetch and closes the
// query, a full one leaves it open for the next call. SQL text from a client is refused.
//
// Applying: each change becomes one statement on the query's table, run in the query's
// transaction: an insert names the columns given a value; a modification sets the columns
// changed and, like a deletion, finds the row by the old values of every table column the
// query returned (a NULL as IS NULL). When that transaction is not running the provider
// starts it and commits it, or rolls it back when the errors exceed the limit.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "platform/rpc/Provider.h"

namespace rpc {

inline constexpr const char* CommandTextRefused = "CommandText changes are not allowed";
inline constexpr const char* RecordChanged = "Record not found or changed by another user";
inline constexpr const char* TooManyRecords = "Update affected more than 1 record.";

struct ProviderOptions {
    bool poUseQuoteChar = false;  // table and column names in double quotes
};

class DataSetProvider : public Provider {
public:
    // `transaction`: the one the query runs in (its own, or the connection's default).
    DataSetProvider(db::Query& dataSet, db::Transaction& transaction);
    ~DataSetProvider() override;

    ProviderOptions Options;

    DataPacket GetRecords(const GetRecordsRequest& request) override;
    ApplyResult ApplyUpdates(const Delta& delta, int maxErrors) override;
    std::vector<ParamValue> GetParams() override;

private:
    struct Column {
        std::string name;
        bool blob = false;
    };
    void Connect();
    void ReadTable();
    // The table column each delta field writes to, or nullopt.
    std::vector<std::optional<Column>> Targets(const std::vector<FieldDef>& fields);
    ApplyResult Apply(const Delta& delta, int maxErrors, const std::vector<std::optional<Column>>& targets,
                      bool started);
    std::string Quote(const std::string& name) const;
    int64_t Run(const std::string& sql, const std::vector<db::Value>& values);

    db::Query& dataSet_;
    db::Transaction& transaction_;
    std::string table_;
    // The table column behind each of the query's columns, read at the first apply.
    std::optional<std::vector<std::optional<Column>>> tableColumns_;
    std::map<std::string, std::unique_ptr<db::Query>> statements_;
};

}  // namespace rpc
