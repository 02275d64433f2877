#pragma once
// A connection to one Firebird database, built from a ConnectionParams list.
//
// With Protocol=TCPIP (or any Server given) the database is reached as
// "Server/Port:Database" (Port defaults to 3050); otherwise Database is opened as written.
// CharacterSet goes to the connection's character set: with ISO8859_1 (the system's),
// texts are converted from and to UTF-8 here.
// A statement run on a closed connection connects it first. Errors are db::Error carrying
// the server's message; a failed connect leaves the connection closed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/db/ConnectionParams.h"
#include "platform/db/Types.h"

namespace db {

class Transaction;
class Query;

class Connection {
public:
    Connection();
    explicit Connection(ConnectionParams params);
    ~Connection();  // Close(), errors swallowed
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ConnectionParams& Params();
    const ConnectionParams& Params() const;

    // Runs before every connect (Open and CreateDatabase), e.g. to rebuild Params().
    std::function<void(Connection&)> BeforeConnect;

    // Connects; does nothing when connected. Throws db::Error with the server's message.
    void Open();
    // Creates the database named by the parameters (PageSize honoured, dialect 3, default
    // character set = CharacterSet) and stays connected to it.
    void CreateDatabase();
    // Commits every active transaction, closes every query, then detaches.
    void Close();
    bool Connected() const;
    // One round trip to the server; throws db::Error when the attachment no longer answers.
    void Ping();

    // How many prepared statements that queries give back are kept for later queries with
    // the same text on this attachment (0, the default: none). A kept statement still sees
    // its tables as they were defined when it was prepared; Close() lets go of them all.
    void SetStatementCacheSize(std::size_t statements);

    // The transaction used by queries that name none: an own read-write one unless replaced.
    Transaction& DefaultTransaction();
    void SetDefaultTransaction(Transaction& tx);

    // Runs one statement without parameters in the default transaction (automatic
    // commit when it is not active); returns the rows affected.
    int64_t ExecSQL(std::string_view sql);

    // Connection character set as connected ("" before).
    std::string CharacterSet() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The database name given to the client library: "Server/Port:Database", or Database alone
// without a Server or with Protocol=Local. Throws db::Error when Database is empty.
std::string ConnectString(const ConnectionParams& params);

}  // namespace db
