// StockPushService as a service: installed, started, paused, continued and stopped through
// the net program, against StockHubService as a service, with its cycle shortened to 300 ms.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "platform/db/Query.h"
#include "tests/store/StoreTestSupport.h"

namespace {

using namespace std::chrono_literals;
using storetest::IniKeys;

// The store code in PADRAO and the register row, and the code Watermark and Heartbeat read.
constexpr int kStore = 3;

// First index at or after `from` holding `text`, or -1 when there is none.
long IndexOf(const std::vector<std::string>& lines, const std::string& text, long from = 0) {
    for (long i = from; i < long(lines.size()); ++i)
        if (lines[size_t(i)] == text) return i;
    return -1;
}

// Last index holding `text`, or -1 when there is none.
long LastIndexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (long i = long(lines.size()) - 1; i >= 0; --i)
        if (lines[size_t(i)] == text) return i;
    return -1;
}

// Each test gets its own service registry, running central server, central database with store 3
// registered, store database, and a copy of the program in `folder_`, where its tolvena.ini and
// log are read.
class SenderServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_ = std::make_unique<storetest::CentralServer>(registry_.Dir());
        central_ = std::make_unique<testdb::TestDatabase>(testdb::Kind::Central);
        storetest::PrepareCentral(*central_, {kStore});
        hub_->UseDatabase(central_->Path());
        store_ = std::make_unique<testdb::TestDatabase>(testdb::Kind::Store, testdb::StoreOptions{{}, kStore});
        centralConn_ = storetest::Connect(*central_);
        storeConn_ = storetest::Connect(*store_);
        program_ = storetest::CopyProgram(storetest::StockPushServiceProgram(), folder_.Path());
        // Taken from the running server; a test may overwrite it before InstallAndStart to point
        // the service at a port with nothing listening.
        centralPort_ = hub_->Port();
        WriteIni();
    }

    void TearDown() override {
        // Only a service not reported as STOPPED is stopped; when the stop fails, the process is
        // killed by its pid, and the uninstall runs in every case.
        if (Query().find("STOPPED") == std::string::npos) {
            if (storetest::Net(registry_.Dir(), {"stop", "StockHubClient"}).exitCode != 0) {
                auto pid = QueryPid();
                if (pid > 0) ::kill(pid_t(pid), SIGKILL);
            }
        }
        storetest::RunProcess({program_, "/uninstall", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", registry_.Dir()}});
    }

    // Rewrites tolvena.ini in the program's folder; `extra` keys override or add to the store's
    // keys.
    void WriteIni(const IniKeys& extra = {}) {
        storetest::WriteIni(folder_.File("tolvena.ini"), storetest::StoreIniKeys(store_->Path(), extra));
    }

    void Install() {
        auto r = storetest::RunProcess({program_, "/install", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", registry_.Dir()}});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // Only these calls pass the hub port and the 300 ms cycle to the service's environment; Query
    // and the stop in TearDown pass neither.
    storetest::ProcessResult Net(const std::string& verb) {
        return storetest::Net(registry_.Dir(), {verb, "StockHubClient"},
                              {{"STOCKLINK_HUB_PORT", std::to_string(centralPort_)}, {"STOCKLINK_STORE_TIMER_MS", "300"}});
    }

    void InstallAndStart() {
        Install();
        auto r = Net("start");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    std::string Query() { return storetest::Net(registry_.Dir(), {"query", "StockHubClient"}).output; }
    long QueryPid() { return storetest::ServicePid(registry_.Dir(), "StockHubClient"); }

    std::vector<std::string> Log() { return storetest::LogLines(folder_.Path()); }
    bool LogHas(const std::string& text) {
        auto l = Log();
        return std::find(l.begin(), l.end(), text) != l.end();
    }

    // Rows in the store's outgoing log, in one statement; returns the highest number.
    int64_t LogRows(int count) {
        // One EXECUTE BLOCK inserts `count` rows, products 'P0' upwards with stock equal to their
        // index, and commits them together.
        testdb::RunIsql(store_->Path(),
                        "SET TERM ^ ;\n"
                        "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN\n"
                        "  WHILE (I < " + std::to_string(count) + ") DO BEGIN\n"
                        "    INSERT INTO RPL_LOGESTOQUE_ENV (CODIGOPRODUTO, ESTOQUEATUAL) VALUES ('P' || :I, :I);\n"
                        "    I = I + 1;\n"
                        "  END\n"
                        "END^\n"
                        "SET TERM ; ^\n"
                        "COMMIT;\n");
        return storetest::QueryInt(*storeConn_, "SELECT MAX(SEQUENCIAL) FROM RPL_LOGESTOQUE_ENV");
    }

    // Polls the central watermark for this store until it equals `seq`, giving up after `timeout`.
    bool SentUpTo(int64_t seq, std::chrono::milliseconds timeout = 30s) {
        return storetest::WaitFor([&] { return storetest::Watermark(*centralConn_, kStore) == seq; }, timeout);
    }

    storetest::ServiceRegistry registry_;
    testdb::TempDir folder_;
    std::unique_ptr<storetest::CentralServer> hub_;
    std::unique_ptr<testdb::TestDatabase> central_, store_;
    std::unique_ptr<db::Connection> centralConn_, storeConn_;
    std::string program_;
    uint16_t centralPort_ = 0;
};

TEST_F(SenderServiceTest, InstallAndUninstallWriteTheirLines) {
    Install();
    // The install writes the service's file in the registry folder with its display name.
    auto reg = storetest::ReadFile(registry_.Dir() + "/stockhubclient.service");
    EXPECT_NE(reg.find("DisplayName=Replicador de Estoque (Sender Client)"), std::string::npos) << reg;
    EXPECT_EQ(Log(), std::vector<std::string>{"Instalou o Serviço"});
    auto r = storetest::RunProcess({program_, "/uninstall", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", registry_.Dir()}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Log(), (std::vector<std::string>{"Instalou o Serviço", "Desinstalou o Serviço"}));
}

TEST_F(SenderServiceTest, StartConnectsBothSidesThenEveryCycleSends) {
    int64_t last = LogRows(3);
    InstallAndStart();
    auto log = Log();
    ASSERT_GE(log.size(), 4u);
    // log[0] is the install's line, so the start's three lines are entries 1 to 3.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 4),
              (std::vector<std::string>{"Conectou no Servidor Central", "Conectou no Servidor Local", "Iniciou o Serviço"}));
    EXPECT_TRUE(SentUpTo(last));
    EXPECT_NE(Query().find("RUNNING"), std::string::npos);

    last = LogRows(2);
    EXPECT_TRUE(SentUpTo(last)) << "a later cycle sends the new rows";
    ASSERT_EQ(Net("stop").exitCode, 0);
    EXPECT_EQ(Log().back(), "Parou o Serviço");
}

TEST_F(SenderServiceTest, CentralServerUnreachableAtStart) {
    centralPort_ = storetest::FreePort();
    LogRows(1);
    InstallAndStart();
    auto log = Log();
    ASSERT_GE(log.size(), 4u);
    // The first line after the install is the failed central connect; it names the port tried.
    const std::string refused = log[1];
    EXPECT_NE(refused.find(std::to_string(centralPort_)), std::string::npos) << refused;
    EXPECT_EQ(log[2], "Conectou no Servidor Local");
    EXPECT_EQ(log[3], "Iniciou o Serviço");
    EXPECT_NE(Query().find("RUNNING"), std::string::npos);
    // The same failure line appears at least three times: each cycle repeats the connect and logs
    // it.
    EXPECT_TRUE(storetest::WaitFor([&] { auto l = Log(); return std::count(l.begin(), l.end(), refused) >= 3; }, 20s))
        << "every cycle logs its failed connect";
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), -1);
}

TEST_F(SenderServiceTest, RefusedPasswordRetriedWithTheAlternativeForEveryCycle) {
    const auto server = testdb::Server();
    WriteIni({{"Senha", "errada"}, {"SenhaAlternativa", server.password}});
    int64_t last = LogRows(2);
    InstallAndStart();
    auto log = Log();
    // Exactly the three start lines after the install: the refused primary password leaves no
    // line.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
              (std::vector<std::string>{"Conectou no Servidor Central", "Conectou no Servidor Local", "Iniciou o Serviço"}));
    EXPECT_TRUE(SentUpTo(last));
    last = LogRows(1);
    EXPECT_TRUE(SentUpTo(last)) << "later cycles connect with the alternative password";
}

TEST_F(SenderServiceTest, UnreachableDatabaseServerIsNotRetriedAndEachCycleLogsIt) {
    // No database server listens at this Servidor, so the wrong Senha is never retried with the
    // alternative.
    WriteIni({{"Servidor", "127.0.0.1/" + std::to_string(storetest::FreePort())}, {"Senha", "errada"}});
    InstallAndStart();
    auto log = Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "Conectou no Servidor Central");
    EXPECT_EQ(log[2], "Iniciou o Serviço");
    EXPECT_TRUE(storetest::WaitFor([&] { return Log().size() >= 5; }, 20s));
    log = Log();
    // The two lines after the start come from cycles and are the same connect failure.
    EXPECT_EQ(log[3], log[4]) << "the same connect failure in every cycle";
    EXPECT_EQ(storetest::Heartbeat(*centralConn_, kStore), "");
}

TEST_F(SenderServiceTest, APausedServiceKeepsSendingAndContinueReloadsTheSettings) {
    InstallAndStart();
    ASSERT_EQ(Net("pause").exitCode, 0);
    EXPECT_EQ(Log().back(), "Pausou o Serviço");
    EXPECT_NE(Query().find("PAUSED"), std::string::npos);
    int64_t last = LogRows(4);
    // The paused service's cycles still send the four rows.
    EXPECT_TRUE(SentUpTo(last)) << "cycles go on while paused";

    // A different SenhaServidorCentral, read by the continue, so the central connect after it is
    // refused.
    WriteIni({{"SenhaServidorCentral", "outra"}});
    ASSERT_EQ(Net("continue").exitCode, 0);
    auto log = Log();
    long cont = LastIndexOf(log, "Reiniciou o Serviço");
    ASSERT_GE(cont, 2);
    // The two lines before "Reiniciou o Serviço" are the continue's central and store connects.
    EXPECT_NE(log[size_t(cont - 2)], "Conectou no Servidor Central") << "the new DataSnap password is refused";
    EXPECT_EQ(log[size_t(cont - 1)], "Conectou no Servidor Local");
    const std::string refused = log[size_t(cont - 2)];
    LogRows(1);
    EXPECT_TRUE(storetest::WaitFor([&] { auto l = Log(); return std::count(l.begin(), l.end(), refused) >= 2; }, 20s));
    // Later cycles keep failing on the central side, so the row logged after the continue is never
    // sent and the watermark stays at `last`.
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), last);
}

TEST_F(SenderServiceTest, AStopDuringACycleLetsTheCycleFinishAndNoOtherStart) {
    WriteIni({{"MonitorarComando", "1"}});
    // 10000 rows keep the cycle sending long enough for the stop to arrive in its middle.
    int64_t last = LogRows(10000);
    InstallAndStart();
    ASSERT_TRUE(storetest::WaitFor([&] { return LogHas("Iniciou o envio de registros"); }, 30s));
    ASSERT_EQ(Net("stop").exitCode, 0);
    auto log = Log();
    long sending = IndexOf(log, "Iniciou o envio de registros");
    long stop = IndexOf(log, "Parou o Serviço");
    long done = IndexOf(log, "Finalizou o envio de 10000 registro(s)");
    EXPECT_LT(sending, stop);
    // The stop line is logged before the cycle's finishing line, and that finishing line is the
    // last one in the log.
    EXPECT_LT(stop, done) << "the stop is logged at once, the cycle completes after it";
    EXPECT_EQ(done, long(log.size()) - 1) << "no cycle after the stop";
    EXPECT_EQ(storetest::Watermark(*centralConn_, kStore), last);
    EXPECT_NE(Query().find("STOPPED"), std::string::npos);
}

TEST_F(SenderServiceTest, AContinueDuringACycleWaitsForItsEnd) {
    WriteIni({{"MonitorarComando", "1"}});
    InstallAndStart();
    ASSERT_EQ(Net("pause").exitCode, 0);
    LogRows(10000);
    ASSERT_TRUE(storetest::WaitFor([&] { return LogHas("Iniciou o envio de registros"); }, 30s));
    ASSERT_EQ(Net("continue").exitCode, 0);
    auto log = Log();
    long done = IndexOf(log, "Finalizou o envio de 10000 registro(s)");
    long cont = LastIndexOf(log, "Reiniciou o Serviço");
    ASSERT_GE(done, 0);
    // The continue's lines follow the cycle's end directly: the finishing line, the two connects
    // and then "Reiniciou o Serviço".
    EXPECT_EQ(cont, done + 3) << "the continue's set-ups waited for the cycle's end";
    EXPECT_EQ(log[size_t(done + 1)], "Conectou no Servidor Central");
    EXPECT_EQ(log[size_t(done + 2)], "Conectou no Servidor Local");
}

TEST_F(SenderServiceTest, AFailingCycleGoesToTheEventLogAndTheNextOneRuns) {
    // Dropping the triggers and the outgoing log table makes every cycle fail on
    // RPL_LOGESTOQUE_ENV.
    testdb::RunIsql(store_->Path(),
                    "DROP TRIGGER TRIG_PRODUTOS_AUI;\nDROP TRIGGER TRIG_PRODUTOS_AD;\n"
                    "DROP TRIGGER RPL_LOGESTOQUE_ENV_BI;\nDROP TABLE RPL_LOGESTOQUE_ENV;\nCOMMIT;\n");
    InstallAndStart();
    auto entries = [&] {
        auto text = storetest::EventLog(registry_.Dir());
        long n = 0;
        // Counts the event log entries of StockPushService; the `++p` moves past each match so
        // find does not stop on it again.
        for (size_t p = 0; (p = text.find("\tStockPushService\t", p)) != std::string::npos; ++p) ++n;
        return n;
    };
    // Two or more entries show that a cycle ran after the first failure, and the service is still
    // reported as RUNNING.
    EXPECT_TRUE(storetest::WaitFor([&] { return entries() >= 2; }, 20s)) << storetest::EventLog(registry_.Dir());
    EXPECT_NE(storetest::EventLog(registry_.Dir()).find("RPL_LOGESTOQUE_ENV"), std::string::npos);
    EXPECT_EQ(storetest::Heartbeat(*centralConn_, kStore), "");
    EXPECT_NE(Query().find("RUNNING"), std::string::npos);
}

}  // namespace
