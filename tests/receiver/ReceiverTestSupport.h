#pragma once
// What the receiver tests share: test objects in the store database that record the order
// and the transaction of every received row and fail a chosen insert or commit for real,
// and readers of the received log and the register.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "tests/support/TestDb.h"

namespace receivertest {

// TESTE_ORDEM records every row inserted into RPL_LOGESTOQUE_REC with its insert order and
// transaction; TESTE_FALHA names rows whose insert, or the commit of whose transaction,
// fails with "falha de teste" (the commit through an ON TRANSACTION COMMIT trigger).
void AddStoreTestObjects(const testdb::TestDatabase& store);

enum class FailWhere { Insert, Commit };
// Makes the insert of central row `sequencial`, or the commit of the transaction that
// inserted it, fail `times` times (nullopt: always).
void FailAt(db::Connection& store, FailWhere where, int64_t sequencial, std::optional<int> times);

struct LogRow {
    int64_t sequencial = 0;
    std::optional<int64_t> origem;
    int loja = 0;
    std::string produto;
    std::string estoque;  // "NULL" when NULL
    friend bool operator==(const LogRow&, const LogRow&) = default;
};
std::string ToString(const LogRow& r);

// The central log of every store but `exceptStore`, in SEQUENCIAL order.
std::vector<LogRow> CentralLog(db::Connection& central, int exceptStore);
// The received log of a store database, in the order of its inserts.
std::vector<LogRow> ReceivedLog(db::Connection& store);
// The number of received rows stored by each transaction, in insert order.
std::vector<int> ReceivedBatches(db::Connection& store);

// Central rows of `loja` for products P<first>.. with stock i (one transaction); returns
// their central numbers.
std::vector<int64_t> AddCentralRows(db::Connection& central, int loja, int count, int first = 1);

// The 18 columns of a FILIAIS row as text ("NULL" for NULL); empty when there is no row.
std::vector<std::string> RegisterRow(db::Connection& connection, int codigo);

}  // namespace receivertest
