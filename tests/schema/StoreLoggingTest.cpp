/*
 * Checks the store-side triggers that append to RPL_LOGESTOQUE_ENV when PRODUTOS changes, using a
 * store database whose PADRAO row starts with a NULL store code. One table-driven test resets the
 * products and the log with logging off, applies each case's setup and store code, runs its
 * changes, and compares the log rows and their numbers. Two more tests check that log rows share
 * the transaction of the change, and that the database holds its single settings row.
 */
#include <gtest/gtest.h>

#include "tests/schema/SchemaHelpers.h"
#include "tests/support/TestDb.h"

namespace {

using schematest::R;
using schematest::Row;
using schematest::Rows;
using schematest::Scalar;

// Each case starts from an empty product table and log with logging off, runs `before`
// (not logged), sets the store code, runs `change` and compares what the log gained.
struct Case {
    const char* name;
    const char* storeCode;  // SQL value for PADRAO.CODIGOLOJA
    std::vector<std::string> before;
    std::vector<std::string> change;
    std::vector<Row> logged;  // (CODIGOPRODUTO, ESTOQUEATUAL) in SEQUENCIAL order
};

class StoreLoggingTest : public ::testing::Test {
protected:
    // The store code is left empty, so PADRAO.CODIGOLOJA starts NULL, as
    // StoreDatabaseHasItsOneSettingsRow expects.
    testdb::TestDatabase store_{testdb::Kind::Store, {.cgc = "11.222.333/0001-81", .storeCode = {}}};
    db::Connection conn_{store_.Params()};
};

// Taken together, the cases show the following. Nothing is logged while the store code is NULL or
// 0. An insert logs only a nonzero stock, negatives included. An update logs only a real change,
// with NULL and 0 counted as equal. A code change logs the old code with 0, then the new code. A
// delete logs 0 even without stock. The store code is read again at every statement.
TEST_F(StoreLoggingTest, ProductChangesAppendTheContractsRows) {
    const Case cases[] = {
        {"store code NULL", "NULL", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET ESTOQUEATUAL = 7", "INSERT INTO PRODUTOS VALUES ('Q', 1)",
          "DELETE FROM PRODUTOS WHERE CODIGO = 'P'"},
         {}},
        {"store code 0", "0", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET ESTOQUEATUAL = 7, CODIGO = 'Q'", "DELETE FROM PRODUTOS"},
         {}},
        {"insert with stock", "2", {}, {"INSERT INTO PRODUTOS VALUES ('P', 5.25)"}, {R({"P", "5.250"})}},
        {"insert with stock 0", "2", {}, {"INSERT INTO PRODUTOS VALUES ('P', 0)"}, {}},
        {"insert without stock", "2", {}, {"INSERT INTO PRODUTOS (CODIGO) VALUES ('P')"}, {}},
        {"insert with negative stock", "2", {}, {"INSERT INTO PRODUTOS VALUES ('P', -1)"},
         {R({"P", "-1.000"})}},
        {"stock change", "2", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET ESTOQUEATUAL = 7 WHERE CODIGO = 'P'"}, {R({"P", "7.000"})}},
        {"stock to NULL", "2", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET ESTOQUEATUAL = NULL"}, {R({"P", std::nullopt})}},
        {"NULL to 0 is no change", "2", {"INSERT INTO PRODUTOS (CODIGO) VALUES ('P')"},
         {"UPDATE PRODUTOS SET ESTOQUEATUAL = 0"}, {}},
        {"update changing nothing", "2", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET ESTOQUEATUAL = 5.000, CODIGO = 'P'"}, {}},
        {"code change", "2", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET CODIGO = 'Q'"}, {R({"P", "0.000"}), R({"Q", "5.000"})}},
        {"code and stock change", "2", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET CODIGO = 'Q', ESTOQUEATUAL = 8"},
         {R({"Q", "8.000"}), R({"P", "0.000"}), R({"Q", "8.000"})}},
        {"delete", "2", {"INSERT INTO PRODUTOS VALUES ('P', 5)"}, {"DELETE FROM PRODUTOS"},
         {R({"P", "0.000"})}},
        {"delete without stock", "2", {"INSERT INTO PRODUTOS (CODIGO) VALUES ('P')"},
         {"DELETE FROM PRODUTOS"}, {R({"P", "0.000"})}},
        {"store code read at every change", "2", {"INSERT INTO PRODUTOS VALUES ('P', 5)"},
         {"UPDATE PRODUTOS SET ESTOQUEATUAL = 6", "UPDATE PADRAO SET CODIGOLOJA = NULL",
          "UPDATE PRODUTOS SET ESTOQUEATUAL = 7", "UPDATE PADRAO SET CODIGOLOJA = 0",
          "DELETE FROM PRODUTOS", "UPDATE PADRAO SET CODIGOLOJA = 3",
          "INSERT INTO PRODUTOS VALUES ('P', 9)"},
         {R({"P", "6.000"}), R({"P", "9.000"})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logging goes off before the clean-up so the deletes below log nothing, and the log is
        // emptied last.
        conn_.ExecSQL("UPDATE PADRAO SET CODIGOLOJA = NULL");
        conn_.ExecSQL("DELETE FROM PRODUTOS");
        conn_.ExecSQL("DELETE FROM RPL_LOGESTOQUE_ENV");
        for (const auto& sql : c.before) conn_.ExecSQL(sql);
        conn_.ExecSQL(std::string("UPDATE PADRAO SET CODIGOLOJA = ") + c.storeCode);
        // GEN_ID(..., 0) reads the log generator without advancing it; the rows appended next must
        // carry the values that follow it.
        std::string last = Scalar(conn_, "SELECT GEN_ID(GEN_RPL_LOGESTOQUE_ENV_ID, 0) FROM RDB$DATABASE");
        for (const auto& sql : c.change) conn_.ExecSQL(sql);
        EXPECT_EQ(Rows(conn_, "SELECT CODIGOPRODUTO, ESTOQUEATUAL FROM RPL_LOGESTOQUE_ENV ORDER BY SEQUENCIAL"),
                  c.logged);
        // numbered by the log's own trigger, in the order appended
        auto seqs = Rows(conn_, "SELECT SEQUENCIAL FROM RPL_LOGESTOQUE_ENV ORDER BY SEQUENCIAL");
        // Each logged row carries the next generator value, e.g. with last = 10 and three rows:
        // 11, 12 and 13. No number is skipped between the rows of one case.
        for (size_t i = 0; i < seqs.size(); ++i)
            EXPECT_EQ(std::stoll(*seqs[i][0]), std::stoll(last) + 1 + static_cast<long long>(i));
    }
}

// The log row written by the trigger is visible inside the open transaction, and it disappears
// together with the product row on rollback.
TEST_F(StoreLoggingTest, LogRowsBelongToTheChangesTransaction) {
    conn_.ExecSQL("UPDATE PADRAO SET CODIGOLOJA = 2");
    db::Transaction tx(conn_);
    tx.StartTransaction();
    db::Query q(conn_, &tx);
    q.SetSQL("INSERT INTO PRODUTOS VALUES ('P', 5)");
    q.ExecSQL();
    q.SetSQL("SELECT COUNT(*) FROM RPL_LOGESTOQUE_ENV");
    q.Open();
    EXPECT_EQ(q.Fields(0).AsInteger(), 1);
    q.Close();
    tx.Rollback();
    EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_ENV"), "0");
    EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM PRODUTOS"), "0");
}

// The store database starts with one PADRAO row: code 1, the CGC passed to TestDatabase, and NULL
// store code and replication marks.
TEST_F(StoreLoggingTest, StoreDatabaseHasItsOneSettingsRow) {
    EXPECT_EQ(Rows(conn_, "SELECT CODIGO, CGC, CODIGOLOJA, RPL_LOGESTOQUE, RPL_ULTIMAATUALIZACAO FROM PADRAO"),
              (std::vector<Row>{R({"1", "11.222.333/0001-81", std::nullopt, std::nullopt, std::nullopt})}));
}

}  // namespace
