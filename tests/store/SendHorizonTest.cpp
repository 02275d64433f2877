// The send horizon against concurrent writers of the outgoing log on the real server.

#include <gtest/gtest.h>

#include <memory>

#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "store/sender/SendHorizon.h"
#include "tests/store/StoreTestSupport.h"

namespace {

// Another attachment of the store: a transaction left open as the test needs it.
class Writer {
public:
    // Opens its own attachment and read-write transaction in the constructor, so its inserts stay
    // uncommitted to every other attachment until Commit or Rollback.
    explicit Writer(const testdb::TestDatabase& store)
        : conn_(store.Params()), tx_(conn_, db::TxAccess::ReadWrite) {
        conn_.Open();
        tx_.StartTransaction();
    }
    ~Writer() {
        // Only an active transaction is rolled back, so tests that already committed or rolled
        // back do not end it twice.
        if (tx_.Active()) tx_.Rollback();
    }
    int64_t LogRow(const std::string& product) {
        db::Query q(conn_, &tx_);
        // RETURNING gives the SEQUENCIAL the row receives at insert time, which is known before
        // the transaction commits.
        q.SetSQL("INSERT INTO RPL_LOGESTOQUE_ENV (CODIGOPRODUTO, ESTOQUEATUAL) VALUES (:P, 1) RETURNING SEQUENCIAL");
        q.ParamByName("P").AsString(product);
        q.Open();
        int64_t seq = q.Fields(0).AsLargeInt();
        q.Close();
        return seq;
    }
    void Exec(const std::string& sql) {
        db::Query q(conn_, &tx_);
        q.SetSQL(sql);
        q.ExecSQL();
    }
    void Commit() { tx_.Commit(); }
    void Rollback() { tx_.Rollback(); }

private:
    db::Connection conn_;
    db::Transaction tx_;
};

// Store code 3; `sender_` is the attachment Advance reads through, and `horizon_` lives for the
// whole test, so its waiting state carries from one Advance to the next.
class SendHorizonTest : public ::testing::Test {
protected:
    SendHorizonTest()
        : store_(testdb::Kind::Store, testdb::StoreOptions{{}, 3}), sender_(store_.Params()) {
        sender_.Open();
    }
    testdb::TestDatabase store_;
    db::Connection sender_;
    store::SendHorizon horizon_;
};

TEST_F(SendHorizonTest, WithoutOpenWritersTheGeneratorIsFinal) {
    // An empty log gives 0; once both rows are committed with no writer open, Advance returns the
    // highest number, `b`.
    EXPECT_EQ(horizon_.Advance(sender_), 0);
    Writer w(store_);
    w.LogRow("A");
    int64_t b = w.LogRow("B");
    w.Commit();
    EXPECT_EQ(horizon_.Advance(sender_), b);
    EXPECT_FALSE(horizon_.Waiting());
}

TEST_F(SendHorizonTest, AnOpenWriterHoldsTheHorizonUntilItEnds) {
    Writer early(store_);
    int64_t held = early.LogRow("EARLY");
    Writer late(store_);
    int64_t later = late.LogRow("LATE");
    late.Commit();
    ASSERT_LT(held, later);

    // An earlier writer is still open, so Advance stays at 0 even though a later row is committed.
    EXPECT_EQ(horizon_.Advance(sender_), 0) << "the open writer may still commit below the later row";
    EXPECT_TRUE(horizon_.Waiting());
    EXPECT_EQ(horizon_.Advance(sender_), 0);

    early.Commit();
    // When the earlier writer commits, the horizon jumps to the later row, covering both.
    EXPECT_EQ(horizon_.Advance(sender_), later);
    EXPECT_FALSE(horizon_.Waiting());
}

TEST_F(SendHorizonTest, ARolledBackNumberIsAGapThatHoldsNothing) {
    Writer gone(store_);
    gone.LogRow("GONE");
    Writer kept(store_);
    int64_t k = kept.LogRow("KEPT");
    kept.Commit();
    // `gone`'s open transaction holds the horizon; once rolled back, its number is never sent and
    // the horizon reaches `k`.
    EXPECT_EQ(horizon_.Advance(sender_), 0);
    gone.Rollback();
    EXPECT_EQ(horizon_.Advance(sender_), k);
}

// An open update of PADRAO and an open transaction that only reads the log do not hold the horizon
// back from `n`.
TEST_F(SendHorizonTest, WritersOfOtherTablesAndReadersHoldNothing) {
    Writer other(store_);
    other.Exec("UPDATE PADRAO SET RPL_ULTIMAATUALIZACAO = CURRENT_TIMESTAMP");
    Writer reader(store_);
    reader.Exec("SELECT COUNT(*) FROM RPL_LOGESTOQUE_ENV");
    Writer w(store_);
    int64_t n = w.LogRow("N");
    w.Commit();
    EXPECT_EQ(horizon_.Advance(sender_), n);
}

TEST_F(SendHorizonTest, AChangeLoggedByTheProductTriggerHolds) {
    Writer app(store_);
    // The insert into PRODUTOS logs its row through the trigger inside `app`'s transaction, so it
    // holds the horizon like a direct insert.
    app.Exec("INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('P1', 4)");
    EXPECT_EQ(horizon_.Advance(sender_), 0);
    EXPECT_TRUE(horizon_.Waiting());
    app.Commit();
    EXPECT_EQ(horizon_.Advance(sender_), storetest::QueryInt(sender_, "SELECT MAX(SEQUENCIAL) FROM RPL_LOGESTOQUE_ENV"));
}

TEST_F(SendHorizonTest, NewerWritersDoNotKeepAnOlderHorizonWaiting) {
    auto first = std::make_unique<Writer>(store_);
    int64_t a = first->LogRow("A");
    EXPECT_EQ(horizon_.Advance(sender_), 0);  // waits for `first`, at a horizon >= a

    // Under steady load a new writer is always open; the waiting horizon still moves on.
    auto second = std::make_unique<Writer>(store_);
    int64_t b = second->LogRow("B");
    first->Commit();
    // With `second` open, Advance confirms up to `a` and keeps waiting; only `second`'s commit
    // lets it reach `b`.
    EXPECT_EQ(horizon_.Advance(sender_), a) << "confirmed up to the first writer's rows, not beyond the second's";
    EXPECT_TRUE(horizon_.Waiting());
    second->Commit();
    EXPECT_EQ(horizon_.Advance(sender_), b);
}

}  // namespace
