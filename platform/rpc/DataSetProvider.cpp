/*
 * Serves a query to clients and writes their changes back to the one table its statement selects
 * from. GetRecords opens the query, pages through it and closes it. ApplyUpdates connects, starts
 * the transaction when none runs, reads the table and its column map once (ReadTable), maps the
 * delta's fields to columns (Targets) and hands all of it to Apply. Apply builds one statement per
 * change and runs each through a cache of prepared statements (Run). The column map and the
 * statement cache last as long as the provider.
 */
#include "platform/rpc/DataSetProvider.h"

#include "platform/rpc/Error.h"
#include "platform/rpc/SameText.h"
#include "platform/rpc/SelectShape.h"

namespace rpc {

namespace {

// When the statement cache already holds this many texts, Run empties it completely before adding
// the next one.
constexpr std::size_t MaxCachedStatements = 32;

// A changed row that changed more than one record: the whole apply is undone at once.
struct TooMany {};

}  // namespace

DataSetProvider::DataSetProvider(db::Query& dataSet, db::Transaction& transaction)
    : dataSet_(dataSet), transaction_(transaction) {}

DataSetProvider::~DataSetProvider() = default;

// Opens the transaction's connection only when it is not yet connected, so it can be called before
// every open and every apply.
void DataSetProvider::Connect() {
    db::Connection& c = transaction_.GetConnection();
    if (!c.Connected()) c.Open();
}

std::vector<ParamValue> DataSetProvider::GetParams() {
    std::vector<ParamValue> out;
    for (auto& p : dataSet_.Params()) out.push_back({p.Name(), p.Value()});
    return out;
}

DataPacket DataSetProvider::GetRecords(const GetRecordsRequest& request) {
    // SQL text from a client is refused before the query is touched, so only the query's own
    // statement is ever run here.
    if (!request.CommandText.empty()) throw Error(CommandTextRefused);
    try {
        if (request.Reset) dataSet_.Close();
        // New parameters close the query and clear every parameter first, so a parameter the
        // client leaves out becomes NULL instead of keeping its last value.
        if (request.Params) {
            dataSet_.Close();
            for (auto& p : dataSet_.Params()) p.Clear();
            for (const auto& p : *request.Params) dataSet_.ParamByName(p.Name).SetValue(p.Value);
        }
        if (!dataSet_.Active()) {
            Connect();
            dataSet_.Open();
        }
        DataPacket packet;
        packet.Fields.reserve(dataSet_.FieldCount());
        for (std::size_t i = 0; i < dataSet_.FieldCount(); ++i) {
            const db::Field& f = dataSet_.Fields(i);
            packet.Fields.push_back(FieldDef{f.Name(), f.Type(), f.Size(), f.Precision(), f.Scale()});
        }
        // A Count of zero or less means every remaining row: count becomes SIZE_MAX, so the packet
        // is always the last one.
        const std::size_t count = request.Count > 0 ? static_cast<std::size_t>(request.Count) : SIZE_MAX;
        while (packet.Rows.size() < count && !dataSet_.Eof()) {
            Row row;
            row.reserve(packet.Fields.size());
            for (std::size_t i = 0; i < packet.Fields.size(); ++i) row.push_back(dataSet_.Fields(i).Value());
            packet.Rows.push_back(std::move(row));
            dataSet_.Next();
        }
        // A short packet ends the fetch. For example, Count 50 with exactly 50 rows left fills the
        // packet, so Eof is false and the query stays open; the next call returns no rows with Eof
        // true and closes it.
        packet.Eof = packet.Rows.size() < count;
        if (packet.Eof) dataSet_.Close();
        return packet;
    } catch (...) {
        try {
            dataSet_.Close();
        } catch (...) {
        }
        throw;
    }
}

void DataSetProvider::ReadTable() {
    // Runs once: after the first success, every later apply reuses the column map.
    if (tableColumns_) return;
    auto shape = ParseSelectShape(dataSet_.SQL());
    if (!shape) throw Error("Unable to find the table to update in the provider's statement");
    table_ = shape->Table;
    // The statement's own description names the table column behind each of its columns.
    dataSet_.Prepare();
    std::vector<std::optional<Column>> columns;
    bool any = false;
    for (std::size_t i = 0; i < dataSet_.FieldCount(); ++i) {
        const db::FieldOrigin& o = dataSet_.Fields(i).Origin();
        // A query column maps to the table only when its origin names a column of that same
        // relation. Computed columns and columns of other relations map to nullopt and are never
        // written.
        if (!o.column.empty() && SameText(o.relation, table_)) {
            columns.push_back(Column{o.column, o.blob});
            any = true;
        } else {
            columns.push_back(std::nullopt);
        }
    }
    if (!any) throw Error("Table " + table_ + " not found");
    tableColumns_ = std::move(columns);
}

std::vector<std::optional<DataSetProvider::Column>> DataSetProvider::Targets(const std::vector<FieldDef>& fields) {
    const auto& columns = *tableColumns_;
    // The fields the query returned map by position; others (a client's own) by name.
    if (fields.size() == columns.size()) return columns;
    std::vector<std::optional<Column>> out;
    for (const auto& field : fields) {
        std::optional<Column> target;
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (SameText(dataSet_.Fields(i).Name(), field.Name)) target = columns[i];
        out.push_back(target);
    }
    return out;
}

std::string DataSetProvider::Quote(const std::string& name) const {
    // With quoting on, an embedded double quote is doubled: a"b becomes "a""b".
    if (!Options.poUseQuoteChar) return name;
    std::string out = "\"";
    for (char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

int64_t DataSetProvider::Run(const std::string& sql, const std::vector<db::Value>& values) {
    // Statements are cached by their exact text. Values bind by position, so values[i] goes to the
    // statement's i-th parameter.
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        if (statements_.size() >= MaxCachedStatements) statements_.clear();
        auto q = std::make_unique<db::Query>(transaction_.GetConnection(), &transaction_);
        q->SetSQL(sql);
        it = statements_.emplace(sql, std::move(q)).first;
    }
    db::Query& q = *it->second;
    auto& params = q.Params();
    for (std::size_t i = 0; i < values.size(); ++i) params[i].SetValue(values[i]);
    q.ExecSQL();
    return q.RowsAffected();
}

ApplyResult DataSetProvider::ApplyUpdates(const Delta& delta, int maxErrors) {
    // An empty delta returns a default result without connecting or starting a transaction.
    if (delta.Changes.empty()) return ApplyResult{};
    Connect();
    // started records whether this call owns the transaction; only then does the provider commit
    // it, or roll it back on an exception.
    const bool started = !transaction_.Active();
    if (started) transaction_.StartTransaction();
    try {
        ReadTable();  // in the apply's transaction: no transaction of its own to start and end
        return Apply(delta, maxErrors, Targets(delta.Fields), started);
    } catch (...) {
        if (started && transaction_.Active()) {
            try {
                transaction_.Rollback();
            } catch (...) {
            }
        }
        throw;
    }
}

ApplyResult DataSetProvider::Apply(const Delta& delta, int maxErrors, const std::vector<std::optional<Column>>& targets,
                                   bool started) {
    ApplyResult result;
    const std::string table = Quote(table_);
    bool rolledBack = false;
    // A maxErrors of -1 means no limit. Otherwise the loop stops once the errors exceed the limit;
    // for example, maxErrors 0 stops after the first failed change.
    auto overLimit = [&] { return maxErrors != -1 && result.ErrorCount > maxErrors; };

    for (std::size_t index = 0; index < delta.Changes.size() && !overLimit(); ++index) {
        const Change& c = delta.Changes[index];
        ++result.Processed;
        std::string sql;
        std::vector<db::Value> values;
        // Parameters are numbered in the order they appear, so the statement text alone
        // decides their positions and a cached statement takes the same values.
        auto where = [&] {
            // Every non-blob table column is compared with its old value. A NULL becomes IS NULL
            // and takes no parameter, and numbering continues from the SET list, e.g. UPDATE T SET
            // A = :P0 WHERE ID = :P1 AND B IS NULL.
            std::string w;
            for (std::size_t i = 0; i < targets.size(); ++i) {
                if (!targets[i] || targets[i]->blob) continue;
                w += w.empty() ? " WHERE " : " AND ";
                if (db::IsNull(c.OldValues[i])) {
                    w += Quote(targets[i]->name) + " IS NULL";
                } else {
                    w += Quote(targets[i]->name) + " = :P" + std::to_string(values.size());
                    values.push_back(c.OldValues[i]);
                }
            }
            return w;
        };
        if (c.Kind == UpdateKind::Insert) {
            std::string names, marks;
            for (std::size_t i = 0; i < targets.size(); ++i) {
                // Only the columns the client gave a value are named, so the rest take the table's
                // defaults; with none at all, DEFAULT VALUES is used.
                if (!targets[i] || !c.Changed[i]) continue;
                names += (names.empty() ? "" : ", ") + Quote(targets[i]->name);
                marks += (marks.empty() ? ":P" : ", :P") + std::to_string(values.size());
                values.push_back(c.NewValues[i]);
            }
            sql = names.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                : "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
        } else if (c.Kind == UpdateKind::Modify) {
            std::string sets;
            for (std::size_t i = 0; i < targets.size(); ++i) {
                if (!targets[i] || !c.Changed[i]) continue;
                sets += (sets.empty() ? "" : ", ") + Quote(targets[i]->name) + " = :P" + std::to_string(values.size());
                values.push_back(c.NewValues[i]);
            }
            if (sets.empty()) continue;  // nothing of the table changed
            sql = "UPDATE " + table + " SET " + sets;
            sql += where();
        } else {
            sql = "DELETE FROM " + table;
            sql += where();
        }
        try {
            int64_t rows = Run(sql, values);
            // An update or a delete must hit exactly one row. None means the old values no longer
            // match; more than one means the WHERE clause did not single the row out.
            if (c.Kind != UpdateKind::Insert) {
                if (rows == 0) throw Error(RecordChanged);
                if (rows > 1) throw TooMany{};
            }
        } catch (const TooMany&) {
            ++result.ErrorCount;
            result.Errors.push_back({index, TooManyRecords});
            if (transaction_.Active()) transaction_.Rollback();
            rolledBack = true;
            break;
        } catch (const std::exception& e) {
            ++result.ErrorCount;
            result.Errors.push_back({index, e.what()});
        }
    }

    if (rolledBack) {
        result.Applied = false;
    } else if (started) {
        // A transaction the provider started is rolled back when the errors passed the limit;
        // otherwise it is committed with the changes that succeeded.
        if (overLimit()) {
            transaction_.Rollback();
            result.Applied = false;
        } else {
            transaction_.Commit();
        }
    } else {
        // The caller's transaction keeps what succeeded; the caller decides its fate.
        result.Applied = true;
    }
    return result;
}

}  // namespace rpc
