// The send cycle in the test process, against StockHubService running as a service and
// real central and store databases.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "tests/store/CentralServerSuite.h"
#include "tests/store/InProcessSender.h"

namespace {

using storetest::CentralRows;
using storetest::IniKeys;
using storetest::QueryInt;

// The store code written to PADRAO and to the register row; CentralRows, Watermark and Heartbeat
// are all read for this code.
constexpr int kStore = 3;

// Lines that start with `prefix`: rfind from position 0 can only match at the start.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

class SenderCycleTest : public storetest::CentralServerSuite {
protected:
    // The suite's server failed to start when `hub_` is null; the ASSERT ends the test with its
    // error before anything uses it.
    void SetUp() override {
        ASSERT_NE(hub_, nullptr) << hubError_;
        // The store code and the registered code are both 3, so by default the store is known to
        // the central register.
        NewDatabases(kStore, kStore);
        sender_ = std::make_unique<storetest::InProcessSender>();
        // Keys() with no extras, so MonitorarComando is absent and the progress lines stay off
        // unless a test rewrites the file.
        sender_->WriteIni(Keys());
    }

    // A central database with a register row for `registered`, and a store database whose
    // PADRAO holds `storeCode` (nullopt: NULL, logging off).
    void NewDatabases(std::optional<int> storeCode, int registered) {
        // The base class's NewDatabases is named explicitly because this two-argument overload
        // hides it; the lambda only prepares the central database, with one register row for
        // `registered`.
        CentralServerSuite::NewDatabases(storeCode, [&](const testdb::TestDatabase& central, const testdb::TestDatabase&) {
            storetest::PrepareCentral(central, {registered});
        });
    }

    TStockHubClient& Start(uint16_t port = 0) {
        // Port 0 means the suite's running server; a test passes a free port to make the central
        // connect fail.
        auto& m = sender_->Create(port ? port : hub_->Port());
        sender_->Start();
        return m;
    }

    // Appends rows to the store's outgoing log in one transaction: product "P<i>", stock i,
    // except where `product` or `stock` say otherwise (stock nullopt: NULL). Returns their numbers.
    std::vector<int64_t> LogRows(int count, const std::map<int, std::string>& product = {},
                                 const std::map<int, std::optional<int>>& stock = {}) {
        // All rows are committed together, so a cycle sees either every one of them or none.
        db::Transaction tx(*storeConn_);
        tx.StartTransaction();
        db::Query q(*storeConn_, &tx);
        q.SetSQL("INSERT INTO RPL_LOGESTOQUE_ENV (CODIGOPRODUTO, ESTOQUEATUAL) VALUES (:P, :E) RETURNING SEQUENCIAL");
        std::vector<int64_t> seqs;
        for (int i = 1; i <= count; ++i) {
            auto p = product.find(i);
            // Default product "P<i>": row 2 becomes "P2" unless `product` maps 2 to another code.
            q.ParamByName("P").AsString(p == product.end() ? "P" + std::to_string(i) : p->second);
            auto s = stock.find(i);
            // Stock for row i: absent from `stock`, the value i; mapped to a number, that number;
            // mapped to nullopt, the parameter is cleared to NULL.
            if (s == stock.end())
                q.ParamByName("E").AsInteger(i);
            else if (s->second)
                q.ParamByName("E").AsInteger(*s->second);
            else
                q.ParamByName("E").Clear();
            // The statement is opened rather than executed because of RETURNING; the numbers are
            // kept in insertion order.
            q.Open();
            seqs.push_back(q.Fields(0).AsLargeInt());
            q.Close();
        }
        tx.Commit();
        return seqs;
    }

    int64_t LocalCount() { return QueryInt(*storeConn_, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_ENV"); }

    // The origin numbers of the central rows for kStore, in the order CentralRows returns them.
    std::vector<int64_t> CentralOrigins() {
        std::vector<int64_t> out;
        for (const auto& r : CentralRows(*centralConn_, kStore)) out.push_back(r.origem);
        return out;
    }

    std::unique_ptr<storetest::InProcessSender> sender_;
};

TEST_F(SenderCycleTest, StartConnectsBothSidesInOrder) {
    auto& m = Start();
    EXPECT_TRUE(m.ConnServer.Connected());
    EXPECT_TRUE(m.ConnBrestovia.Connected());
    EXPECT_EQ(sender_->Log(), (std::vector<std::string>{"Conectou no Servidor Central", "Conectou no Servidor Local",
                                                         "Iniciou o Serviço"}));
    sender_->Cycle();
    // The cycle closes both connections at its end while the timer stays enabled for the next one.
    EXPECT_FALSE(m.ConnServer.Connected());
    EXPECT_FALSE(m.ConnBrestovia.Connected());
    EXPECT_TRUE(m.Timer1.Enabled());
}

TEST_F(SenderCycleTest, InitialLoadCopiesEveryStockedProductAndSendsTheWholeLogInOrder) {
    // PADRAO's code is NULL here, so the products below are inserted with the logging off and
    // leave no log rows.
    NewDatabases(std::nullopt, kStore);  // products first, with the logging off
    sender_->WriteIni(Keys());
    storetest::Exec(*storeConn_,
                    "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) SELECT 'A', 5 FROM RDB$DATABASE UNION ALL "
                    "SELECT 'B', -2.5 FROM RDB$DATABASE UNION ALL SELECT 'C', 0 FROM RDB$DATABASE UNION ALL "
                    "SELECT 'D', NULL FROM RDB$DATABASE");
    storetest::Exec(*storeConn_, "UPDATE PADRAO SET CODIGOLOJA = 3");
    // Setting the code turns the logging on, so only this update logs a row: the count of 1
    // asserted below.
    storetest::Exec(*storeConn_, "UPDATE PRODUTOS SET ESTOQUEATUAL = 6 WHERE CODIGO = 'A'");
    ASSERT_EQ(LocalCount(), 1);

    Start();
    sender_->Cycle();

    // The initial load copies only products with a non-zero stock: A (6) and B (-2.5), giving 3
    // local rows with the update's.
    EXPECT_EQ(LocalCount(), 3) << "A and B copied; C (0.000) and D (NULL) left out";
    auto rows = CentralRows(*centralConn_, kStore);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].origem, 1);
    EXPECT_EQ(rows[0].produto, "A");
    EXPECT_EQ(rows[0].estoque, "6.000");
    std::map<std::string, std::string> copied = {{rows[1].produto, rows[1].estoque}, {rows[2].produto, rows[2].estoque}};
    EXPECT_EQ(copied, (std::map<std::string, std::string>{{"A", "6.000"}, {"B", "-2.500"}}));
    EXPECT_LT(rows[1].origem, rows[2].origem);
    // Watermark 3 is the highest number sent: row 1 from the update plus the two copies.
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), 3);
    EXPECT_NE(storetest::Heartbeat(*centralConn_, kStore), "");

    sender_->Cycle();  // watermark 3: no second load, nothing to send
    EXPECT_EQ(LocalCount(), 3);
    EXPECT_EQ(CentralRows(*centralConn_, kStore).size(), 3u);
}

TEST_F(SenderCycleTest, EmptyStoreSendsNothingAndStampsTheRegister) {
    Start();
    sender_->Cycle();
    EXPECT_EQ(LocalCount(), 0);
    EXPECT_TRUE(CentralRows(*centralConn_, kStore).empty());
    // With nothing sent the watermark stays at -1, while the heartbeat is still stamped.
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), -1);
    EXPECT_NE(storetest::Heartbeat(*centralConn_, kStore), "");
    sender_->Cycle();
    EXPECT_EQ(LocalCount(), 0);
}

class SenderBatchTest : public SenderCycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(SenderBatchTest, FiftyRowsPerCentralTransactionAndTheRestAtTheEnd) {
    const int n = GetParam();
    // MonitorarComando 1 turns the progress lines on, so the "Iniciou o envio" and "Finalizou o
    // envio" lines can be checked.
    sender_->WriteIni(Keys({{"MonitorarComando", "1"}}));
    auto seqs = LogRows(n);
    Start();
    sender_->Cycle();

    EXPECT_EQ(CentralOrigins(), seqs);
    // Full batches of 50 and then the remainder: 120 gives {50, 50, 20}, 50 gives {50} and 1 gives
    // {1}.
    std::vector<int> want(n / 50, 50);
    if (n % 50) want.push_back(n % 50);
    EXPECT_EQ(storetest::BatchSizes(*centralConn_), want);
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), seqs.back());
    EXPECT_NE(storetest::Heartbeat(*centralConn_, kStore), "");
    auto log = sender_->Log();
    EXPECT_EQ(Matching(log, "Iniciou o envio"), std::vector<std::string>{"Iniciou o envio de registros"});
    EXPECT_EQ(Matching(log, "Finalizou o envio"),
              std::vector<std::string>{"Finalizou o envio de " + std::to_string(n) + " registro(s)"});

    sender_->Cycle();  // nothing to send: no progress lines
    log = sender_->Log();
    EXPECT_EQ(Matching(log, "Iniciou o envio").size(), 1u);
    EXPECT_EQ(Matching(log, "Finalizou o envio").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, SenderBatchTest, ::testing::Values(1, 50, 120));

TEST_F(SenderCycleTest, ARejectedRowStopsTheSendingAtItsBatch) {
    sender_->WriteIni(Keys({{"MonitorarComando", "1"}}));
    // Row 75 carries the product the central side rejects; it lies in the second batch (rows 51 to
    // 100).
    auto seqs = LogRows(130, {{75, "REJEITADO"}});
    Start();
    sender_->Cycle();

    // Only the first batch of 50 is committed on the central side, and the watermark stops at its
    // last number, `seqs[49]`.
    EXPECT_EQ(CentralOrigins(), std::vector<int64_t>(seqs.begin(), seqs.begin() + 50));
    EXPECT_EQ(storetest::BatchSizes(*centralConn_), std::vector<int>{50});
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), seqs[49]);
    EXPECT_EQ(storetest::Heartbeat(*centralConn_, kStore), "") << "no stamp after a failed apply";
    auto log = sender_->Log();
    auto reconcile = Matching(log, "CDSLogEstoqueRec - ");
    // Two reconcile lines: the failed batch and its second try; the first holds the central side's
    // rejection message.
    ASSERT_EQ(reconcile.size(), 2u) << "the failed batch and its second try";
    EXPECT_NE(reconcile[0].find("produto rejeitado pelo teste"), std::string::npos) << reconcile[0];
    // The finishing line counts 100, the two batches attempted, although only 50 were kept.
    EXPECT_EQ(Matching(log, "Finalizou o envio"), std::vector<std::string>{"Finalizou o envio de 100 registro(s)"});

    sender_->Cycle();  // starts again at row 51 and fails on the same batch
    EXPECT_EQ(CentralRows(*centralConn_, kStore).size(), 50u);
    log = sender_->Log();
    // The second cycle adds two more reconcile lines and counts 50: it started at row 51 and
    // stopped at the same batch.
    EXPECT_EQ(Matching(log, "CDSLogEstoqueRec - ").size(), 4u);
    EXPECT_EQ(Matching(log, "Finalizou o envio").back(), "Finalizou o envio de 50 registro(s)");
    EXPECT_EQ(storetest::Heartbeat(*centralConn_, kStore), "");
}

TEST_F(SenderCycleTest, ANullStockArrivesAsZero) {
    // Row 2 is logged with a NULL stock, which arrives on the central side as "0.000".
    auto seqs = LogRows(2, {}, {{2, std::nullopt}});
    Start();
    sender_->Cycle();
    auto rows = CentralRows(*centralConn_, kStore);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].origem, seqs[1]);
    EXPECT_EQ(rows[1].estoque, "0.000");
}

class MonitorarComandoTest : public SenderCycleTest,
                             public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(MonitorarComandoTest, ProgressLinesOnlyWhenOnAndThereIsSomethingToSend) {
    // A null `value` means MonitorarComando is left out of tolvena.ini.
    auto [value, on] = GetParam();
    sender_->WriteIni(value ? Keys({{"MonitorarComando", value}}) : Keys());
    LogRows(2);
    Start();
    sender_->Cycle();
    sender_->Cycle();  // nothing left to send
    auto log = sender_->Log();
    EXPECT_EQ(Matching(log, "Iniciou o envio").size(), on ? 1u : 0u);
    EXPECT_EQ(Matching(log, "Finalizou o envio").size(), on ? 1u : 0u);
    EXPECT_EQ(CentralRows(*centralConn_, kStore).size(), 2u);
}

// Only "1" and "7" turn the progress lines on; an absent key, "0" and "sim" leave them off.
INSTANTIATE_TEST_SUITE_P(Values, MonitorarComandoTest,
                         ::testing::Values(std::pair<const char*, bool>{nullptr, false},
                                           std::pair<const char*, bool>{"0", false},
                                           std::pair<const char*, bool>{"sim", false},
                                           std::pair<const char*, bool>{"1", true},
                                           std::pair<const char*, bool>{"7", true}),
                         [](const auto& info) {
                             // Test names such as "Value_7" or "Absent"; the values are
                             // alphanumeric, so the names stay valid identifiers.
                             return info.param.first ? std::string("Value_") + info.param.first : std::string("Absent");
                         });

TEST_F(SenderCycleTest, UnreachableCentralServerTouchesNothing) {
    // The insert logs a row, so there is something the cycle could have sent or loaded.
    storetest::Exec(*storeConn_, "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('A', 3)");
    const auto before = LocalCount();
    const uint16_t nobody = storetest::FreePort();
    auto& m = Start(nobody);
    const auto lines = sender_->Log().size();
    sender_->Cycle();
    auto log = sender_->Log();
    // The failed central connect is the cycle's only line, and it names the port it tried.
    ASSERT_EQ(log.size(), lines + 1) << "one line: the failed connect";
    EXPECT_NE(log.back().find(std::to_string(nobody)), std::string::npos) << log.back();
    // No initial load ran: the store's log has no more rows than before the cycle.
    EXPECT_EQ(LocalCount(), before) << "no initial load";
    EXPECT_EQ(storetest::Heartbeat(*centralConn_, kStore), "");
    EXPECT_FALSE(m.ConnServer.Connected());
    EXPECT_FALSE(m.ConnBrestovia.Connected());
    EXPECT_TRUE(m.Timer1.Enabled());
}

TEST_F(SenderCycleTest, UnreachableStoreDatabaseTouchesNothing) {
    LogRows(3);
    // Servidor is pointed at a free port, so the store connection fails while the central one
    // succeeds.
    sender_->WriteIni(Keys({{"Servidor", "127.0.0.1/" + std::to_string(storetest::FreePort())}}));
    auto& m = Start();
    const auto lines = sender_->Log().size();
    sender_->Cycle();
    EXPECT_EQ(sender_->Log().size(), lines + 1) << "one line: the failed connect";
    // Nothing reaches the central side and no heartbeat is stamped; the central connection is
    // closed again at the cycle's end.
    EXPECT_TRUE(CentralRows(*centralConn_, kStore).empty());
    EXPECT_EQ(storetest::Heartbeat(*centralConn_, kStore), "");
    EXPECT_FALSE(m.ConnServer.Connected());
    EXPECT_TRUE(m.Timer1.Enabled());
}

TEST_F(SenderCycleTest, AStoreWithoutRegisterRowWaitsWithoutCopyingItsStock) {
    // The store's code is 7 while the register only has a row for 3.
    NewDatabases(7, kStore);  // the register knows store 3 only
    sender_->WriteIni(Keys());
    storetest::Exec(*storeConn_, "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('A', 3)");
    ASSERT_EQ(LocalCount(), 1);
    Start();
    sender_->Cycle();
    sender_->Cycle();
    EXPECT_EQ(LocalCount(), 1) << "no initial load while unregistered";
    EXPECT_EQ(QueryInt(*centralConn_, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), 0);
    auto log = sender_->Log();
    // The "Loja 7 sem cadastro" line is logged once across two cycles.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Loja 7 sem cadastro no Servidor Central: nada foi enviado"), 1);

    // Once the register row exists, the next cycle loads A once (2 local rows), sends both rows
    // and moves the watermark to 2.
    storetest::Exec(*centralConn_, "INSERT INTO FILIAIS (CODIGO, ATIVA) VALUES (7, 'Y')");
    sender_->Cycle();
    EXPECT_EQ(LocalCount(), 2) << "one initial load once the row exists";
    EXPECT_EQ(QueryInt(*centralConn_, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC WHERE CODIGOLOJA = 7"), 2);
    EXPECT_EQ(storetest::Watermark(*centralConn_, 7), 2);
}

// Another attachment of the store database, as the store's application would hold one.
class AppTransaction {
public:
    // A separate attachment and transaction, rolled back on destruction when still active, so
    // triggers log rows that stay uncommitted to the sender.
    explicit AppTransaction(const testdb::TestDatabase& store) : conn_(store.Params()), tx_(conn_) {
        conn_.Open();
        tx_.StartTransaction();
    }
    ~AppTransaction() {
        if (tx_.Active()) tx_.Rollback();
    }
    void Exec(const std::string& sql) {
        db::Query q(conn_, &tx_);
        q.SetSQL(sql);
        q.ExecSQL();
    }
    // MAX is read inside this transaction, so it includes the row its own update logged before
    // commit.
    int64_t LastLogged() {
        db::Query q(conn_, &tx_);
        q.SetSQL("SELECT MAX(SEQUENCIAL) FROM RPL_LOGESTOQUE_ENV");
        q.Open();
        return q.Fields(0).AsLargeInt();
    }
    void Commit() { tx_.Commit(); }

private:
    db::Connection conn_;
    db::Transaction tx_;
};

TEST_F(SenderCycleTest, ARowCommittedAfterAHigherOneIsSentExactlyOnceInOrder) {
    storetest::Exec(*storeConn_, "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('P1', 1)");
    storetest::Exec(*storeConn_, "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('P2', 2)");
    Start();
    sender_->Cycle();  // the two logged rows and the initial load's copies
    const int64_t w0 = storetest::Watermark(*centralConn_, kStore);
    // 4: the two rows logged by the inserts plus the initial load's two copies.
    ASSERT_EQ(w0, 4);

    AppTransaction slow(*store_);
    slow.Exec("UPDATE PRODUTOS SET ESTOQUEATUAL = 11 WHERE CODIGO = 'P1'");
    const int64_t s1 = slow.LastLogged();
    AppTransaction quick(*store_);
    quick.Exec("UPDATE PRODUTOS SET ESTOQUEATUAL = 22 WHERE CODIGO = 'P2'");
    const int64_t s2 = quick.LastLogged();
    quick.Commit();
    ASSERT_LT(s1, s2);

    // What a plain watermark reads now: only the later row. Sent, it would move the
    // watermark to s2, and s1, committed afterwards, would lie below it for good.
    std::vector<int64_t> plain;
    {
        // Read through the test's own connection outside both open transactions, so only committed
        // rows show.
        db::Query q(*storeConn_);
        q.SetSQL("SELECT SEQUENCIAL FROM RPL_LOGESTOQUE_ENV WHERE SEQUENCIAL > :W ORDER BY SEQUENCIAL");
        q.ParamByName("W").AsLargeInt(w0);
        for (q.Open(); !q.Eof(); q.Next()) plain.push_back(q.Fields(0).AsLargeInt());
    }
    EXPECT_EQ(plain, std::vector<int64_t>{s2});

    sender_->Cycle();  // the open transaction holds s2 back
    // The cycle sends nothing: the watermark stays at `w0` and the central side still has 4 rows.
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), w0);
    EXPECT_EQ(CentralRows(*centralConn_, kStore).size(), 4u);

    slow.Commit();
    sender_->Cycle();
    sender_->Cycle();
    auto rows = CentralRows(*centralConn_, kStore);
    std::vector<int64_t> origins;
    for (const auto& r : rows) origins.push_back(r.origem);
    // Each number is sent once and in order: s1, committed after s2, still comes before it.
    EXPECT_EQ(origins, (std::vector<int64_t>{1, 2, 3, 4, s1, s2}));
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), s2);
    // The central stock rows show both updates, 11 for P1 and 22 for P2.
    EXPECT_EQ(QueryInt(*centralConn_, "SELECT CAST(ESTOQUEATUAL AS INTEGER) FROM ESTOQUEFILIAIS "
                                      "WHERE CODIGOLOJA = 3 AND CODIGOPRODUTO = 'P1'"),
              11);
    EXPECT_EQ(QueryInt(*centralConn_, "SELECT CAST(ESTOQUEATUAL AS INTEGER) FROM ESTOQUEFILIAIS "
                                      "WHERE CODIGOLOJA = 3 AND CODIGOPRODUTO = 'P2'"),
              22);
}

TEST_F(SenderCycleTest, TheInitialLoadRunsOnceWhileItsRowsWait) {
    // PADRAO's code is NULL while P1 and P2 are inserted, so they log nothing; setting it to 3
    // turns the logging on.
    NewDatabases(std::nullopt, kStore);
    sender_->WriteIni(Keys());
    storetest::Exec(*storeConn_, "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('P1', 1)");
    storetest::Exec(*storeConn_, "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('P2', 2)");
    storetest::Exec(*storeConn_, "UPDATE PADRAO SET CODIGOLOJA = 3");

    AppTransaction open(*store_);
    // The uncommitted insert of P3 logs a row through the trigger, which holds every later row
    // back.
    open.Exec("INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('P3', 3)");
    Start();
    sender_->Cycle();
    sender_->Cycle();
    // Two cycles make only one copy of P1 and P2 (2 committed rows), and nothing is sent while
    // P3's transaction is open.
    EXPECT_EQ(LocalCount(), 2) << "one copy of the stock, not one per cycle";
    EXPECT_TRUE(CentralRows(*centralConn_, kStore).empty());

    open.Commit();
    sender_->Cycle();
    // After the commit, the one cycle sends all three rows; the next cycle makes no new copies.
    EXPECT_EQ(CentralOrigins(), (std::vector<int64_t>{1, 2, 3}));
    sender_->Cycle();
    EXPECT_EQ(LocalCount(), 3);
    EXPECT_EQ(CentralRows(*centralConn_, kStore).size(), 3u);
}

}  // namespace
