#pragma once
// Private: the state behind Connection, Transaction and Query, shared by their sources.

#include <memory>
#include <string>
#include <vector>

#include "platform/db/FbApi.h"
#include "platform/db/Query.h"
#include "platform/db/SqlParams.h"

namespace db {

struct Connection::Impl {
    Connection* self = nullptr;
    ConnectionParams params;
    fb::Ref<fb::IAttachment> att;
    uint64_t generation = 0;  // grows with every attach; handles of older ones are stale
    std::string charset;
    unsigned csId = fb::kCsNone;
    bool latin1 = false;
    std::unique_ptr<Transaction> ownTx;
    Transaction* defaultTx = nullptr;
    std::vector<Transaction*> transactions;
    std::vector<Query*> queries;

    // Prepared statements given back by queries, kept for the next query with the same
    // text: a prepare costs a round trip and a compile on the server.
    struct CachedStatement {
        std::string text;
        fb::Ref<fb::IStatement> stmt;
        unsigned type = 0;
    };
    std::size_t statementCacheSize = 0;
    std::vector<CachedStatement> statementCache;  // the most recently given back last

    bool TakeStatement(const std::string& text, fb::Ref<fb::IStatement>& stmt, unsigned& type);
    // With a cache size above 0 only.
    void KeepStatement(std::string text, fb::Ref<fb::IStatement>& stmt, unsigned type);
    void DropStatements(std::size_t keep = 0);

    void Attach(bool create);
    fb::IAttachment* Handle();  // connects when needed
};

struct Transaction::Impl {
    Connection* conn = nullptr;
    Transaction* self = nullptr;
    TxAccess access = TxAccess::ReadWrite;
    fb::Ref<fb::ITransaction> tra;
    uint64_t generation = 0;
    bool autoMode = false;  // started by a statement, ends with its last user
    int autoUsers = 0;
    uint64_t autoEpoch = 0;
    std::vector<Query*> cursors;  // queries with a cursor open in this transaction

    bool IsActive() const;
    void Start();
    void End(bool commit);
    // A statement starts: returns the auto epoch it joined (0 when explicit).
    uint64_t BeginStatement();
    // The statement ends; the last user of an automatic transaction commits it.
    void EndStatement(uint64_t epoch);
    fb::ITransaction* Handle() const { return tra.get(); }
};

struct Column {
    unsigned type = 0;
    int subType = 0;
    unsigned length = 0;
    int scale = 0;
    unsigned charset = 0;
    unsigned offset = 0, nullOffset = 0;
};

struct Query::Impl {
    Connection* conn = nullptr;
    Query* self = nullptr;
    Transaction* tx = nullptr;
    std::string sql;
    ParsedSql parsed;
    std::vector<Param> params;

    fb::Ref<fb::IStatement> stmt;
    std::string stmtText;  // as sent to the server
    uint64_t stmtGeneration = 0;
    unsigned stmtType = 0;
    fb::Ref<fb::IMessageMetadata> inMeta, outMeta;
    std::vector<Column> columns;
    std::vector<unsigned char> outBuf;
    std::vector<Field> fields;

    fb::Ref<fb::IResultSet> cursor;
    Transaction* cursorTx = nullptr;
    uint64_t epoch = 0;
    bool active = false;
    bool eof = true;
    int64_t rowsAffected = 0;

    Transaction& ResolveTx();
    std::string TextToSend() const;
    // Prepared already, or prepared now from a statement the connection kept: no server call.
    bool PrepareWithoutServer();
    void Prepare(Transaction& t);
    void Describe();  // the prepared statement's parameters and columns
    void Unprepare(bool reusable = true);
    void DropCursor();          // transaction ends: drop the cursor without commit logic
    void FinishCursor();        // exhausted or closed: may commit an automatic transaction
    void ReadRow(fb::ITransaction* tra);
    std::vector<unsigned char> BuildInput(fb::Ref<fb::IMessageMetadata>& meta);
};

[[noreturn]] void ThrowNotConnected();
void FreeStatement(fb::Ref<fb::IStatement>& stmt);  // frees it on the server and drops the handle

}  // namespace db
