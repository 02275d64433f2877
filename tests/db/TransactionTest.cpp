/*
 * Tests how db::Query statements choose and end transactions on table T. A Query with no
 * transaction named uses the connection's default one. Unless the caller started it, that
 * transaction is automatic: it commits when a statement ends, or when the last open cursor on it
 * is exhausted or closed. CountFromOutside, on another connection, shows only what is committed.
 */
#include <gtest/gtest.h>

#include "tests/db/DbFixture.h"

namespace {

class TransactionTest : public DbTest {
protected:
    std::vector<std::string> Schema() const override {
        return {"CREATE TABLE T (K INTEGER NOT NULL PRIMARY KEY)"};
    }
    // With tx null, the statement runs in the connection's default transaction.
    static void Insert(db::Connection& c, int k, db::Transaction* tx = nullptr) {
        db::Query q(c, tx);
        q.SetSQL("INSERT INTO T (K) VALUES (:K)");
        q.ParamByName("K").AsInteger(k);
        q.ExecSQL();
    }
};

TEST_F(TransactionTest, StatementOutsideATransactionCommitsAtItsEnd) {
    db::Connection c(params_);
    c.Open();
    Insert(c, 1);
    EXPECT_FALSE(c.DefaultTransaction().Active());
    EXPECT_EQ(CountFromOutside("T"), 1);
}

TEST_F(TransactionTest, ExplicitTransactionCommitsOrRollsBack) {
    db::Connection c(params_);
    c.Open();
    db::Transaction tx(c);
    tx.StartTransaction();
    Insert(c, 1, &tx);
    EXPECT_TRUE(tx.Active());
    EXPECT_EQ(CountFromOutside("T"), 0);
    tx.Rollback();
    EXPECT_FALSE(tx.Active());
    EXPECT_EQ(CountFromOutside("T"), 0);

    // After a rollback, the same object can start again. Starting twice, or committing twice,
    // throws.
    tx.StartTransaction();
    EXPECT_THROW(tx.StartTransaction(), db::Error);
    Insert(c, 2, &tx);
    tx.Commit();
    EXPECT_THROW(tx.Commit(), db::Error);
    EXPECT_EQ(CountFromOutside("T"), 1);
}

TEST_F(TransactionTest, DefaultTransactionCanBeReplaced) {
    db::Connection c(params_);
    c.Open();
    db::Transaction tx(c);
    // Statements with no transaction now use tx. Because the caller started it, the insert stays
    // unseen outside until Commit.
    c.SetDefaultTransaction(tx);
    tx.StartTransaction();
    Insert(c, 1);  // no transaction named: runs in tx
    EXPECT_EQ(CountFromOutside("T"), 0);
    tx.Commit();
    EXPECT_EQ(CountFromOutside("T"), 1);
}

TEST_F(TransactionTest, ActiveTransactionIsCommittedAtDisconnect) {
    {
        db::Connection c(params_);
        c.Open();
        c.DefaultTransaction().StartTransaction();
        Insert(c, 1);
        // Close commits the default transaction even though the caller started it.
        c.Close();
    }
    EXPECT_EQ(CountFromOutside("T"), 1);
    {
        auto c = std::make_unique<db::Connection>(params_);  // and when the connection goes
        db::Transaction tx(*c);
        tx.StartTransaction();
        Insert(*c, 2, &tx);
        // Destroying the connection ends tx too, also with a commit, since the outside count
        // reaches 2.
        c.reset();
        EXPECT_FALSE(tx.Active());
    }
    EXPECT_EQ(CountFromOutside("T"), 2);
}

TEST_F(TransactionTest, CursorCommitsItsAutomaticTransactionWhenExhaustedOrClosed) {
    db::Connection c(params_);
    c.Open();
    for (int k = 1; k <= 3; ++k) Insert(c, k);
    db::Query q(c);
    q.SetSQL("SELECT K FROM T ORDER BY K");
    q.Open();
    EXPECT_TRUE(c.DefaultTransaction().Active());
    int rows = 0;
    for (; !q.Eof(); q.Next()) ++rows;
    EXPECT_EQ(rows, 3);
    // Reaching Eof commits the automatic transaction, yet the query stays Active. Reopening starts
    // a new one, and Close commits it.
    EXPECT_FALSE(c.DefaultTransaction().Active());
    EXPECT_TRUE(q.Active());

    q.Open();
    EXPECT_TRUE(c.DefaultTransaction().Active());
    q.Close();
    EXPECT_FALSE(c.DefaultTransaction().Active());
}

TEST_F(TransactionTest, AutomaticTransactionLastsWhileAnyOfItsCursorsIsOpen) {
    db::Connection c(params_);
    c.Open();
    for (int k = 1; k <= 3; ++k) Insert(c, k);
    db::Query a(c), b(c);
    a.SetSQL("SELECT K FROM T ORDER BY K");
    b.SetSQL("SELECT K FROM T ORDER BY K DESC");
    a.Open();
    b.Open();
    // a is exhausted while b stays open, so the transaction goes on. Outside sees 3 rows until b
    // closes, then 4.
    Insert(c, 4);  // joins the open automatic transaction
    while (!a.Eof()) a.Next();
    EXPECT_TRUE(c.DefaultTransaction().Active());
    EXPECT_EQ(b.Fields(0).AsInteger(), 3);
    b.Next();
    EXPECT_EQ(b.Fields(0).AsInteger(), 2);
    EXPECT_EQ(CountFromOutside("T"), 3);
    b.Close();
    EXPECT_FALSE(c.DefaultTransaction().Active());
    EXPECT_EQ(CountFromOutside("T"), 4);
}

TEST_F(TransactionTest, StartingAnAutomaticTransactionMakesItExplicit) {
    db::Connection c(params_);
    c.Open();
    Insert(c, 1);
    db::Query q(c);
    q.SetSQL("SELECT K FROM T");
    q.Open();
    // Once StartTransaction is called on it, exhausting the cursor no longer commits. Row 2 shows
    // outside only after the explicit Commit.
    c.DefaultTransaction().StartTransaction();  // the caller takes it over
    Insert(c, 2);
    while (!q.Eof()) q.Next();
    EXPECT_TRUE(c.DefaultTransaction().Active());
    EXPECT_EQ(CountFromOutside("T"), 1);
    c.DefaultTransaction().Commit();
    EXPECT_EQ(CountFromOutside("T"), 2);
}

TEST_F(TransactionTest, CommitClosesOpenCursors) {
    db::Connection c(params_);
    c.Open();
    Insert(c, 1);
    Insert(c, 2);
    db::Transaction tx(c);
    tx.StartTransaction();
    db::Query q(c, &tx);
    q.SetSQL("SELECT K FROM T");
    q.Open();
    EXPECT_FALSE(q.Eof());
    // Commit closes tx's cursors. The query reads as Eof, and Next and Close cause no error.
    tx.Commit();
    EXPECT_TRUE(q.Eof());
    q.Next();  // harmless
    q.Close();
}

TEST_F(TransactionTest, ReadOnlyTransactionRefusesWrites) {
    db::Connection c(params_);
    c.Open();
    db::Transaction ro(c, db::TxAccess::ReadOnly);
    try {
        // The write fails with the server's text and leaves the transaction inactive. The same
        // object then serves a read.
        Insert(c, 1, &ro);
        FAIL() << "no error";
    } catch (const db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("read-only transaction"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ro.Active());
    db::Query q(c, &ro);
    q.SetSQL("SELECT COUNT(*) FROM T");
    q.Open();
    EXPECT_EQ(q.Fields(0).AsInteger(), 0);
}

TEST_F(TransactionTest, FailedStatementLeavesNothing) {
    db::Connection c(params_);
    c.Open();
    Insert(c, 1);
    // A failed statement in the automatic transaction ends it. In an explicit one, tx stays active
    // after the error until the caller rolls back. The count of 1 is the first insert only.
    EXPECT_THROW(Insert(c, 1), db::Error);  // primary key
    EXPECT_FALSE(c.DefaultTransaction().Active());
    db::Transaction tx(c);
    tx.StartTransaction();
    Insert(c, 2, &tx);
    EXPECT_THROW(Insert(c, 1, &tx), db::Error);
    EXPECT_TRUE(tx.Active());  // the caller decides
    tx.Rollback();
    EXPECT_EQ(CountFromOutside("T"), 1);
}

TEST_F(TransactionTest, QueriesAndTransactionsOutliveTheirConnectionSafely) {
    auto c = std::make_unique<db::Connection>(params_);
    db::Transaction tx(*c);
    db::Query q(*c, &tx);
    q.SetSQL("SELECT K FROM T");
    q.Open();
    // Destroying the connection ends tx. Opening q afterwards throws a db::Error instead of using
    // the connection that is gone.
    c.reset();
    EXPECT_FALSE(tx.Active());
    EXPECT_THROW(q.Open(), db::Error);
}

}  // namespace
