#pragma once
// What a server class offers under a provider name: reading in packets and applying changes.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/Types.h"

namespace rpc {

// A column as the channel carries it.
struct FieldDef {
    std::string Name;
    db::FieldType Type = db::FieldType::Unknown;
    int Size = 0;       // characters for text
    int Precision = 0;
    int Scale = 0;      // decimals of a Decimal
};

using Row = std::vector<db::Value>;

// A parameter's type follows its value (an int32_t is an integer parameter, and so on).
struct ParamValue {
    std::string Name;
    db::Value Value;
};

struct GetRecordsRequest {
    int Count = -1;             // rows wanted; the server bounds it
    bool MetaData = false;      // field descriptions wanted (the first call of a fetch)
    bool Reset = false;         // start the fetch again (the first call of a fetch)
    std::optional<std::vector<ParamValue>> Params;  // present: replace the query's parameters
    std::string CommandText;    // SQL text from the client: always refused
};

struct DataPacket {
    std::vector<FieldDef> Fields;  // always filled; sent to the client when MetaData was asked for
    std::vector<Row> Rows;
    bool Eof = false;              // the fetch is complete; no further packet follows
};

enum class UpdateKind { Modify, Insert, Delete };

struct Change {
    UpdateKind Kind = UpdateKind::Insert;
    Row OldValues;              // Modify, Delete: the row as it was read
    Row NewValues;              // Insert, Modify
    std::vector<bool> Changed;  // Insert: the client gave a value; Modify: the value changed
};

struct Delta {
    std::vector<FieldDef> Fields;
    std::vector<Change> Changes;
};

struct RowError {
    std::size_t Index = 0;  // into Delta::Changes
    std::string Message;
};

struct ApplyResult {
    int ErrorCount = 0;
    // The rows attempted, from the first: an apply stops when its errors exceed the limit.
    std::size_t Processed = 0;
    // The attempted rows that did not fail are stored (committed, or in the caller's
    // transaction). False when the apply was rolled back: then no row of it counts as applied.
    bool Applied = true;
    std::vector<RowError> Errors;
};

class Provider {
public:
    virtual ~Provider() = default;
    virtual DataPacket GetRecords(const GetRecordsRequest& request) = 0;
    // maxErrors: the failed rows tolerated; -1 means no limit.
    virtual ApplyResult ApplyUpdates(const Delta& delta, int maxErrors) = 0;
    // The parameters the provider's statement takes, with their current values.
    virtual std::vector<ParamValue> GetParams() { return {}; }
};

}  // namespace rpc
