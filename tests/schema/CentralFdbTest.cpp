/*
 * Checks the Firebird schema of the built CENTRAL.FDB and of a store database by querying the
 * system tables and comparing the rows with fixed expectations. ExpectReplicationObjects holds the
 * checks both databases share: the columns of each table in kTables, primary keys and their index
 * segments, the absence of foreign keys, two domains, three generators at zero, the replication
 * triggers, table ownership, character set, dialect, page size and forced writes. The first test
 * adds checks that only an untouched build passes: disk structure version, empty tables and
 * exactly four user triggers. The second test adds the two triggers a store database has on
 * PRODUTOS.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/schema/SchemaHelpers.h"
#include "tests/support/TestDb.h"

namespace {

using schematest::R;
using schematest::Row;
using schematest::Rows;
using schematest::Scalar;

// Column name and type as declared: a domain name, or the type with its size.
const std::vector<std::pair<std::string, std::vector<Row>>> kTables = {
    {"RPL_LOGESTOQUE_ENV",
     {R({"SEQUENCIAL", "BIGINT", "1"}), R({"CODIGOPRODUTO", "VARCHAR(20)", "0"}),
      R({"ESTOQUEATUAL", "T_QUANTIDADE", "0"})}},
    {"RPL_LOGESTOQUE_REC",
     {R({"SEQUENCIAL", "BIGINT", "1"}), R({"SEQUENCIALLOJAORIGEM", "BIGINT", "0"}),
      R({"CODIGOLOJA", "INTEGER", "0"}), R({"CODIGOPRODUTO", "VARCHAR(20)", "0"}),
      R({"ESTOQUEATUAL", "T_QUANTIDADE", "0"})}},
    {"ESTOQUEFILIAIS",
     {R({"CODIGOLOJA", "INTEGER", "1"}), R({"CODIGOPRODUTO", "VARCHAR(20)", "1"}),
      R({"ESTOQUEATUAL", "T_QUANTIDADE", "0"})}},
    {"FILIAIS",
     {R({"CODIGO", "INTEGER", "1"}), R({"CNPJ", "VARCHAR(14)", "0"}),
      R({"INSCRICAOESTADUAL", "VARCHAR(20)", "0"}), R({"INSCRICAOMUNICIPAL", "VARCHAR(20)", "0"}),
      R({"RAZAOSOCIAL", "VARCHAR(60)", "0"}), R({"NOMEFANTASIA", "VARCHAR(60)", "0"}),
      R({"ENDERECO", "VARCHAR(100)", "0"}), R({"NUMERO", "INTEGER", "0"}),
      R({"COMPLEMENTO", "VARCHAR(40)", "0"}), R({"BAIRRO", "VARCHAR(40)", "0"}),
      R({"CODIGOCIDADE", "INTEGER", "0"}), R({"CODIGOESTADO", "INTEGER", "0"}),
      R({"CEP", "VARCHAR(9)", "0"}), R({"EMAIL", "VARCHAR(60)", "0"}),
      R({"TELEFONE", "VARCHAR(14)", "0"}), R({"RPL_INDICEESTOQUE", "BIGINT", "0"}),
      R({"RPL_ULTIMAATUALIZACAO", "TIMESTAMP", "0"}), R({"ATIVA", "T_YESNO", "0"})}},
    {"PADRAO",
     {R({"CODIGO", "INTEGER", "1"}), R({"CGC", "VARCHAR(18)", "0"}),
      R({"RPL_LOGESTOQUE", "BIGINT", "0"}), R({"CODIGOLOJA", "INTEGER", "0"}),
      R({"RPL_ULTIMAATUALIZACAO", "TIMESTAMP", "0"})}},
    {"PRODUTOS", {R({"CODIGO", "VARCHAR(20)", "1"}), R({"ESTOQUEATUAL", "T_QUANTIDADE", "0"})}},
};

// A column declared with a domain has a field source not starting with 'RDB$', so it reports the
// domain name, as in T_QUANTIDADE. A column with a plain type reports a name built from the type
// code, so a VARCHAR(20) column gives 'VARCHAR(20)'. Any code not listed comes out as 'type ' plus
// the code, so an unexpected type fails the compare and shows that code. A missing NULL flag
// becomes 0, so a nullable column reads "0" and a NOT NULL column reads "1". Rows follow field
// position, so each list in kTables must be in declaration order.
const char* kColumnsSql =
    "SELECT TRIM(RF.RDB$FIELD_NAME), "
    "  CASE WHEN RF.RDB$FIELD_SOURCE NOT STARTING WITH 'RDB$' THEN TRIM(RF.RDB$FIELD_SOURCE) "
    "       WHEN F.RDB$FIELD_TYPE = 8 THEN 'INTEGER' "
    "       WHEN F.RDB$FIELD_TYPE = 16 AND F.RDB$FIELD_SCALE = 0 THEN 'BIGINT' "
    "       WHEN F.RDB$FIELD_TYPE = 35 THEN 'TIMESTAMP' "
    "       WHEN F.RDB$FIELD_TYPE = 37 AND F.RDB$CHARACTER_SET_ID = 21 "
    "            THEN 'VARCHAR(' || F.RDB$CHARACTER_LENGTH || ')' "
    "       ELSE 'type ' || F.RDB$FIELD_TYPE END, "
    "  COALESCE(RF.RDB$NULL_FLAG, 0) "
    "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
    "WHERE RF.RDB$RELATION_NAME = :T ORDER BY RF.RDB$FIELD_POSITION";

// A table that does not exist gives an empty list, and the compare then shows every expected
// column as missing. TRIM in the query removes the padding of the CHAR name columns, so the names
// match the unpadded strings in kTables.
std::vector<Row> Columns(db::Connection& c, const std::string& table) {
    db::Query q(c);
    q.SetSQL(kColumnsSql);
    q.ParamByName("T").AsString(table);
    q.Open();
    std::vector<Row> rows;
    for (; !q.Eof(); q.Next()) rows.push_back(R({q.Fields(0).AsString(), q.Fields(1).AsString(), q.Fields(2).AsString()}));
    return rows;
}

// The objects every replication database carries, checked on the built CENTRAL.FDB and on a
// store database made from the same scripts.
void ExpectReplicationObjects(db::Connection& c) {
    // The table name is streamed into each failure, so a mismatch shows which of the six tables
    // differs.
    for (const auto& [table, columns] : kTables) EXPECT_EQ(Columns(c, table), columns) << table;

    // Each primary key's index carries the same name as its constraint, and none of them is
    // deferrable.
    EXPECT_EQ(Rows(c, "SELECT TRIM(RDB$CONSTRAINT_NAME), TRIM(RDB$INDEX_NAME), TRIM(RDB$RELATION_NAME), "
                      "RDB$DEFERRABLE FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
                      "ORDER BY 1"),
              (std::vector<Row>{R({"PADRAO_PRIMARY", "PADRAO_PRIMARY", "PADRAO", "NO"}),
                           R({"PK_ESTOQUEFILIAIS", "PK_ESTOQUEFILIAIS", "ESTOQUEFILIAIS", "NO"}),
                           R({"PK_FILIAIS", "PK_FILIAIS", "FILIAIS", "NO"}),
                           R({"PK_RPL_LOGESTOQUE_ENV", "PK_RPL_LOGESTOQUE_ENV", "RPL_LOGESTOQUE_ENV", "NO"}),
                           R({"PK_RPL_LOGESTOQUE_REC", "PK_RPL_LOGESTOQUE_REC", "RPL_LOGESTOQUE_REC", "NO"}),
                           R({"PRODUTOS_PRIMARY", "PRODUTOS_PRIMARY", "PRODUTOS", "NO"})}));
    // Segments are ordered by index name and then by position, so the two-column key of
    // ESTOQUEFILIAIS lists CODIGOLOJA before CODIGOPRODUTO. The list also shows that these four
    // tables have no other indexes. PADRAO and PRODUTOS are left out of this check.
    EXPECT_EQ(Rows(c, "SELECT TRIM(I.RDB$INDEX_NAME), TRIM(S.RDB$FIELD_NAME) FROM RDB$INDICES I "
                      "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME "
                      "WHERE I.RDB$RELATION_NAME IN ('RPL_LOGESTOQUE_ENV', 'RPL_LOGESTOQUE_REC', "
                      "'ESTOQUEFILIAIS', 'FILIAIS') ORDER BY 1, S.RDB$FIELD_POSITION"),
              (std::vector<Row>{R({"PK_ESTOQUEFILIAIS", "CODIGOLOJA"}), R({"PK_ESTOQUEFILIAIS", "CODIGOPRODUTO"}),
                           R({"PK_FILIAIS", "CODIGO"}), R({"PK_RPL_LOGESTOQUE_ENV", "SEQUENCIAL"}),
                           R({"PK_RPL_LOGESTOQUE_REC", "SEQUENCIAL"})}));
    // There are no foreign keys anywhere in the database, not only on the tables in kTables.
    EXPECT_EQ(Scalar(c, "SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_TYPE = 'FOREIGN KEY'"),
              "0");

    // domains
    EXPECT_EQ(Rows(c, "SELECT RDB$FIELD_TYPE, RDB$FIELD_SUB_TYPE, RDB$FIELD_PRECISION, RDB$FIELD_SCALE, "
                      "RDB$NULL_FLAG, RDB$DEFAULT_SOURCE, RDB$VALIDATION_SOURCE FROM RDB$FIELDS "
                      "WHERE RDB$FIELD_NAME = 'T_QUANTIDADE'"),
              (std::vector<Row>{R({"16", "1", "15", "-3", std::nullopt, std::nullopt, std::nullopt})}));
    // std::nullopt in an expected row stands for SQL NULL, so T_YESNO has no NULL flag but does
    // have a default and a check.
    EXPECT_EQ(Rows(c, "SELECT RDB$FIELD_TYPE, RDB$CHARACTER_LENGTH, RDB$CHARACTER_SET_ID, RDB$NULL_FLAG, "
                      "RDB$DEFAULT_SOURCE, RDB$VALIDATION_SOURCE FROM RDB$FIELDS WHERE RDB$FIELD_NAME = 'T_YESNO'"),
              (std::vector<Row>{R({"14", "1", "21", std::nullopt, "DEFAULT 'N'",
                              "CHECK((VALUE IS NULL) OR (VALUE IN ('N','Y')))"})}));

    // generators, each at 0 in a fresh database
    EXPECT_EQ(Rows(c, "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
                      "ORDER BY 1"),
              (std::vector<Row>{R({"GEN_FILIAIS_ID"}), R({"GEN_RPL_LOGESTOQUE_ENV_ID"}), R({"GEN_RPL_LOGESTOQUE_REC_ID"})}));
    // GEN_ID with a step of 0 reads a generator without moving it, so running the check does not
    // change the values it checks.
    EXPECT_EQ(Rows(c, "SELECT GEN_ID(GEN_FILIAIS_ID, 0), GEN_ID(GEN_RPL_LOGESTOQUE_ENV_ID, 0), "
                      "GEN_ID(GEN_RPL_LOGESTOQUE_REC_ID, 0) FROM RDB$DATABASE"),
              (std::vector<Row>{R({"0", "0", "0"})}));

    // the four replication triggers: active, position 0
    EXPECT_EQ(Rows(c, "SELECT TRIM(RDB$TRIGGER_NAME), TRIM(RDB$RELATION_NAME), RDB$TRIGGER_TYPE, "
                      "RDB$TRIGGER_SEQUENCE, RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS "
                      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$RELATION_NAME <> 'PRODUTOS' ORDER BY 1"),
              (std::vector<Row>{R({"FILIAIS_BI", "FILIAIS", "1", "0", "0"}),
                           R({"RPL_LOGESTOQUE_ENV_BI", "RPL_LOGESTOQUE_ENV", "1", "0", "0"}),
                           R({"RPL_LOGESTOQUE_REC_BI", "RPL_LOGESTOQUE_REC", "1", "0", "0"}),
                           R({"TRIG_RPL_LOGESTOQUE_REC_AI", "RPL_LOGESTOQUE_REC", "2", "0", "0"})}));

    // owned by SYSDBA; dialect 3, ISO8859_1
    EXPECT_EQ(Scalar(c, "SELECT COUNT(*) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
                        "AND RDB$OWNER_NAME <> 'SYSDBA'"),
              "0");
    // MON$DATABASE has a single row, so the cross join gives exactly one row for the whole
    // database.
    EXPECT_EQ(Rows(c, "SELECT TRIM(D.RDB$CHARACTER_SET_NAME), M.MON$SQL_DIALECT, M.MON$PAGE_SIZE, "
                      "M.MON$FORCED_WRITES FROM RDB$DATABASE D CROSS JOIN MON$DATABASE M"),
              (std::vector<Row>{R({"ISO8859_1", "3", "8192", "1"})}));
}

// ASSERT stops the test when the build output is missing and prints the path it looked for.
TEST(CentralFdb, BuiltDatabaseIsTheEmptySchema) {
    ASSERT_TRUE(std::filesystem::exists(testdb::BuiltCentralFdb())) << testdb::BuiltCentralFdb();
    testdb::TempDir dir;
    std::string copy = dir.File("CENTRAL.FDB");
    // The test connects to a copy in a temporary folder, so the built file stays as the build left
    // it.
    std::filesystem::copy_file(testdb::BuiltCentralFdb(), copy);
    db::Connection c(testdb::ParamsFor(copy));
    ExpectReplicationObjects(c);
    // Firebird 3 writes on-disk structure 12.0
    EXPECT_EQ(Rows(c, "SELECT MON$ODS_MAJOR, MON$ODS_MINOR FROM MON$DATABASE"), (std::vector<Row>{R({"12", "0"})}));
    // Every table in kTables must hold no rows.
    for (const auto& [table, columns] : kTables)
        EXPECT_EQ(Scalar(c, "SELECT COUNT(*) FROM " + table), "0") << table;
    // Four user triggers in total, the same four listed in ExpectReplicationObjects, means the
    // central database has no triggers on PRODUTOS.
    EXPECT_EQ(Scalar(c, "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0"), "4");
}

// The store database is created from the same scripts, so the shared checks must pass unchanged.
// Only the PRODUTOS triggers, which the shared check leaves out, are checked here.
TEST(CentralFdb, StoreDatabaseCarriesTheSameObjectsPlusProductTriggers) {
    testdb::TestDatabase store(testdb::Kind::Store);
    db::Connection c(store.Params());
    ExpectReplicationObjects(c);
    EXPECT_EQ(Rows(c, "SELECT TRIM(RDB$TRIGGER_NAME), RDB$TRIGGER_TYPE, RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS "
                      "WHERE RDB$RELATION_NAME = 'PRODUTOS' ORDER BY 1"),
              (std::vector<Row>{R({"TRIG_PRODUTOS_AD", "6", "0"}), R({"TRIG_PRODUTOS_AUI", "18", "0"})}));
}

}  // namespace
