// Temporary bodies so users can build against the headers; replaced by the real ones.
#include "platform/db/Client.h"
#include "platform/db/Query.h"

namespace db {
namespace {
// Always throws db::Error. Because it is [[noreturn]], the non-void members below can end with
// this call and need no return statement.
[[noreturn]] void NotYet() { throw Error("platform/db: not implemented yet"); }
}  // namespace

// Does nothing, and LoadedVendorLib always returns an empty string.
void SetVendorLib(const std::string&) {}
std::string LoadedVendorLib() { return {}; }

// The connection keeps only its parameters. Params reads and writes them, while Open,
// CreateDatabase, DefaultTransaction, SetDefaultTransaction and ExecSQL throw.
struct Connection::Impl { ConnectionParams params; };
Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::Connection(ConnectionParams p) : impl_(std::make_unique<Impl>()) { impl_->params = std::move(p); }
Connection::~Connection() = default;
ConnectionParams& Connection::Params() { return impl_->params; }
const ConnectionParams& Connection::Params() const { return impl_->params; }
void Connection::Open() { NotYet(); }
void Connection::CreateDatabase() { NotYet(); }
// Close does nothing and Connected is always false.
void Connection::Close() {}
bool Connection::Connected() const { return false; }
Transaction& Connection::DefaultTransaction() { NotYet(); }
void Connection::SetDefaultTransaction(Transaction&) { NotYet(); }
int64_t Connection::ExecSQL(std::string_view) { NotYet(); }
std::string Connection::CharacterSet() const { return {}; }

// Stores the connection and the access mode. Access and SetAccess work on the stored mode,
// GetConnection returns the constructor's connection, and Active is always false.
struct Transaction::Impl { Connection* c; TxAccess a; };
Transaction::Transaction(Connection& c, TxAccess a) : impl_(std::make_unique<Impl>(Impl{&c, a})) {}
Transaction::~Transaction() = default;
void Transaction::StartTransaction() { NotYet(); }
void Transaction::Commit() { NotYet(); }
void Transaction::Rollback() { NotYet(); }
bool Transaction::Active() const { return false; }
TxAccess Transaction::Access() const { return impl_->a; }
void Transaction::SetAccess(TxAccess a) { impl_->a = a; }
Connection& Transaction::GetConnection() const { return *impl_->c; }

// The query keeps its SQL text, parameter list and field list. SetSQL stores the text without
// parsing it, so Params stays empty and FindParam returns null.
struct Query::Impl { std::string sql; std::vector<Param> params; std::vector<Field> fields; };
Query::Query(Connection&, Transaction*) : impl_(std::make_unique<Impl>()) {}
Query::~Query() = default;
void Query::SetSQL(std::string s) { impl_->sql = std::move(s); }
const std::string& Query::SQL() const { return impl_->sql; }
void Query::SetTransaction(Transaction*) {}
Param& Query::ParamByName(std::string_view) { NotYet(); }
Param* Query::FindParam(std::string_view) { return nullptr; }
std::vector<Param>& Query::Params() { return impl_->params; }
// Every prepare, run, row step and field access throws. Active is false, Eof is true, and
// RowsAffected and FieldCount are zero.
void Query::Prepare() { NotYet(); }
void Query::Open() { NotYet(); }
bool Query::Active() const { return false; }
bool Query::Eof() const { return true; }
void Query::Next() { NotYet(); }
void Query::Close() {}
void Query::ExecSQL() { NotYet(); }
int64_t Query::RowsAffected() const { return 0; }
size_t Query::FieldCount() const { return 0; }
const Field& Query::Fields(size_t) const { NotYet(); }
const Field& Query::FieldByName(std::string_view) const { NotYet(); }
const Field* Query::FindField(std::string_view) const { return nullptr; }

// Each Field conversion throws db::Error.
int32_t Field::AsInteger() const { NotYet(); }
int64_t Field::AsLargeInt() const { NotYet(); }
std::string Field::AsString() const { NotYet(); }
Decimal Field::AsDecimal() const { NotYet(); }
Currency Field::AsCurrency() const { NotYet(); }
DateTime Field::AsDateTime() const { NotYet(); }
double Field::AsDouble() const { NotYet(); }
}  // namespace db
