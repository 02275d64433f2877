/*
 * Checks the central schema's replication log tables and store register, plus one store-side
 * receive trigger, by running SQL against test databases built for each test. Each case writes
 * rows and then reads back what the triggers and constraints did: the SEQUENCIAL numbering and
 * generator values, the FILIAIS watermark, the per-store stock in ESTOQUEFILIAIS, column defaults,
 * and the constraint named in each refusal. Results come back as text through Rows and Scalar,
 * where NULL is std::nullopt or an empty string.
 */
#include <gtest/gtest.h>

#include "tests/schema/SchemaHelpers.h"
#include "tests/support/TestDb.h"

namespace {

using schematest::R;
using schematest::Row;
using schematest::Rows;
using schematest::Scalar;

// gtest builds a new fixture for each test, so every test gets its own central database. conn_ is
// declared after central_ because its initializer reads central_.Params(), and members are built
// in declaration order.
class CentralTest : public ::testing::Test {
protected:
    testdb::TestDatabase central_{testdb::Kind::Central};
    db::Connection conn_{central_.Params()};
};

// Both log tables take SEQUENCIAL from a counter, not from the rows present: two inserts get 1 and
// 2, and after every row is deleted the next insert gets 3, not 1.
TEST_F(CentralTest, LogTablesNumberFromOneAndGoOnAfterADelete) {
    for (const char* table : {"RPL_LOGESTOQUE_ENV", "RPL_LOGESTOQUE_REC"}) {
        std::string t = table;
        std::string cols = t == "RPL_LOGESTOQUE_ENV" ? "(CODIGOPRODUTO, ESTOQUEATUAL)"
                                                     : "(CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL)";
        std::string vals = t == "RPL_LOGESTOQUE_ENV" ? "('P', 1)" : "(2, 'P', 1)";
        conn_.ExecSQL("INSERT INTO " + t + " " + cols + " VALUES " + vals);
        conn_.ExecSQL("INSERT INTO " + t + " " + cols + " VALUES " + vals);
        EXPECT_EQ(Rows(conn_, "SELECT SEQUENCIAL FROM " + t + " ORDER BY SEQUENCIAL"),
                  (std::vector<Row>{R({"1"}), R({"2"})}))
            << t;
        conn_.ExecSQL("DELETE FROM " + t);
        conn_.ExecSQL("INSERT INTO " + t + " " + cols + " VALUES " + vals);
        EXPECT_EQ(Scalar(conn_, "SELECT SEQUENCIAL FROM " + t), "3") << t;
    }
}

// A SEQUENCIAL given in the insert is kept as it is and draws nothing from the table's generator.
// A second row with the same number is refused by PK_<table>, and the count stays at 1.
TEST_F(CentralTest, SuppliedSequencialIsKeptAndTheGeneratorStays) {
    struct {
        const char* table;
        const char* generator;
    } cases[] = {{"RPL_LOGESTOQUE_ENV", "GEN_RPL_LOGESTOQUE_ENV_ID"},
                 {"RPL_LOGESTOQUE_REC", "GEN_RPL_LOGESTOQUE_REC_ID"}};
    for (const auto& c : cases) {
        std::string t = c.table;
        std::string insert = t == "RPL_LOGESTOQUE_ENV"
                                 ? "INSERT INTO " + t + " (SEQUENCIAL, CODIGOPRODUTO) VALUES (100, "
                                 : "INSERT INTO " + t + " (SEQUENCIAL, CODIGOLOJA, CODIGOPRODUTO) VALUES (100, 2, ";
        conn_.ExecSQL(insert + "'P')");
        EXPECT_EQ(Scalar(conn_, "SELECT SEQUENCIAL FROM " + t), "100");
        // GEN_ID(generator, 0) reads the current value without advancing it; it is still 0 because
        // the only number in use was supplied.
        EXPECT_EQ(Scalar(conn_, std::string("SELECT GEN_ID(") + c.generator + ", 0) FROM RDB$DATABASE"), "0");
        try {
            conn_.ExecSQL(insert + "'Q')");
            ADD_FAILURE() << "duplicate accepted in " << t;
        } catch (const db::Error& e) {
            EXPECT_NE(std::string(e.what()).find("PK_" + t), std::string::npos) << e.what();
        }
        EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM " + t), "1");
    }
}

// Rows for store 3 arrive with origin 17, then 12. The store's RPL_INDICEESTOQUE follows the last
// row (12), not the highest, and ESTOQUEFILIAIS keeps a single row per store and product whose
// stock is replaced each time.
TEST_F(CentralTest, WatermarkAndStockFollowTheRowInsertedLast) {
    conn_.ExecSQL("INSERT INTO FILIAIS (CODIGO, CNPJ) VALUES (3, '11222333000181')");
    db::Query ins(conn_);
    ins.SetSQL("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
               "VALUES (:ORIGEM, :LOJA, :PRODUTO, :ESTOQUE)");
    struct {
        int64_t origin;
        const char* stock;
    } rows[] = {{17, "5.000"}, {12, "4.000"}};
    for (const auto& r : rows) {
        ins.ParamByName("ORIGEM").AsLargeInt(r.origin);
        ins.ParamByName("LOJA").AsInteger(3);
        ins.ParamByName("PRODUTO").AsString("P");
        ins.ParamByName("ESTOQUE").AsDecimal(db::Decimal::Parse(r.stock));
        ins.ExecSQL();
        EXPECT_EQ(Scalar(conn_, "SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 3"),
                  std::to_string(r.origin));
        EXPECT_EQ(Rows(conn_, "SELECT CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL FROM ESTOQUEFILIAIS"),
                  (std::vector<Row>{R({"3", "P", r.stock})}));
    }
    // SEQUENCIAL is numbered centrally in arrival order (1, 2), whatever the origin numbers 17 and
    // 12 are.
    EXPECT_EQ(Rows(conn_, "SELECT SEQUENCIAL, SEQUENCIALLOJAORIGEM FROM RPL_LOGESTOQUE_REC ORDER BY 1"),
              (std::vector<Row>{R({"1", "17"}), R({"2", "12"})}));
    EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM PADRAO"), "0");  // the central PADRAO stays empty
}

// Store 7 has no FILIAIS row, yet the log row and its ESTOQUEFILIAIS row are still written. Stores
// 1 and 2 keep a NULL watermark, and the stock 2.5 reads back with three decimals as 2.500.
TEST_F(CentralTest, RowOfAnUnregisteredStoreIsStoredWithoutRegisterChange) {
    conn_.ExecSQL("INSERT INTO FILIAIS (CODIGO) VALUES (1)");
    conn_.ExecSQL("INSERT INTO FILIAIS (CODIGO) VALUES (2)");
    conn_.ExecSQL("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, "
                  "ESTOQUEATUAL) VALUES (5, 7, 'P', 2.5)");
    EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), "1");
    EXPECT_EQ(Rows(conn_, "SELECT CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL FROM ESTOQUEFILIAIS"),
              (std::vector<Row>{R({"7", "P", "2.500"})}));
    EXPECT_EQ(Rows(conn_, "SELECT CODIGO, RPL_INDICEESTOQUE FROM FILIAIS ORDER BY CODIGO"),
              (std::vector<Row>{R({"1", std::nullopt}), R({"2", std::nullopt})}));
}

// A received row with a NULL product or a NULL store is refused with an error naming
// ESTOQUEFILIAIS, and the whole insert is undone: no log row, no stock row, no watermark.
TEST_F(CentralTest, ReceivedRowWithoutStoreOrProductIsRefusedLeavingNothing) {
    conn_.ExecSQL("INSERT INTO FILIAIS (CODIGO) VALUES (3)");
    const char* inserts[] = {
        "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
        "VALUES (9, 3, NULL, 1)",
        "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
        "VALUES (9, NULL, 'P', 1)",
    };
    for (const char* sql : inserts) {
        try {
            conn_.ExecSQL(sql);
            ADD_FAILURE() << "accepted: " << sql;
        } catch (const db::Error& e) {
            EXPECT_NE(std::string(e.what()).find("ESTOQUEFILIAIS"), std::string::npos) << e.what();
        }
        EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), "0");
        EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM ESTOQUEFILIAIS"), "0");
        // Scalar returns "" for NULL, so this checks that store 3's watermark is still NULL.
        EXPECT_EQ(Scalar(conn_, "SELECT RPL_INDICEESTOQUE FROM FILIAIS"), "");
    }
}

// Rows inserted without CODIGO are numbered 1 and 2 by GEN_FILIAIS_ID, and the explicit 9 leaves
// the generator at 2. ATIVA gets 'N' only when the column is left out; an explicit NULL stays
// NULL.
TEST_F(CentralTest, RegisterDefaultsAndChecks) {
    conn_.ExecSQL("INSERT INTO FILIAIS (CNPJ) VALUES ('11222333000181')");
    conn_.ExecSQL("INSERT INTO FILIAIS (CNPJ, ATIVA) VALUES ('22333444000190', 'Y')");
    conn_.ExecSQL("INSERT INTO FILIAIS (CODIGO, ATIVA) VALUES (9, NULL)");
    EXPECT_EQ(Rows(conn_, "SELECT CODIGO, ATIVA FROM FILIAIS ORDER BY CODIGO"),
              (std::vector<Row>{R({"1", "N"}), R({"2", "Y"}), R({"9", std::nullopt})}));
    EXPECT_EQ(Scalar(conn_, "SELECT GEN_ID(GEN_FILIAIS_ID, 0) FROM RDB$DATABASE"), "2");

    struct {
        const char* sql;
        const char* message;
    } refused[] = {{"INSERT INTO FILIAIS (CODIGO, ATIVA) VALUES (4, 'X')", "ATIVA"},
                   {"INSERT INTO FILIAIS (CODIGO, ATIVA) VALUES (4, 'n')", "ATIVA"},
                   {"INSERT INTO FILIAIS (CODIGO) VALUES (9)", "PK_FILIAIS"},
                   {"INSERT INTO FILIAIS (CODIGO, CNPJ) VALUES (5, '112223330001810')", "truncation"}};
    // ATIVA rejects letters other than 'N' and 'Y', and lower case too. A repeated CODIGO hits
    // PK_FILIAIS, and a CNPJ one character longer than the accepted 14 fails on length. None of
    // these adds a row, so the count stays 3.
    for (const auto& r : refused) {
        try {
            conn_.ExecSQL(r.sql);
            ADD_FAILURE() << "accepted: " << r.sql;
        } catch (const db::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(Scalar(conn_, "SELECT COUNT(*) FROM FILIAIS"), "3");
}

// In a store database with store code 2, each received row writes its SEQUENCIAL to
// PADRAO.RPL_LOGESTOQUE, so the lower 50 replaces 57. Every number is supplied, so the receive
// generator stays at 0.
TEST(StoreReceive, EveryReceivedRowSetsPadraoRplLogestoque) {
    testdb::TestDatabase store(testdb::Kind::Store, {.cgc = "11.222.333/0001-81", .storeCode = 2});
    db::Connection c(store.Params());
    for (int64_t seq : {41, 57, 50}) {
        db::Query q(c);
        q.SetSQL("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIAL, SEQUENCIALLOJAORIGEM, CODIGOLOJA, "
                 "CODIGOPRODUTO, ESTOQUEATUAL) VALUES (:SEQ, 1, 3, 'P', 1)");
        q.ParamByName("SEQ").AsLargeInt(seq);
        q.ExecSQL();
        EXPECT_EQ(Scalar(c, "SELECT RPL_LOGESTOQUE FROM PADRAO"), std::to_string(seq));
    }
    EXPECT_EQ(Scalar(c, "SELECT GEN_ID(GEN_RPL_LOGESTOQUE_REC_ID, 0) FROM RDB$DATABASE"), "0");
}

}  // namespace
