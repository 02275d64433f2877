// The receive cycle in the test process, against StockHubService running as a service and
// real central and store databases.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/db/Query.h"
#include "tests/receiver/InProcessReceiver.h"
#include "tests/receiver/ReceiverTestSupport.h"
#include "tests/store/CentralServerSuite.h"

namespace {

using receivertest::FailWhere;
using receivertest::IniKeys;
using receivertest::LogRow;
using storetest::Exec;
using storetest::QueryInt;

// The receiving store's code; central rows of this store are not pulled unless the store code
// reads as 0.
constexpr int kStore = 3;

// Takes the first n rows, or all of them when n is larger.
std::vector<LogRow> Prefix(const std::vector<LogRow>& rows, size_t n) {
    return {rows.begin(), rows.begin() + long(std::min(n, rows.size()))};
}

class ReceiverCycleTest : public storetest::CentralServerSuite {
protected:
    void SetUp() override {
        // The suite sets hub_ once; hubError_ says why the server did not start.
        ASSERT_NE(hub_, nullptr) << hubError_;
        Fresh();
    }

    // New central and store databases and a new receiver folder.
    void Fresh() {
        // The old receiver is released before its databases are replaced.
        receiver_.reset();
        NewDatabases(kStore, [](const testdb::TestDatabase&, const testdb::TestDatabase& store) {
            receivertest::AddStoreTestObjects(store);
        });
        receiver_ = std::make_unique<receivertest::InProcessReceiver>();
        receiver_->WriteIni(Keys());
    }

    // The receiver goes first, then the test's own connections.
    void TearDown() override {
        receiver_.reset();
        centralConn_.reset();
        storeConn_.reset();
    }

    // The module, started: both connections set up as a service start makes them.
    TStockPullClient& Start(uint16_t port = 0) {
        // Port 0 means the hub's port. Any other value lets a test aim at a port where nothing
        // listens.
        auto& m = receiver_->Create(port ? port : hub_->Port());
        receiver_->Start();
        return m;
    }

    // Start writes three lines, so anything after them comes from cycles.
    std::vector<std::string> CycleLog() {
        auto l = receiver_->Log();
        // After the three lines of the start.
        return l.size() <= 3 ? std::vector<std::string>{} : std::vector<std::string>(l.begin() + 3, l.end());
    }

    std::vector<LogRow> Received() { return receivertest::ReceivedLog(*storeConn_); }
    std::vector<LogRow> Expected() { return receivertest::CentralLog(*centralConn_, kStore); }

    std::unique_ptr<receivertest::InProcessReceiver> receiver_;
};

TEST_F(ReceiverCycleTest, RegisterIsCopiedWithCentralNullsAsTheyArrive) {
    Exec(*centralConn_,
         "INSERT INTO FILIAIS (CODIGO, CNPJ, INSCRICAOESTADUAL, INSCRICAOMUNICIPAL, RAZAOSOCIAL, NOMEFANTASIA,"
         " ENDERECO, NUMERO, COMPLEMENTO, BAIRRO, CODIGOCIDADE, CODIGOESTADO, CEP, EMAIL, TELEFONE,"
         " RPL_INDICEESTOQUE, RPL_ULTIMAATUALIZACAO, ATIVA) VALUES (1, '11111111000101', 'IE1', 'IM1',"
         " 'Farmácia São João Ltda', 'São João', 'Rua A', 10, 'Sala 1', 'Centro', 3550308, 35, '01000-000',"
         " 'a@b.c', '1133334444', 17, '2024-05-06 07:08:09', 'Y')");
    Exec(*centralConn_,
         "INSERT INTO FILIAIS (CODIGO, CNPJ, INSCRICAOESTADUAL, INSCRICAOMUNICIPAL, RAZAOSOCIAL, NOMEFANTASIA,"
         " ENDERECO, NUMERO, COMPLEMENTO, BAIRRO, CODIGOCIDADE, CODIGOESTADO, CEP, EMAIL, TELEFONE,"
         " RPL_INDICEESTOQUE, RPL_ULTIMAATUALIZACAO, ATIVA) VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
         " NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    // The store already holds 2 (other values) and 9, which the central register lacks.
    Exec(*storeConn_,
         "INSERT INTO FILIAIS (CODIGO, CNPJ, NUMERO, CODIGOCIDADE, CODIGOESTADO, RPL_INDICEESTOQUE,"
         " RPL_ULTIMAATUALIZACAO, ATIVA) VALUES (2, '22222222000102', 5, 6, 7, 8, '2020-01-01 00:00:00', 'Y')");
    Exec(*storeConn_, "INSERT INTO FILIAIS (CODIGO, CNPJ, ATIVA) VALUES (9, '99999999000109', 'Y')");
    const auto local9 = receivertest::RegisterRow(*storeConn_, 9);

    Start();
    EXPECT_EQ(receiver_->Cycle(), "");

    EXPECT_EQ(receivertest::RegisterRow(*storeConn_, 1), receivertest::RegisterRow(*centralConn_, 1));
    // Central NULLs arrive as empty text, 0 for the numeric columns, NULL for the watermark and
    // the active flag, and the zero date for the timestamp. The local values of store 2 are
    // overwritten.
    const std::vector<std::string> nulls = {"2", "", "", "", "", "", "", "0", "", "", "0", "0", "", "", "",
                                            "NULL", "1899-12-30 00:00:00.0000", "NULL"};
    EXPECT_EQ(receivertest::RegisterRow(*storeConn_, 2), nulls);
    // Store 9 is missing from the central register, and it is kept as it was.
    EXPECT_EQ(receivertest::RegisterRow(*storeConn_, 9), local9);
    // Copying the register writes no log lines.
    EXPECT_TRUE(CycleLog().empty());

    // Every cycle copies it again.
    Exec(*centralConn_, "UPDATE FILIAIS SET NOMEFANTASIA = 'Outro', ATIVA = 'N' WHERE CODIGO = 1");
    // A second cycle copies the register again and picks up the central change.
    EXPECT_EQ(receiver_->Cycle(), "");
    EXPECT_EQ(receivertest::RegisterRow(*storeConn_, 1), receivertest::RegisterRow(*centralConn_, 1));
}

// An empty central register leaves the local one alone, and rows are pulled all the same.
TEST_F(ReceiverCycleTest, EmptyCentralRegisterLeavesTheLocalOneAndStillPulls) {
    Exec(*storeConn_, "INSERT INTO FILIAIS (CODIGO, CNPJ, ATIVA) VALUES (9, '99999999000109', 'Y')");
    const auto local9 = receivertest::RegisterRow(*storeConn_, 9);
    receivertest::AddCentralRows(*centralConn_, 2, 3);

    Start();
    EXPECT_EQ(receiver_->Cycle(), "");
    EXPECT_EQ(receivertest::RegisterRow(*storeConn_, 9), local9);
    EXPECT_EQ(QueryInt(*storeConn_, "SELECT COUNT(*) FROM FILIAIS"), 1);
    EXPECT_EQ(Received(), Expected());
    EXPECT_EQ(Received().size(), 3u);
}

TEST_F(ReceiverCycleTest, RowsArriveWithTheirCentralNumbersAndValues) {
    // Store 2 enters the central register, so the copy brings it into the store, where its
    // watermark can be checked.
    Exec(*centralConn_, "INSERT INTO FILIAIS (CODIGO, CNPJ) VALUES (2, '2')");
    Exec(*centralConn_,
         "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL)"
         " VALUES (NULL, 2, 'AÇÚCAR', NULL)");
    Exec(*centralConn_,
         "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL)"
         " VALUES (41, 2, 'AÇÚCAR', 1.250)");
    // Moving the generator makes the next central number 1001. The store must keep that number
    // rather than renumber.
    Exec(*centralConn_, "SET GENERATOR GEN_RPL_LOGESTOQUE_REC_ID TO 1000");
    Exec(*centralConn_,
         "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL)"
         " VALUES (9000000000, 4, 'X', -3.5)");

    Start();
    EXPECT_EQ(receiver_->Cycle(), "");
    // A NULL origin stays absent, a NULL stock arrives as 0.000, and stocks are compared as text
    // with three places.
    const std::vector<LogRow> want = {{1, std::nullopt, 2, "AÇÚCAR", "0.000"},
                                      {2, 41, 2, "AÇÚCAR", "1.250"},
                                      {1001, 9000000000LL, 4, "X", "-3.500"}};
    EXPECT_EQ(Received(), want);
    // The store's own triggers ran: last number pulled, stock per store, watermark of store 2.
    EXPECT_EQ(QueryInt(*storeConn_, "SELECT RPL_LOGESTOQUE FROM PADRAO"), 1001);
    EXPECT_EQ(QueryInt(*storeConn_,
                       "SELECT CAST(ESTOQUEATUAL * 1000 AS BIGINT) FROM ESTOQUEFILIAIS"
                       " WHERE CODIGOLOJA = 2 AND CODIGOPRODUTO = 'AÇÚCAR'"),
              1250);
    // Store 2's watermark becomes 41, the origin number of its last row.
    EXPECT_EQ(QueryInt(*storeConn_, "SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 2"), 41);
}

// Store code and watermark: which central rows a cycle asks for.
TEST_F(ReceiverCycleTest, WatermarkAndStoreCode) {
    // Each case prepares the store, runs one cycle, and checks which central numbers arrived.
    struct Case {
        const char* name;
        const char* padrao;  // statement on the store's PADRAO before the cycle, or nullptr
        int64_t heldOfStore2;  // a local row of store 2 with this number (0: none)
        int64_t heldOfOwn;     // a local row of the store itself (0: none)
        std::vector<int> pulledStores;
    };
    // The store's code 3 keeps its own rows out. A held store-2 row numbered 5 means only central
    // numbers above 5 are pulled. A held own row does not raise the watermark. With no PADRAO row
    // or a NULL code, the code reads as 0, so store 3's rows come too.
    const std::vector<Case> cases = {
        {"no local row: watermark 0", nullptr, 0, 0, {2, 4}},
        {"local row of store 2 sets the watermark", nullptr, 5, 0, {2, 4}},
        {"own rows do not count", nullptr, 0, 1000, {2, 4}},
        {"no PADRAO row: store code 0", "DELETE FROM PADRAO", 0, 0, {2, 3, 4}},
        {"NULL store code: store code 0", "UPDATE PADRAO SET CODIGOLOJA = NULL", 0, 0, {2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case after the first starts from new databases and a new receiver.
        if (&c != &cases.front()) Fresh();
        // Central rows 1..9: stores 2, 3, 4 in turn.
        for (int i = 0; i < 3; ++i)
            for (int loja : {2, 3, 4}) receivertest::AddCentralRows(*centralConn_, loja, 1, i + 1);
        // The hand-made local rows use origin 99, so they can be told apart from pulled rows
        // below.
        if (c.heldOfStore2)
            Exec(*storeConn_, "INSERT INTO RPL_LOGESTOQUE_REC VALUES (" + std::to_string(c.heldOfStore2) +
                                  ", 99, 2, 'P99', 1)");
        if (c.heldOfOwn)
            Exec(*storeConn_, "INSERT INTO RPL_LOGESTOQUE_REC VALUES (" + std::to_string(c.heldOfOwn) +
                                  ", 99, 3, 'P99', 1)");
        if (c.padrao) Exec(*storeConn_, c.padrao);
        Exec(*storeConn_, "DELETE FROM TESTE_ORDEM");

        Start();
        EXPECT_EQ(receiver_->Cycle(), "");
        std::vector<int64_t> want;
        // CentralLog with -1 lists every central row. A row is wanted when its number is above the
        // held store-2 row and its store is one the case expects.
        for (const auto& r : receivertest::CentralLog(*centralConn_, -1))
            if (r.sequencial > c.heldOfStore2 &&
                std::find(c.pulledStores.begin(), c.pulledStores.end(), r.loja) != c.pulledStores.end())
                want.push_back(r.sequencial);
        std::vector<int64_t> got;
        for (const auto& r : Received())
            if (r.origem != 99) got.push_back(r.sequencial);
        EXPECT_EQ(got, want);
    }
}

// Watches a file for being opened.
class OpenWatch {
public:
    // The nonblocking inotify watch records every open of the file from now on.
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK)) {
        inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenWatch() { ::close(fd_); }
    // read gets nothing when no event is pending, because of the nonblocking flag. Reading
    // consumes the events, so each call sees only opens since the last one.
    bool Opened() {
        char buf[4096];
        return ::read(fd_, buf, sizeof buf) > 0;
    }

private:
    int fd_;
};

TEST_F(ReceiverCycleTest, NothingAboveTheWatermarkReadsNoSettingsAndWritesNothing) {
    receiver_->WriteIni(Keys({{"MonitorarComando", "1"}}));
    // Only store 3's own rows exist, so nothing lies above the watermark.
    receivertest::AddCentralRows(*centralConn_, kStore, 5);  // only the store's own rows
    auto& m = Start();
    // COALESCE turns NULL into -1 so the value can be compared after the cycle.
    const int64_t before = QueryInt(*storeConn_, "SELECT COALESCE(RPL_LOGESTOQUE, -1) FROM PADRAO");

    OpenWatch watch(receiver_->IniPath());
    EXPECT_EQ(receiver_->Cycle(), "");
    EXPECT_FALSE(watch.Opened()) << "tolvena.ini was read";
    EXPECT_TRUE(CycleLog().empty());
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(QueryInt(*storeConn_, "SELECT COALESCE(RPL_LOGESTOQUE, -1) FROM PADRAO"), before);
    EXPECT_FALSE(m.TransLogEstoqueREC.Active());
    EXPECT_FALSE(m.ConnServer.Connected());
    EXPECT_FALSE(m.ConnBrestovia.Connected());

    // The next cycle connects both sides again, and reads the settings once there are rows.
    receivertest::AddCentralRows(*centralConn_, 2, 1);
    // The second cycle finds a row, so it opens the ini, connects and pulls it.
    EXPECT_EQ(receiver_->Cycle(), "");
    EXPECT_TRUE(watch.Opened());
    EXPECT_EQ(Received().size(), 1u);
}

TEST_F(ReceiverCycleTest, MonitorarComandoSwitchesTheTwoProgressLines) {
    // Absent, 0 and non-numeric values leave the progress lines off; 1 and 7 turn them on.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"0", false}, {"abc", false}, {"1", true}, {"7", true}};
    Start();
    int pulled = 0;
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value.value_or("absent"));
        receiver_->WriteIni(value ? Keys({{"MonitorarComando", *value}}) : Keys());
        // Two new rows each round, numbered after those already pulled, so each cycle has exactly
        // two to report.
        receivertest::AddCentralRows(*centralConn_, 2, 2, pulled + 1);
        pulled += 2;
        // The log size before the cycle marks where this cycle's lines begin.
        const size_t before = receiver_->Log().size();
        EXPECT_EQ(receiver_->Cycle(), "");
        auto log = receiver_->Log();
        std::vector<std::string> lines(log.begin() + long(before), log.end());
        if (on)
            EXPECT_EQ(lines, (std::vector<std::string>{"Iniciando envio de registros", "Finalizou o envio de 2 registro(s)"}));
        else
            EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(Received(), Expected());
}

TEST_F(ReceiverCycleTest, CommitEveryFiftyRows) {
    struct Case {
        int rows;
        std::vector<int> batches;  // empty: one per 50 rows
        int rowsPerFetch = 10000;
    };
    // Beyond two packets of 500; and the fetch opened again every 120 rows (inside a packet).
    const std::vector<Case> cases = {{50, {50}}, {120, {50, 50, 20}}, {1234, {}}, {1234, {}, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.rowsPerFetch) + " per fetch");
        if (&c != &cases.front()) Fresh();
        receiver_->WriteIni(Keys({{"MonitorarComando", "1"}}));
        receivertest::AddCentralRows(*centralConn_, 2, c.rows);
        auto& m = Start();
        // RowsPerFetch is set after Start and before the cycle; 120 makes the fetch reopen inside
        // a 500-row packet.
        m.RowsPerFetch = c.rowsPerFetch;
        EXPECT_EQ(receiver_->Cycle(), "");
        EXPECT_EQ(CycleLog(), (std::vector<std::string>{"Iniciando envio de registros",
                                                        "Finalizou o envio de " + std::to_string(c.rows) +
                                                            " registro(s)"}));
        EXPECT_EQ(Received(), Expected());
        auto batches = receivertest::ReceivedBatches(*storeConn_);
        if (!c.batches.empty()) {
            EXPECT_EQ(batches, c.batches);
        } else {
            // 1234 rows give (1234 + 49) / 50 = 25 batches, the last holding 1234 % 50 = 34. Cases
            // with a multiple of 50 rows list their batches instead.
            EXPECT_EQ(batches.size(), size_t(c.rows + 49) / 50);
            EXPECT_EQ(batches.back(), c.rows % 50);
        }
    }
}

// A real failure in the middle of the pull: nothing is stored past a row that is missing,
// and later cycles fill in exactly what is missing.
TEST_F(ReceiverCycleTest, FailureInTheMiddleLeavesNothingSkipped) {
    struct Case {
        const char* name;
        FailWhere where;
        int row;                  // 1-based position among the 130 pulled rows
        std::optional<int> times;  // nullopt: every time
        size_t storedAfterFirst;
        bool cycleRaises;
        std::vector<std::string> firstLog;
        std::vector<size_t> laterStored;  // rows held after each later cycle
    };
    // A failed batch commit after row 100 keeps the first 50 rows and does not raise. A failed
    // final commit keeps 100 and raises. A failed insert of row 75 keeps the 74 rows before it and
    // raises. When the failure happens only once, the next cycle completes all 130 rows; when it
    // happens every time, the count stays put.
    const std::vector<Case> cases = {
        {"batch commit after row 100 fails once", FailWhere::Commit, 100, 1, 50, false,
         {"Iniciando envio de registros", "Finalizou o envio de 50 registro(s)"}, {130}},
        {"batch commit after row 100 fails every time", FailWhere::Commit, 100, std::nullopt, 50, false,
         {"Iniciando envio de registros", "Finalizou o envio de 50 registro(s)"}, {50, 50}},
        {"final commit fails once", FailWhere::Commit, 130, 1, 100, true, {"Iniciando envio de registros"}, {130}},
        {"insert of row 75 fails once", FailWhere::Insert, 75, 1, 74, true, {"Iniciando envio de registros"}, {130}},
        {"insert of row 75 fails every time", FailWhere::Insert, 75, std::nullopt, 74, true,
         {"Iniciando envio de registros"}, {74, 74}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases.front()) Fresh();
        receiver_->WriteIni(Keys({{"MonitorarComando", "1"}}));
        // Two stores' rows interleaved, so that "ascending" is more than one store's order.
        for (int i = 0; i < 13; ++i) {
            // Thirteen rounds of five rows each for stores 2 and 4 give 130 rows, in alternating
            // blocks.
            receivertest::AddCentralRows(*centralConn_, 2, 5, i * 5 + 1);
            receivertest::AddCentralRows(*centralConn_, 4, 5, i * 5 + 1);
        }
        const auto all = Expected();
        ASSERT_EQ(all.size(), 130u);
        // The failure is set on the store database at the central number of the chosen row, for
        // the given number of times.
        receivertest::FailAt(*storeConn_, c.where, all[size_t(c.row - 1)].sequencial, c.times);

        Start();
        // Cycle returns the message of whatever escaped it, or an empty string.
        const std::string error = receiver_->Cycle();
        if (c.cycleRaises)
            EXPECT_NE(error.find("falha de teste"), std::string::npos) << error;
        else
            EXPECT_EQ(error, "");
        EXPECT_EQ(CycleLog(), c.firstLog);
        // What is held is always a prefix of the central rows, so no row is ever skipped.
        EXPECT_EQ(Received(), Prefix(all, c.storedAfterFirst));

        for (size_t held : c.laterStored) {
            // Later cycles run regardless of errors; only their stored count is checked.
            receiver_->Cycle();
            EXPECT_EQ(Received(), Prefix(all, held));
        }
        // The stock table shows the newest row of each store and product that is held.
        EXPECT_EQ(QueryInt(*storeConn_, "SELECT COUNT(*) FROM ESTOQUEFILIAIS"),
                  int64_t(Received().size()));
    }
}

TEST_F(ReceiverCycleTest, CentralServerUnreachable) {
    Exec(*centralConn_, "INSERT INTO FILIAIS (CODIGO, CNPJ) VALUES (2, '2')");
    receivertest::AddCentralRows(*centralConn_, 2, 3);
    // A free port has nothing listening, so the start's first log line is the refused central
    // connection, while the local one succeeds.
    auto& m = Start(storetest::FreePort());
    auto log = receiver_->Log();
    ASSERT_EQ(log.size(), 3u);
    // The refusal text is kept as logged, so the cycle's line can be compared without spelling out
    // its wording.
    const std::string refused = log[0];
    EXPECT_EQ(log[1], "Conectou no Servidor Local");

    EXPECT_EQ(receiver_->Cycle(), "");
    log = receiver_->Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3], refused);
    // Without the central side, neither the register nor any row is copied.
    EXPECT_EQ(QueryInt(*storeConn_, "SELECT COUNT(*) FROM FILIAIS"), 0);
    EXPECT_TRUE(Received().empty());
    EXPECT_FALSE(m.ConnServer.Connected());
    EXPECT_FALSE(m.ConnBrestovia.Connected());
    // Both connections are closed after the failed cycle, and the timer stays on so a later cycle
    // tries again.
    EXPECT_TRUE(m.Timer1.Enabled());
}

TEST_F(ReceiverCycleTest, ReconcileErrorWritesTheMessageAlone) {
    auto& m = Start();
    rpc::ReconcileAction action = rpc::ReconcileAction::Skip;
    // The reconcile handler logs only the error's message and leaves the action as Skip.
    m.CDSLogEstoqueRecReconcileError(m.CDSLogEstoqueREC, rpc::ReconcileError("violação de chave"),
                                     rpc::UpdateKind::Insert, action);
    EXPECT_EQ(action, rpc::ReconcileAction::Skip);
    EXPECT_EQ(receiver_->Log().back(), "violação de chave");
}

}  // namespace
