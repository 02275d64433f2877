/*
 * Sets up and reads the test state that the receiver tests use in a store database and a central
 * database. AddStoreTestObjects runs isql to create the TESTE_* sequences, tables, exception and
 * triggers on RPL_LOGESTOQUE_REC. FailAt writes TESTE_FALHA, so it needs those objects to exist
 * first. The log readers share ReadLog, which maps five selected columns into LogRow. ReceivedLog
 * and ReceivedBatches rely on the after-insert trigger having filled TESTE_ORDEM.
 */
#include "tests/receiver/ReceiverTestSupport.h"

#include "platform/db/Query.h"
#include "platform/db/Transaction.h"

namespace receivertest {

void AddStoreTestObjects(const testdb::TestDatabase& store) {
    // SET TERM switches the terminator to ^ so the semicolons inside trigger bodies don't end a
    // statement, and it is switched back before COMMIT. A commit failure works in two steps: the
    // after-insert trigger only marks the transaction through a USER_TRANSACTION context variable,
    // and the ON TRANSACTION COMMIT trigger raises only when it sees that mark. All entries share
    // one failure count, G_TESTE_FALHAS. Firebird sequences are not undone by rollback, so VEZES=2
    // fails the first two attempts and lets the third through.
    testdb::RunIsql(store.Path(),
                    "SET TERM ^ ;\n"
                    "CREATE SEQUENCE G_TESTE_ORDEM^\n"
                    "CREATE SEQUENCE G_TESTE_FALHAS^\n"
                    "CREATE TABLE TESTE_ORDEM (ORDEM BIGINT, SEQUENCIAL BIGINT, TRANSACAO BIGINT)^\n"
                    "CREATE TABLE TESTE_FALHA (ONDE VARCHAR(10), SEQUENCIAL BIGINT, VEZES INTEGER)^\n"
                    "CREATE EXCEPTION E_TESTE_FALHA 'falha de teste'^\n"
                    "CREATE TRIGGER TESTE_ORDEM_AI FOR RPL_LOGESTOQUE_REC ACTIVE AFTER INSERT POSITION 10 AS\n"
                    "BEGIN\n"
                    "  INSERT INTO TESTE_ORDEM VALUES (NEXT VALUE FOR G_TESTE_ORDEM, NEW.SEQUENCIAL, CURRENT_TRANSACTION);\n"
                    "  IF (EXISTS (SELECT 1 FROM TESTE_FALHA WHERE ONDE = 'COMMIT' AND SEQUENCIAL = NEW.SEQUENCIAL)) THEN\n"
                    "    RDB$SET_CONTEXT('USER_TRANSACTION', 'TESTE_FALHA', NEW.SEQUENCIAL);\n"
                    "END^\n"
                    "CREATE TRIGGER TESTE_FALHA_BI FOR RPL_LOGESTOQUE_REC ACTIVE BEFORE INSERT POSITION 10 AS\n"
                    "DECLARE N BIGINT;\n"
                    "BEGIN\n"
                    "  IF (EXISTS (SELECT 1 FROM TESTE_FALHA WHERE ONDE = 'INSERT' AND SEQUENCIAL = NEW.SEQUENCIAL\n"
                    "              AND (VEZES IS NULL OR VEZES > GEN_ID(G_TESTE_FALHAS, 0)))) THEN\n"
                    "  BEGIN\n"
                    "    N = GEN_ID(G_TESTE_FALHAS, 1);\n"
                    "    EXCEPTION E_TESTE_FALHA;\n"
                    "  END\n"
                    "END^\n"
                    "CREATE TRIGGER TESTE_FALHA_COMMIT ACTIVE ON TRANSACTION COMMIT POSITION 0 AS\n"
                    "DECLARE N BIGINT;\n"
                    "BEGIN\n"
                    "  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'TESTE_FALHA') IS NOT NULL AND\n"
                    "      EXISTS (SELECT 1 FROM TESTE_FALHA WHERE ONDE = 'COMMIT'\n"
                    "              AND SEQUENCIAL = RDB$GET_CONTEXT('USER_TRANSACTION', 'TESTE_FALHA')\n"
                    "              AND (VEZES IS NULL OR VEZES > GEN_ID(G_TESTE_FALHAS, 0)))) THEN\n"
                    "  BEGIN\n"
                    "    N = GEN_ID(G_TESTE_FALHAS, 1);\n"
                    "    EXCEPTION E_TESTE_FALHA;\n"
                    "  END\n"
                    "END^\n"
                    "SET TERM ; ^\n"
                    "COMMIT;\n");
}

// When times is nullopt, VEZES stays NULL, which the triggers treat as failing every time. With
// times=0 the row never fails, because 0 > counter is false while the counter is at or above zero.
void FailAt(db::Connection& store, FailWhere where, int64_t sequencial, std::optional<int> times) {
    db::Query q(store);
    q.SetSQL("INSERT INTO TESTE_FALHA (ONDE, SEQUENCIAL, VEZES) VALUES (:ONDE, :SEQUENCIAL, :VEZES)");
    // Every value other than Insert maps to "COMMIT".
    q.ParamByName("ONDE").AsString(where == FailWhere::Insert ? "INSERT" : "COMMIT");
    q.ParamByName("SEQUENCIAL").AsLargeInt(sequencial);
    if (times)
        q.ParamByName("VEZES").AsInteger(*times);
    else
        q.ParamByName("VEZES").Clear();
    q.ExecSQL();
}

// Gives a SQL-like tuple for test failure messages. Only produto is quoted. For example, {5,
// nullopt, 3, "P1", "1"} becomes (5, NULL, 3, 'P1', 1).
std::string ToString(const LogRow& r) {
    return "(" + std::to_string(r.sequencial) + ", " + (r.origem ? std::to_string(*r.origem) : "NULL") + ", " +
           std::to_string(r.loja) + ", '" + r.produto + "', " + r.estoque + ")";
}

namespace {

// Expects the columns in this order: SEQUENCIAL, SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO,
// ESTOQUEATUAL. It opens the query itself. A NULL text column becomes "NULL", so it compares equal
// to the literal text "NULL".
std::vector<LogRow> ReadLog(db::Query& q) {
    std::vector<LogRow> rows;
    for (q.Open(); !q.Eof(); q.Next()) {
        LogRow r;
        r.sequencial = q.Fields(0).AsLargeInt();
        if (!q.Fields(1).IsNull()) r.origem = q.Fields(1).AsLargeInt();
        r.loja = q.Fields(2).AsInteger();
        r.produto = q.Fields(3).IsNull() ? "NULL" : q.Fields(3).AsString();
        r.estoque = q.Fields(4).IsNull() ? "NULL" : q.Fields(4).AsString();
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

// Leaves out the rows of exceptStore and sorts by central SEQUENCIAL. This gives the list that a
// store's ReceivedLog is compared against.
std::vector<LogRow> CentralLog(db::Connection& central, int exceptStore) {
    db::Query q(central);
    q.SetSQL("SELECT SEQUENCIAL, SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL "
             "FROM RPL_LOGESTOQUE_REC WHERE CODIGOLOJA <> :LOJA ORDER BY SEQUENCIAL");
    q.ParamByName("LOJA").AsInteger(exceptStore);
    return ReadLog(q);
}

// The LEFT JOIN with NULLS FIRST puts rows that have no TESTE_ORDEM entry first, sorted by
// SEQUENCIAL. These are rows inserted before the triggers existed. All other rows follow in
// trigger order.
std::vector<LogRow> ReceivedLog(db::Connection& store) {
    db::Query q(store);
    q.SetSQL("SELECT R.SEQUENCIAL, R.SEQUENCIALLOJAORIGEM, R.CODIGOLOJA, R.CODIGOPRODUTO, R.ESTOQUEATUAL "
             "FROM RPL_LOGESTOQUE_REC R LEFT JOIN TESTE_ORDEM O ON O.SEQUENCIAL = R.SEQUENCIAL "
             "ORDER BY O.ORDEM NULLS FIRST, R.SEQUENCIAL");
    return ReadLog(q);
}

// Groups rows by the transaction the trigger recorded and orders the groups by each one's first
// insert. For example, 5 rows in one transaction and then 3 in another give {5, 3]. The join
// counts only rows still present in RPL_LOGESTOQUE_REC.
std::vector<int> ReceivedBatches(db::Connection& store) {
    db::Query q(store);
    q.SetSQL("SELECT O.TRANSACAO, COUNT(*) FROM TESTE_ORDEM O "
             "JOIN RPL_LOGESTOQUE_REC R ON R.SEQUENCIAL = O.SEQUENCIAL "
             "GROUP BY O.TRANSACAO ORDER BY MIN(O.ORDEM)");
    std::vector<int> sizes;
    for (q.Open(); !q.Eof(); q.Next()) sizes.push_back(q.Fields(1).AsInteger());
    return sizes;
}

// Inserts all rows in one explicit transaction and commits at the end. Open is used because
// RETURNING yields the database-assigned SEQUENCIAL as a row. With first=1 and count=3 you get
// origem 1..3, products P1..P3 and stock 1..3.
std::vector<int64_t> AddCentralRows(db::Connection& central, int loja, int count, int first) {
    db::Transaction tx(central);
    tx.StartTransaction();
    db::Query q(central, &tx);
    q.SetSQL("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
             "VALUES (:O, :L, :P, :E) RETURNING SEQUENCIAL");
    std::vector<int64_t> seqs;
    for (int i = first; i < first + count; ++i) {
        q.ParamByName("O").AsInteger(i);
        q.ParamByName("L").AsInteger(loja);
        q.ParamByName("P").AsString("P" + std::to_string(i));
        q.ParamByName("E").AsInteger(i);
        q.Open();
        seqs.push_back(q.Fields(0).AsLargeInt());
        q.Close();
    }
    tx.Commit();
    return seqs;
}

// SELECT * means the values follow the column order of FILIAIS.
std::vector<std::string> RegisterRow(db::Connection& connection, int codigo) {
    db::Query q(connection);
    q.SetSQL("SELECT * FROM FILIAIS WHERE CODIGO = :C");
    q.ParamByName("C").AsInteger(codigo);
    q.Open();
    std::vector<std::string> values;
    if (!q.Eof())
        for (size_t i = 0; i < q.FieldCount(); ++i)
            values.push_back(q.Fields(i).IsNull() ? "NULL" : q.Fields(i).AsString());
    q.Close();
    return values;
}

}  // namespace receivertest
