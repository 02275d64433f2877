/*
 * Manages one Firebird attachment together with the transactions, queries and prepared statements
 * tied to it. Attach builds the connection string and the parameter block, then attaches to or
 * creates the database. The statement cache is a list searched by SQL text, with the newest
 * entries at the back and eviction from the front. Close ends the open transactions, unprepares
 * the queries, frees the cached statements and detaches. The destructor clears the back pointers
 * of the queries and transactions still registered.
 */
#include "platform/db/Connection.h"

#include <algorithm>
#include <cctype>

#include "platform/db/Internal.h"

namespace db {
namespace {

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string ConnectString(const ConnectionParams& p) {
    std::string database = p.Value("Database");
    if (database.empty()) throw Error("No database given (parameter \"Database\" is empty)");
    std::string server = p.Value("Server");
    std::string protocol = Upper(p.Value("Protocol"));
    // Examples, with D as the Database value: Server "host" and no Port gives "host/3050:D".
    // Server "host/3051" and no Port gives "host/3051:D". A Server containing ':' is wrapped in
    // brackets before "/port" is added.
    if (server.empty() || protocol == "LOCAL") return database;
    std::string port = p.Value("Port");
    // "Server=host/port" names the port too, as the settings files may write it.
    if (port.empty() && server.find('/') != std::string::npos) return server + ":" + database;
    if (port.empty()) port = "3050";
    if (server.find(':') != std::string::npos && server.front() != '[') server = "[" + server + "]";
    return server + "/" + port + ":" + database;
}

void ThrowNotConnected() { throw Error("The connection is not open"); }

void Connection::Impl::Attach(bool create) {
    if (self->BeforeConnect) self->BeforeConnect(*self);
    const fb::Library& lib = fb::Lib();
    std::string target = ConnectString(params);

    std::string cs = params.Value("CharacterSet");
    std::string ucs = Upper(cs);
    fb::Xpb dpb(fb::IXpbBuilder::DPB);
    // This tag makes the client take the database file name as UTF-8.
    dpb.Tag(isc_dpb_utf8_filename);
    if (params.Has("User_Name")) dpb.Str(isc_dpb_user_name, params.Value("User_Name"));
    if (params.Has("Password")) dpb.Str(isc_dpb_password, params.Value("Password"));
    if (!cs.empty()) dpb.Str(isc_dpb_lc_ctype, cs);
    if (create) {
        std::string pageSize = params.Value("PageSize");
        if (!pageSize.empty()) {
            int size = 0;
            try {
                // std::stoi reads a leading number and ignores what follows it. Only text with no
                // leading number, or a number out of int range, reaches the Error.
                size = std::stoi(pageSize);
            } catch (const std::exception&) {
                throw Error("Invalid PageSize \"" + pageSize + "\"");
            }
            dpb.Int(isc_dpb_page_size, size);
        }
        // The dialect and the database character set are sent only when the database is created.
        dpb.Int(isc_dpb_sql_dialect, 3);
        if (!cs.empty()) dpb.Str(isc_dpb_set_db_charset, cs);
    }

    fb::Status st;
    fb::IAttachment* a =
        create ? lib.dispatcher->createDatabase(&st, target.c_str(), dpb.Length(), dpb.Buffer())
               : lib.dispatcher->attachDatabase(&st, target.c_str(), dpb.Length(), dpb.Buffer());
    // Check throws before any member changes, so a failed attach leaves the connection closed with
    // its old state.
    st.Check(true);
    att.reset(a);
    ++generation;
    charset = cs;
    // The latin1 flag tells Status::Throw to convert server messages. csId maps the character-set
    // name, with kCsNone for any name not listed.
    latin1 = ucs == "ISO8859_1" || ucs == "LATIN1" || ucs == "ISO88591";
    csId = latin1 ? fb::kCsLatin1
         : (ucs == "UTF8" || ucs == "UTF-8") ? fb::kCsUtf8
         : ucs == "UNICODE_FSS" ? fb::kCsUnicodeFss
         : fb::kCsNone;
}

bool Connection::Impl::TakeStatement(const std::string& text, fb::Ref<fb::IStatement>& stmt, unsigned& type) {
    // The search runs from the back, so the newest entry with the same text is the one taken. The
    // entry is erased, so only one user holds that statement. std::next(it).base() is the forward
    // iterator to the same element.
    for (auto it = statementCache.rbegin(); it != statementCache.rend(); ++it) {
        if (it->text != text) continue;
        stmt = std::move(it->stmt);
        type = it->type;
        statementCache.erase(std::next(it).base());
        return true;
    }
    return false;
}

void Connection::Impl::KeepStatement(std::string text, fb::Ref<fb::IStatement>& stmt, unsigned type) {
    statementCache.push_back({std::move(text), std::move(stmt), type});
    // Eviction removes the oldest entries first. With a cache size of 0, a statement is freed as
    // soon as it is kept.
    DropStatements(statementCacheSize);
}

void Connection::Impl::DropStatements(std::size_t keep) {
    while (statementCache.size() > keep) {
        FreeStatement(statementCache.front().stmt);
        statementCache.erase(statementCache.begin());
    }
}

void FreeStatement(fb::Ref<fb::IStatement>& stmt) {
    fb::Status st;
    stmt->free(&st);
    // The reference is ended whether or not the free succeeded, and the outcome is passed to End.
    stmt.End(!st.Failed());
}

fb::IAttachment* Connection::Impl::Handle() {
    // The connection opens on first use here.
    if (!att) self->Open();
    return att.get();
}

Connection::Connection() : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    // The connection's own transaction is the default until SetDefaultTransaction picks another.
    impl_->ownTx = std::make_unique<Transaction>(*this);
    impl_->defaultTx = impl_->ownTx.get();
}

Connection::Connection(ConnectionParams params) : Connection() {
    impl_->params = std::move(params);
}

Connection::~Connection() {
    // A destructor must not throw, so a failure to close is dropped.
    try {
        Close();
    } catch (...) {
    }
    // Queries and other transactions can outlive the connection. Their pointers are cleared so
    // that they do not reach it after it is gone. The connection's own transaction is destroyed
    // with it.
    for (Query* q : impl_->queries) q->impl().conn = nullptr;
    for (Transaction* t : impl_->transactions)
        if (t != impl_->ownTx.get()) t->impl().conn = nullptr;
    impl_->queries.clear();
    impl_->ownTx.reset();
}

ConnectionParams& Connection::Params() { return impl_->params; }
const ConnectionParams& Connection::Params() const { return impl_->params; }

void Connection::Open() {
    if (impl_->att) return;
    impl_->Attach(false);
}

void Connection::CreateDatabase() {
    if (impl_->att) throw Error("The connection is already open");
    impl_->Attach(true);
}

void Connection::Close() {
    if (!impl_->att) return;
    std::exception_ptr failure;
    // Each active transaction is ended with true, and if that throws, with false. The first
    // failure is kept and rethrown only after the detach, so the connection still closes.
    for (Transaction* t : impl_->transactions) {
        if (!t->Active()) continue;
        try {
            t->impl().End(true);
        } catch (...) {
            if (!failure) failure = std::current_exception();
            try {
                t->impl().End(false);
            } catch (...) {
            }
        }
    }
    // Queries are unprepared, and the cached statements are freed, before the attachment they
    // belong to is detached.
    for (Query* q : impl_->queries) q->impl().Unprepare(false);
    impl_->DropStatements();
    fb::Status st;
    impl_->att->detach(&st);
    impl_->att.End(!st.Failed());  // a lost connection fails the detach: just drop the handle
    // Transaction handles are reset after the detach, because the handles of a detached attachment
    // are no longer valid.
    for (Transaction* t : impl_->transactions) t->impl().tra.reset();
    if (failure) std::rethrow_exception(failure);
}

bool Connection::Connected() const { return static_cast<bool>(impl_->att); }

void Connection::Ping() {
    if (!impl_->att) ThrowNotConnected();
    fb::Status st;
    impl_->att->ping(&st);
    st.Check(impl_->latin1);
}

void Connection::SetStatementCacheSize(std::size_t statements) {
    impl_->statementCacheSize = statements;
    impl_->DropStatements(statements);
}

Transaction& Connection::DefaultTransaction() { return *impl_->defaultTx; }

void Connection::SetDefaultTransaction(Transaction& tx) {
    // The default transaction must belong to this connection.
    if (&tx.GetConnection() != this)
        throw Error("The transaction belongs to another connection");
    impl_->defaultTx = &tx;
}

int64_t Connection::ExecSQL(std::string_view sql) {
    // A temporary Query runs the statement on the default transaction, and the row count it
    // reports is returned.
    Query q(*this);
    q.SetSQL(std::string(sql));
    q.ExecSQL();
    return q.RowsAffected();
}

// When the connection is closed, the result is empty, even if a CharacterSet parameter is set.
std::string Connection::CharacterSet() const { return impl_->att ? impl_->charset : std::string(); }

}  // namespace db
