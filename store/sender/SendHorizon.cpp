/*
 * Computes the send horizon. Advance reads the outgoing log's generator and the set of possible
 * writers among other attachments. It confirms the generator value at once when there are none, or
 * parks it with their ids until a later call finds none of them still writing. Each read uses a
 * short read-only transaction of its own from InOwnTransaction, and Writers remembers whether the
 * server has MON$TABLE_STATS until Reset.
 */
#include "store/sender/SendHorizon.h"

#include <algorithm>

#include "platform/db/Query.h"
#include "platform/db/Transaction.h"

namespace store {

namespace {

// A step of 0 reads the generator's current value without drawing a number.
constexpr const char* kGeneratorSql = "SELECT GEN_ID(GEN_RPL_LOGESTOQUE_ENV_ID, 0) FROM RDB$DATABASE";

// A count above zero means the server has per-table statistics.
constexpr const char* kHasTableStatsSql =
    "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'MON$TABLE_STATS'";

// Writers of the outgoing log (Firebird 3 and later).
constexpr const char* kWritersSql =
    "SELECT T.MON$TRANSACTION_ID"
    " FROM MON$TRANSACTIONS T"
    " WHERE T.MON$TRANSACTION_ID < CURRENT_TRANSACTION"
    " AND T.MON$ATTACHMENT_ID <> CURRENT_CONNECTION"
    " AND T.MON$READ_ONLY = 0"
    " AND (T.MON$STATE = 1"
    "  OR EXISTS (SELECT 1 FROM MON$TABLE_STATS S"
    "   JOIN MON$RECORD_STATS R ON R.MON$STAT_ID = S.MON$RECORD_STAT_ID"
    "   WHERE S.MON$STAT_ID = T.MON$STAT_ID"
    "   AND S.MON$TABLE_NAME = 'RPL_LOGESTOQUE_ENV'"
    "   AND R.MON$RECORD_INSERTS > 0))";

// Without per-table figures: any transaction that changed a record.
constexpr const char* kWritersAnyTableSql =
    "SELECT T.MON$TRANSACTION_ID"
    " FROM MON$TRANSACTIONS T"
    " JOIN MON$RECORD_STATS R ON R.MON$STAT_ID = T.MON$STAT_ID"
    " WHERE T.MON$TRANSACTION_ID < CURRENT_TRANSACTION"
    " AND T.MON$ATTACHMENT_ID <> CURRENT_CONNECTION"
    " AND T.MON$READ_ONLY = 0"
    " AND (T.MON$STATE = 1"
    "  OR R.MON$RECORD_INSERTS + R.MON$RECORD_UPDATES + R.MON$RECORD_DELETES > 0)";

// Runs `fn` in a read-only transaction of its own, committed at the end.
template <class Fn>
auto InOwnTransaction(db::Connection& connection, Fn fn) {
    db::Transaction tx(connection, db::TxAccess::ReadOnly);
    tx.StartTransaction();
    db::Query q(connection, &tx);
    auto result = fn(q);
    // The cursor is closed before the commit that ends its transaction.
    q.Close();
    tx.Commit();
    return result;
}

}  // namespace

void SendHorizon::Reset() {
    confirmed_ = 0;
    waitingFor_.reset();
    blockers_.clear();
    // The table check is also forgotten, so the next Writers call asks the server again.
    tableStats_.reset();
}

int64_t OutgoingLogGenerator(db::Connection& connection) {
    return InOwnTransaction(connection, [](db::Query& q) {
        q.SetSQL(kGeneratorSql);
        q.Open();
        return q.Fields(0).AsLargeInt();
    });
}

std::set<int64_t> SendHorizon::Writers(db::Connection& connection) {
    // Asked once, then reused until Reset.
    if (!tableStats_) {
        tableStats_ = InOwnTransaction(connection, [](db::Query& q) {
            q.SetSQL(kHasTableStatsSql);
            q.Open();
            return q.Fields(0).AsInteger() > 0;
        });
    }
    // A new transaction each time: the monitoring snapshot is frozen per transaction.
    return InOwnTransaction(connection, [this](db::Query& q) {
        q.SetSQL(*tableStats_ ? kWritersSql : kWritersAnyTableSql);
        std::set<int64_t> ids;
        for (q.Open(); !q.Eof(); q.Next()) ids.insert(q.Fields(0).AsLargeInt());
        return ids;
    });
}

int64_t SendHorizon::Advance(db::Connection& connection) {
    if (waitingFor_) {
        std::set<int64_t> writers = Writers(connection);
        // For example, waiting for 500 with blockers {77, 81}: writers {81, 90} keep it waiting
        // because 81 remains, while writers {90} confirm 500, since newer ids are never added to
        // the blockers.
        bool stillOpen = std::any_of(blockers_.begin(), blockers_.end(),
                                     [&](int64_t id) { return writers.count(id) > 0; });
        if (stillOpen) return confirmed_;
        // max keeps the horizon from ever moving back.
        confirmed_ = std::max(confirmed_, *waitingFor_);
        waitingFor_.reset();
        blockers_.clear();
    }
    // The candidate is read before the writers, so any transaction that drew a number up to it is
    // already running and older than the transaction Writers opens next.
    int64_t candidate = OutgoingLogGenerator(connection);
    std::set<int64_t> writers = Writers(connection);
    // No writer means every number up to the candidate is settled, so it is confirmed in this
    // call.
    if (writers.empty()) {
        confirmed_ = std::max(confirmed_, candidate);
    } else {
        // Otherwise the candidate waits for these ids, and this call still returns the previous
        // horizon.
        waitingFor_ = candidate;
        blockers_ = std::move(writers);
    }
    return confirmed_;
}

}  // namespace store
