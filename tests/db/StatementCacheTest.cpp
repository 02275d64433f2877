/*
 * Tests the connection's statement cache. A second connection counts, in the server's monitoring
 * tables, the statements held prepared for conn_'s attachment with a given text. Queries are
 * written with :name, but the server holds the ? form, so the checks use the Sent texts. SetUp
 * records the attachment id, and each test sets the cache size.
 */
#include <gtest/gtest.h>

#include "tests/db/DbFixture.h"

namespace {

const char* const kSelect = "SELECT S FROM V WHERE K = :K";
const char* const kInsert = "INSERT INTO V (K, S) VALUES (:K, :S)";
// As the server holds them.
const char* const kSelectSent = "SELECT S FROM V WHERE K = ?";
const char* const kInsertSent = "INSERT INTO V (K, S) VALUES (?, ?)";

class StatementCacheTest : public DbTest {
protected:
    std::vector<std::string> Schema() const override {
        return {"CREATE TABLE V (K INTEGER NOT NULL PRIMARY KEY, S VARCHAR(20))",
                "INSERT INTO V (K, S) VALUES (1, 'um')", "INSERT INTO V (K, S) VALUES (2, 'dois')"};
    }
    void SetUp() override {
        DbTest::SetUp();
        conn_ = std::make_unique<db::Connection>(params_);
        conn_->Open();
        db::Query q(*conn_);
        // CURRENT_CONNECTION gives the id that MON$ATTACHMENT_ID is matched against in Prepared.
        q.SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
        q.Open();
        attachment_ = q.Fields(0).AsLargeInt();
    }

    // Each call builds and destroys its own Query, so a statement still held afterwards can only
    // have been kept by the cache. It returns "" when no row matches.
    std::string Select(int key) {
        db::Query q(*conn_);
        q.SetSQL(kSelect);
        q.ParamByName("K").AsInteger(key);
        q.Open();
        return q.Eof() ? "" : q.Fields(0).AsString();
    }

    // Statements with this text that the server holds prepared for our attachment. Frees
    // travel with the attachment's next request, so one is made first.
    int64_t Prepared(const std::string& sql) {
        conn_->Ping();
        // Filtering on conn_'s attachment keeps this monitoring query, which runs on another
        // attachment, out of its own count.
        db::Connection other(params_);
        db::Query q(other);
        q.SetSQL("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = :A AND MON$SQL_TEXT = :T");
        q.ParamByName("A").AsLargeInt(attachment_);
        q.ParamByName("T").AsString(sql);
        q.Open();
        return q.Fields(0).AsLargeInt();
    }

    std::unique_ptr<db::Connection> conn_;
    int64_t attachment_ = 0;
};

TEST_F(StatementCacheTest, AStatementGivenBackServesTheNextQueryWithItsText) {
    struct Case {
        std::size_t size;
        int64_t keptAfterUse;
    } cases[] = {{0, 0}, {8, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("cache size " + std::to_string(c.size));
        conn_->SetStatementCacheSize(c.size);
        EXPECT_EQ(Select(1), "um");
        EXPECT_EQ(Prepared(kSelectSent), c.keptAfterUse);
        // Reused with other values, and still one statement on the server.
        EXPECT_EQ(Select(2), "dois");
        EXPECT_EQ(Select(3), "");
        EXPECT_EQ(Prepared(kSelectSent), c.keptAfterUse);
    }
}

TEST_F(StatementCacheTest, AKeptStatementRunsInTheTransactionOfItsNewQuery) {
    conn_->SetStatementCacheSize(8);
    db::Transaction first(*conn_);
    first.StartTransaction();
    {
        db::Query q(*conn_, &first);
        q.SetSQL(kInsert);
        q.ParamByName("K").AsInteger(10);
        q.ParamByName("S").AsString("dez");
        q.ExecSQL();
    }
    // Key 10 was rolled back, yet the kept statement must run in second for key 11. Then one
    // statement remains, 10 is absent and 11 is present.
    first.Rollback();

    db::Transaction second(*conn_);
    second.StartTransaction();
    {
        db::Query q(*conn_, &second);
        q.SetSQL(kInsert);
        q.ParamByName("K").AsInteger(11);
        q.ParamByName("S").AsString("onze");
        q.ExecSQL();
    }
    second.Commit();
    EXPECT_EQ(Prepared(kInsertSent), 1);
    EXPECT_EQ(Select(10), "");
    EXPECT_EQ(Select(11), "onze");
}

TEST_F(StatementCacheTest, TheOldestStatementGoesFirst) {
    // With one slot, the COUNT statement pushes the SELECT out. Setting the size to 0 then frees
    // the remaining one.
    conn_->SetStatementCacheSize(1);
    EXPECT_EQ(Select(1), "um");
    {
        db::Query q(*conn_);
        q.SetSQL("SELECT COUNT(*) FROM V");
        q.Open();
        EXPECT_EQ(q.Fields(0).AsLargeInt(), 2);
    }
    EXPECT_EQ(Prepared(kSelectSent), 0);
    EXPECT_EQ(Prepared("SELECT COUNT(*) FROM V"), 1);
    conn_->SetStatementCacheSize(0);
    EXPECT_EQ(Prepared("SELECT COUNT(*) FROM V"), 0);
}

TEST_F(StatementCacheTest, KeptStatementsEndWithTheAttachment) {
    conn_->SetStatementCacheSize(8);
    EXPECT_EQ(Select(1), "um");
    // Select still works after reopening, so no statement kept from the old attachment is used on
    // the new one.
    conn_->Close();
    conn_->Open();
    EXPECT_EQ(Select(2), "dois");
}

TEST_F(StatementCacheTest, ARefusedStatementIsNotKept) {
    conn_->SetStatementCacheSize(8);
    for (int attempt = 0; attempt < 2; ++attempt) {
        db::Query q(*conn_);
        // Open fails for this text on both tries. A count of 0 shows the failed statement was
        // never kept.
        q.SetSQL("SELECT S FROM V WHERE K = ?");
        EXPECT_THROW(q.Open(), db::Error);
    }
    EXPECT_EQ(Prepared("SELECT S FROM V WHERE K = ?"), 0);
}

}  // namespace
