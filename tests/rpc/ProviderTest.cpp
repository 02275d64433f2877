// Providers over a real central database, reached by client datasets over real TCP.

#include <gtest/gtest.h>

#include <thread>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/rpc/ClientDataSet.h"
#include "platform/rpc/DataSetProvider.h"
#include "platform/rpc/DSProviderConnection.h"
#include "platform/rpc/SQLConnection.h"
#include "tests/rpc/CentralLikeServer.h"
#include "tests/rpc/TestServer.h"
#include "tests/support/TestDb.h"

using namespace std::chrono_literals;

namespace {

using rpctest::CentralLike;
using rpctest::providerLog;

// Each test gets its own central database, a direct connection that seeds and checks it, a TCP
// server whose class is CentralLike, and a client connection and provider connection that datasets
// reach the server through.
class Providers : public ::testing::Test {
protected:
    void SetUp() override {
        // The static is assigned before the server starts, so the instances it creates for later
        // sessions see this test's database parameters.
        CentralLike::params = central.Params();
        direct.Params() = central.Params();
        direct.Open();
        // PAIRS has no key, so identical rows can exist. "Mixed Case" has names that only match
        // when quoted.
        direct.ExecSQL("CREATE TABLE PAIRS (A INTEGER, B INTEGER)");
        direct.ExecSQL("CREATE TABLE \"Mixed Case\" (\"Key\" INTEGER NOT NULL PRIMARY KEY, \"Qty\" INTEGER)");
        // FILIAIS rows 2 and 3 are the ones later tests read, edit and count; CommandTextRefused
        // expects exactly these two.
        direct.ExecSQL("INSERT INTO FILIAIS (CODIGO, CNPJ) VALUES (2, '11222333000181')");
        direct.ExecSQL("INSERT INTO FILIAIS (CODIGO, CNPJ) VALUES (3, '11222333000262')");
        // The log is shared by every test, so it is emptied here so that the counts of reads and
        // applies start from zero.
        providerLog.Clear();
        // Replaces the TestServer's default class with CentralLike under the same name. It has to
        // be set before Start so that the first session already gets it.
        server.ServerClass.OnGetClass = [](rpc::DSServerClass&, rpc::PersistentClass& c) {
            c = rpc::PersistentClass::Of<CentralLike>("TServerMethods1");
        };
        server.Start();
        // Configure writes the bound port into the parameters, so it must come after Start.
        server.Configure(ConnServer);
        DSPServer.ServerClassName = "TServerMethods1";
        DSPServer.SQLConnection = &ConnServer;
        ConnServer.Open();
    }

    // A client dataset as the store services declare theirs.
    void Declare(rpc::ClientDataSet& cds, const std::string& name, const std::string& provider) {
        // The packet size of 500 is what the fetch tests count against. The reconcile handler only
        // records "dataset name - message", which tests compare whole or by substring. It leaves
        // the action as it was given.
        cds.Name = name;
        cds.RemoteServer = &DSPServer;
        cds.ProviderName = provider;
        cds.PacketRecords = 500;
        cds.OnReconcileError = [this](rpc::ClientDataSet& DataSet, const rpc::ReconcileError& E, rpc::UpdateKind,
                                      rpc::ReconcileAction&) { reconciled.push_back(DataSet.Name + " - " + E.what()); };
    }

    // Reads the first column of the first row through the direct connection. NULL comes back as
    // -1, which is how the watermark checks tell NULL apart from a number.
    int64_t Scalar(const std::string& sql) {
        db::Query q(direct);
        q.SetSQL(sql);
        q.Open();
        int64_t v = q.Fields(0).IsNull() ? -1 : q.Fields(0).AsLargeInt();
        q.Close();
        return v;
    }

    // Inserts all rows in one EXECUTE BLOCK round-trip. For rows=3, store=3 the rows are
    // (1,3,'P1',0.5), (2,3,'P2',1.0) and (3,3,'P3',1.5). SEQUENCIALLOJAORIGEM runs from 1 to rows,
    // so sums over it are triangular numbers.
    void FillCentralLog(int rows, int store) {
        direct.ExecSQL("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(rows) +
                       ") DO BEGIN INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, "
                       "CODIGOPRODUTO, ESTOQUEATUAL) VALUES (:I, " +
                       std::to_string(store) + ", 'P' || :I, :I * 0.5); I = I + 1; END END");
    }

    testdb::TestDatabase central{testdb::Kind::Central};
    db::Connection direct;
    rpctest::TestServer server;
    rpc::SQLConnection ConnServer;
    rpc::DSProviderConnection DSPServer;
    // Filled by the OnReconcileError handler that Declare installs, in the order the errors
    // arrive.
    std::vector<std::string> reconciled;
};

TEST_F(Providers, PacketsOf500FetchedOnDemand) {
    // The rows belong to store 2 while the parameter names store 1. The provider's query still
    // returns all 1234 of them.
    FillCentralLog(1234, 2);
    rpc::ClientDataSet cds;
    Declare(cds, "CDSLogEstoqueREC", "DPCadLogEstoqueREC");
    cds.Params().CreateParam("SEQUENCIAL").AsString("0");
    cds.Params().CreateParam("CODIGOLOJA").AsInteger(1);
    cds.Open();
    // Open brings only the first packet of 500 records.
    EXPECT_EQ(cds.RecordCount(), 500u);
    ASSERT_EQ(cds.FieldCount(), 5u);
    EXPECT_EQ(cds.Fields(0).FieldName(), "SEQUENCIAL");
    EXPECT_EQ(cds.FieldByName("ESTOQUEATUAL").DataType(), db::FieldType::Decimal);
    int n = 0;
    int64_t sum = 0;
    for (; !cds.Eof(); cds.Next()) {
        ++n;
        sum += cds.FieldByName("SEQUENCIALLOJAORIGEM").AsLargeInt();
        // At record 500 the cursor sits on the last record of the first packet. Stepping to 501 is
        // what fetches the second packet and raises the count to 1000.
        if (n == 500) {
            EXPECT_EQ(cds.RecordCount(), 500u);  // the next packet comes only when needed
        }
        if (n == 501) {
            EXPECT_EQ(cds.RecordCount(), 1000u);
        }
    }
    EXPECT_EQ(n, 1234);
    // 1 + 2 + ... + 1234 = 1234 * 1235 / 2 = 761995, which shows that every row came exactly once.
    EXPECT_EQ(sum, 1234 * 1235 / 2);
    // Server threads write the log, so it is read under its mutex.
    std::lock_guard lock(providerLog.mutex);
    // There are three reads: 500, 500 and the remaining 1234 - 1000 = 234. Only the last one
    // reports end of data.
    ASSERT_EQ(providerLog.reads.size(), 3u);
    EXPECT_EQ(providerLog.reads[2].second, 234u);
    EXPECT_TRUE(providerLog.eofs[2].second);
    EXPECT_FALSE(providerLog.eofs[1].second);
}

TEST_F(Providers, FetchOfExactly500ThenNoneClosesTheQuery) {
    FillCentralLog(500, 2);
    rpc::ClientDataSet cds;
    Declare(cds, "CDSLogEstoqueREC", "DPCadLogEstoqueREC");
    cds.Params().CreateParam("SEQUENCIAL").AsString("0");
    cds.Params().CreateParam("CODIGOLOJA").AsInteger(1);
    cds.Open();
    int n = 0;
    for (; !cds.Eof(); cds.Next()) ++n;
    EXPECT_EQ(n, 500);
    {
        std::lock_guard lock(providerLog.mutex);
        // A read that fills the packet exactly does not report end of data. A second read is
        // needed, and it comes back empty with eof.
        ASSERT_EQ(providerLog.reads.size(), 2u);
        EXPECT_EQ(providerLog.reads[0].second, 500u);
        EXPECT_FALSE(providerLog.eofs[0].second);
        EXPECT_EQ(providerLog.reads[1].second, 0u);
        EXPECT_TRUE(providerLog.eofs[1].second);
    }
    // The closed query opens afresh for the next fetch, and sees rows committed since.
    FillCentralLog(3, 3);
    cds.Close();
    cds.Open();
    // Last fetches every remaining packet, so RecordCount covers the whole result.
    cds.Last();
    EXPECT_EQ(cds.RecordCount(), 503u);
}

TEST_F(Providers, ParametersReplaceTheQuerysWithTheirTypes) {
    // Store 3 gets a watermark of 77, while store 2 keeps the NULL it was inserted with.
    direct.ExecSQL("UPDATE FILIAIS SET RPL_INDICEESTOQUE = 77 WHERE CODIGO = 3");
    rpc::ClientDataSet cds;
    Declare(cds, "CDSIndice", "DPIndice");
    cds.Params().CreateParam("CODIGO");
    struct Case {
        int code;
        bool row;
        const char* watermark;
    } cases[] = {{2, true, "0"}, {3, true, "77"}, {9, false, ""}};
    for (const auto& c : cases) {
        // The parameter is changed only while the dataset is closed, so each Open runs the query
        // again with the new value.
        cds.Close();
        cds.Params().ParamByName("CODIGO").AsInteger(c.code);  // declared a string by the query
        cds.Open();
        EXPECT_EQ(!cds.IsEmpty(), c.row) << c.code;
        // Code 9 matches no FILIAIS row. The dataset is empty and the field reads as an empty
        // string.
        EXPECT_EQ(cds.FieldByName("RPL_INDICEESTOQUE").AsString(), c.watermark) << c.code;
    }
    // A parameter the database cannot convert is the call's error; the session goes on.
    rpc::ClientDataSet log;
    Declare(log, "CDSLogEstoqueREC", "DPCadLogEstoqueREC");
    // "abc" reaches a parameter the database must convert, so Open fails. The dataset stays
    // inactive and the same connection serves the retry.
    log.Params().CreateParam("SEQUENCIAL").AsString("abc");
    log.Params().CreateParam("CODIGOLOJA").AsInteger(1);
    EXPECT_THROW(log.Open(), rpc::Error);
    EXPECT_FALSE(log.Active());
    log.Params().ParamByName("SEQUENCIAL").AsString("0");
    EXPECT_NO_THROW(log.Open());
    // A parameter the statement does not have is refused.
    rpc::ClientDataSet extra;
    Declare(extra, "X", "DPIndice");
    extra.Params().CreateParam("CODIGO").AsInteger(2);
    // NOPE is not a parameter of DPIndice's statement, so the request as a whole is refused.
    extra.Params().CreateParam("NOPE").AsInteger(2);
    EXPECT_THROW(extra.Open(), rpc::Error);
}

TEST_F(Providers, CommandTextRefused) {
    rpc::ClientDataSet cds;
    Declare(cds, "CDSIndice", "DPCadFiliais");
    // Client SQL text would replace the provider's statement. The test expects the exact refusal
    // message.
    cds.CommandText = "DELETE FROM FILIAIS";
    try {
        cds.Open();
        ADD_FAILURE() << "SQL text accepted";
    } catch (const rpc::Error& e) {
        EXPECT_STREQ(e.what(), rpc::CommandTextRefused);
    }
    // Both rows are still there, so the DELETE never ran.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FILIAIS"), 2);
    cds.CommandText.clear();
    // With the text cleared, the provider's own statement runs and returns both FILIAIS rows with
    // 18 columns.
    cds.Open();
    EXPECT_EQ(cds.RecordCount(), 2u);
    EXPECT_EQ(cds.FieldCount(), 18u);
}

TEST_F(Providers, EmptyLogGivesFieldsToInsertInto) {
    rpc::ClientDataSet cds;
    Declare(cds, "CDSLogEstoqueRec", "DPLogEstoqueRec");
    // The log table is empty, yet Open still delivers the column definitions, with ESTOQUEATUAL at
    // scale 3, so rows can be inserted.
    cds.Open();
    EXPECT_TRUE(cds.IsEmpty());
    EXPECT_TRUE(cds.Eof());
    ASSERT_EQ(cds.FieldCount(), 4u);
    EXPECT_EQ(cds.Fields(0).FieldName(), "SEQUENCIALLOJAORIGEM");
    EXPECT_EQ(cds.Fields(3).FieldName(), "ESTOQUEATUAL");
    EXPECT_EQ(cds.Fields(3).Def().Scale, 3);
    // Nothing pending: no request.
    EXPECT_EQ(cds.ApplyUpdates(0), 0);
    EXPECT_EQ(providerLog.Applies("DPLogEstoqueRec"), 0u);
}

// 50 inserts of which the 30th fails: none stored, one failed row reported, all 50 pending;
// once the row is mended the same 50 go in one transaction.
TEST_F(Providers, ApplyOf50WhoseThirtiethFailsLeavesNone) {
    rpc::ClientDataSet cds;
    Declare(cds, "CDSLogEstoqueRec", "DPLogEstoqueRec");
    cds.Open();
    for (int i = 1; i <= 50; ++i) {
        cds.Insert();
        cds.FieldByName("SEQUENCIALLOJAORIGEM").AsString(std::to_string(i));
        cds.FieldByName("CODIGOLOJA").AsInteger(2);
        // Row 30 leaves CODIGOPRODUTO NULL, which the insert rejects. The reconcile message names
        // that column.
        if (i != 30) cds.FieldByName("CODIGOPRODUTO").AsString("P" + std::to_string(i));
        cds.FieldByName("ESTOQUEATUAL").AsCurrency(db::Currency{i * 12345});  // 1.2345 * i
        cds.Post();
    }
    EXPECT_EQ(cds.ChangeCount(), 50);
    // With a limit of 0 the first failure ends the apply. One error is returned and the whole
    // transaction is undone.
    EXPECT_EQ(cds.ApplyUpdates(0), 1);
    ASSERT_EQ(reconciled.size(), 1u);
    EXPECT_EQ(reconciled[0].rfind("CDSLogEstoqueRec - ", 0), 0u) << reconciled[0];
    EXPECT_NE(reconciled[0].find("CODIGOPRODUTO"), std::string::npos) << reconciled[0];
    EXPECT_EQ(cds.ChangeCount(), 50);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), 0);
    // The FILIAIS watermark that a successful apply sets (checked below as 50) was rolled back
    // with the inserts.
    EXPECT_EQ(Scalar("SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 2"), -1);  // still NULL

    // Applying again without a change fails the same way, in a new transaction.
    EXPECT_EQ(cds.ApplyUpdates(0), 1);
    EXPECT_EQ(reconciled.size(), 2u);

    // Only row 30 has a NULL product, so exactly one record is edited.
    for (cds.First(); !cds.Eof(); cds.Next())
        if (cds.FieldByName("CODIGOPRODUTO").IsNull()) {
            cds.Edit();
            cds.FieldByName("CODIGOPRODUTO").AsString("P30");
            cds.Post();
        }
    EXPECT_EQ(cds.ApplyUpdates(0), 0);
    EXPECT_EQ(cds.ChangeCount(), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), 50);
    EXPECT_EQ(Scalar("SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 2"), 50);
    // Posted in order, stored in order; 1.2345 goes into NUMERIC(15,3) as 1.235 (rounded).
    EXPECT_EQ(Scalar("SELECT FIRST 1 SEQUENCIALLOJAORIGEM FROM RPL_LOGESTOQUE_REC ORDER BY SEQUENCIAL"), 1);
    EXPECT_EQ(Scalar("SELECT CAST(ESTOQUEATUAL * 1000 AS BIGINT) FROM RPL_LOGESTOQUE_REC "
                     "WHERE SEQUENCIALLOJAORIGEM = 1"),
              1235);
    // Three apply requests reached the provider: the two failed ones and the one that succeeded.
    EXPECT_EQ(providerLog.Applies("DPLogEstoqueRec"), 3u);
    // Applied rows can be let go of; nothing is pending, so no request follows.
    cds.ReleaseAppliedRows();
    EXPECT_EQ(cds.RecordCount(), 0u);
    EXPECT_EQ(cds.ApplyUpdates(0), 0);
    EXPECT_EQ(providerLog.Applies("DPLogEstoqueRec"), 3u);
}

TEST_F(Providers, WhereAllFindsTheRowByEveryColumnNullAsNull) {
    rpc::ClientDataSet cds;
    Declare(cds, "CdsFiliais", "DPFiliais");
    cds.Params().CreateParam("CODIGO").AsInteger(2);
    cds.Open();
    ASSERT_EQ(cds.RecordCount(), 1u);
    EXPECT_TRUE(cds.FieldByName("RPL_ULTIMAATUALIZACAO").IsNull());
    // A NULL datetime reads as the zero date-time rather than raising.
    EXPECT_EQ(cds.FieldByName("RPL_ULTIMAATUALIZACAO").AsDateTime(), rpc::Field::ZeroDateTime());
    db::DateTime stamp = cds.FieldByName("DATAHORA").AsDateTime();
    cds.Edit();
    cds.FieldByName("RPL_ULTIMAATUALIZACAO").AsDateTime(stamp);
    cds.Post();
    EXPECT_EQ(cds.ApplyUpdates(0), 0);  // old value NULL: found by IS NULL
    EXPECT_TRUE(reconciled.empty());
    // Exactly one FILIAIS row now has a stamp, so the update matched row 2 alone.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FILIAIS WHERE RPL_ULTIMAATUALIZACAO IS NOT NULL"), 1);

    // Another writer changes the row between the read and the stamp.
    cds.Close();
    cds.Open();
    // The direct write lands after the dataset read the row. The update, which compares every old
    // column value, then matches no row and fails with RecordChanged.
    direct.ExecSQL("UPDATE FILIAIS SET RPL_ULTIMAATUALIZACAO = '2001-02-03 04:05:06' WHERE CODIGO = 2");
    cds.Edit();
    cds.FieldByName("RPL_ULTIMAATUALIZACAO").AsDateTime(cds.FieldByName("DATAHORA").AsDateTime());
    cds.Post();
    EXPECT_EQ(cds.ApplyUpdates(0), 1);
    ASSERT_EQ(reconciled.size(), 1u);
    EXPECT_EQ(reconciled[0], std::string("CdsFiliais - ") + rpc::RecordChanged);
    // The other writer's 2001 stamp survives, so the failed apply changed nothing.
    EXPECT_EQ(Scalar("SELECT EXTRACT(YEAR FROM RPL_ULTIMAATUALIZACAO) FROM FILIAIS WHERE CODIGO = 2"), 2001);
    EXPECT_EQ(cds.ChangeCount(), 1);  // the failed edit stays pending
    cds.Close();
    EXPECT_EQ(cds.ChangeCount(), 0);  // closing discards it
}

TEST_F(Providers, QuoteOptionWritesNamesInDoubleQuotes) {
    direct.ExecSQL("INSERT INTO \"Mixed Case\" (\"Key\", \"Qty\") VALUES (1, 10)");
    for (const char* provider : {"DPMixed", "DPMixedBare"}) {
        rpc::ClientDataSet cds;
        Declare(cds, provider, provider);
        cds.Open();
        cds.Edit();
        // Distinct values (11 against 12) let the final check tell which provider's update reached
        // the table.
        cds.FieldByName("Qty").AsInteger(provider == std::string("DPMixed") ? 11 : 12);
        cds.Post();
        int errors = cds.ApplyUpdates(0);
        if (provider == std::string("DPMixed")) {
            EXPECT_EQ(errors, 0) << (reconciled.empty() ? "" : reconciled.back());
        } else {
            EXPECT_EQ(errors, 1);  // bare names: the database knows no table MIXED CASE
        }
    }
    // Only the quoted update stored its value. The bare one failed and left 11.
    EXPECT_EQ(Scalar("SELECT \"Qty\" FROM \"Mixed Case\""), 11);
}

TEST_F(Providers, UpdateOfMoreThanOneRecordUndoesTheApply) {
    // The two identical (1,1) rows mean an update located by all columns matches both of them.
    direct.ExecSQL("INSERT INTO PAIRS VALUES (1, 1)");
    direct.ExecSQL("INSERT INTO PAIRS VALUES (1, 1)");
    direct.ExecSQL("INSERT INTO PAIRS VALUES (2, 2)");
    rpc::ClientDataSet cds;
    Declare(cds, "CdsPairs", "DPPairs");
    cds.Open();
    ASSERT_EQ(cds.RecordCount(), 3u);
    for (cds.First(); !cds.Eof(); cds.Next())
        if (cds.FieldByName("A").AsInteger() == 2) {
            cds.Edit();
            cds.FieldByName("B").AsInteger(20);  // would succeed alone
            cds.Post();
        }
    cds.First();
    cds.Edit();
    cds.FieldByName("B").AsInteger(99);  // matches two records
    cds.Post();
    cds.Insert();
    cds.FieldByName("A").AsInteger(3);
    cds.Post();
    // A limit of -1 allows any number of errors. Even so, an update that hits more than one record
    // fails the whole apply, including the edit and insert that would succeed.
    EXPECT_EQ(cds.ApplyUpdates(-1), 1);
    ASSERT_EQ(reconciled.size(), 1u);
    EXPECT_EQ(reconciled[0], std::string("CdsPairs - ") + rpc::TooManyRecords);
    // B sums to 1 + 1 + 2 = 4 as before, so nothing was written.
    EXPECT_EQ(Scalar("SELECT SUM(B) FROM PAIRS"), 4);  // nothing changed
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PAIRS"), 3);
    // The two edits and the insert all stay pending.
    EXPECT_EQ(cds.ChangeCount(), 3);
}

TEST_F(Providers, ErrorLimitNoneSomeOrAny) {
    // Five inserts into a keyed table, two of which collide with an existing key.
    direct.ExecSQL("INSERT INTO \"Mixed Case\" (\"Key\", \"Qty\") VALUES (2, 0)");
    direct.ExecSQL("INSERT INTO \"Mixed Case\" (\"Key\", \"Qty\") VALUES (4, 0)");
    struct Case {
        int maxErrors;
        int stored;     // rows of the five in the table afterwards
        int pending;    // changes still pending in the dataset
        std::size_t reconciles;
    } cases[] = {
        {0, 0, 5, 1},   // the first failure ends it; everything undone
        {1, 0, 5, 2},   // the second failure exceeds the limit
        {2, 3, 2, 2},   // within the limit: the good rows are kept, the failed ones pending
        {-1, 3, 2, 2},  // no limit
    };
    for (const auto& c : cases) {
        // Between cases, only the pre-existing keys 2 and 4 are kept.
        direct.ExecSQL("DELETE FROM \"Mixed Case\" WHERE \"Key\" NOT IN (2, 4)");
        reconciled.clear();
        rpc::ClientDataSet cds;
        Declare(cds, "CdsMixed", "DPMixed");
        cds.Open();
        for (int k = 1; k <= 5; ++k) {
            cds.Append();
            cds.FieldByName("Key").AsInteger(k);
            cds.FieldByName("Qty").AsInteger(k * 10);
            cds.Post();
        }
        EXPECT_EQ(cds.ApplyUpdates(c.maxErrors), static_cast<int>(c.reconciles)) << c.maxErrors;
        // The pre-existing rows have Qty 0, so counting Qty > 0 counts only rows this case
        // inserted. With a limit of 2, keys 1, 3 and 5 are stored and keys 2 and 4 stay pending.
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"Mixed Case\" WHERE \"Qty\" > 0"), c.stored) << c.maxErrors;
        EXPECT_EQ(cds.ChangeCount(), c.pending) << c.maxErrors;
        EXPECT_EQ(reconciled.size(), c.reconciles) << c.maxErrors;
    }
}

TEST_F(Providers, DeleteAndReadOnlyTransactionRefusal) {
    direct.ExecSQL("INSERT INTO PAIRS VALUES (5, NULL)");
    direct.ExecSQL("INSERT INTO PAIRS VALUES (6, 6)");
    rpc::ClientDataSet cds;
    Declare(cds, "CdsPairs", "DPPairs");
    cds.Open();
    cds.Delete();  // the row with a NULL, found by IS NULL
    EXPECT_EQ(cds.ChangeCount(), 1);
    EXPECT_EQ(cds.ApplyUpdates(0), 0);
    // Only (6,6) remains, so the delete matched the NULL row alone.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PAIRS"), 1);
    EXPECT_EQ(Scalar("SELECT A FROM PAIRS"), 6);

    // A provider whose query reads in the read-only transaction cannot write.
    rpc::ClientDataSet indice;
    Declare(indice, "CDSIndice", "DPIndice");
    indice.Params().CreateParam("CODIGO").AsInteger(2);
    indice.Open();
    indice.Edit();
    indice.FieldByName("CODIGO").AsInteger(7);
    indice.Post();
    // DPIndice's query reads in the read-only transaction. The update fails with a read-only
    // message and no FILIAIS row becomes code 7.
    EXPECT_EQ(indice.ApplyUpdates(0), 1);
    ASSERT_EQ(reconciled.size(), 1u);
    EXPECT_NE(reconciled[0].find("read-only"), std::string::npos) << reconciled[0];
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FILIAIS WHERE CODIGO = 7"), 0);
}

TEST_F(Providers, SessionsHaveTheirOwnInstanceAndAttachment) {
    rpc::ClientDataSet a;
    Declare(a, "A", "DPCadFiliais");
    a.Open();
    // A CentralLike instance exists once the first session has made a request.
    EXPECT_EQ(CentralLike::live, 1);
    rpc::SQLConnection other;
    server.Configure(other);
    rpc::DSProviderConnection otherProvider;
    otherProvider.ServerClassName = "TServerMethods1";
    otherProvider.SQLConnection = &other;
    rpc::ClientDataSet b;
    // This dataset is not set up by Declare: it has no reconcile handler and uses the default
    // packet size.
    b.RemoteServer = &otherProvider;
    b.ProviderName = "DPCadFiliais";
    b.Open();  // connects on demand
    EXPECT_EQ(CentralLike::live, 2);
    // This counts remote attachments other than the direct one. Two means each session's instance
    // holds its own database attachment.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                     "AND MON$REMOTE_PROTOCOL IS NOT NULL"),
              2);
    other.Close();
    // A session is freed on the server side after the client closes, so the test polls for up to
    // 10 s instead of checking at once.
    for (int i = 0; i < 1000 && CentralLike::live != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(CentralLike::live, 1);
    // Stop frees the remaining instance before it returns, so the live count and the attachment
    // count can be checked right away.
    server.Server.Stop();
    EXPECT_EQ(CentralLike::live, 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                     "AND MON$REMOTE_PROTOCOL IS NOT NULL"),
              0);
    // The apply whose request cannot reach the server raises and keeps its rows pending.
    a.Edit();
    a.FieldByName("CNPJ").AsString("00000000000000");
    a.Post();
    // The server is gone, so the apply raises instead of returning an error count, and the edit
    // stays pending.
    EXPECT_THROW(a.ApplyUpdates(0), rpc::Error);
    EXPECT_EQ(a.ChangeCount(), 1);
}

}  // namespace
