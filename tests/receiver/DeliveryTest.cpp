// StockPullService as a service, and the whole road: two stores whose StockPushService
// sends while their application writes, StockHubService between them, and a third store
// whose StockPullService receives. Every row arrives exactly once, in ascending order.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "tests/receiver/ReceiverTestSupport.h"
#include "tests/store/StoreTestSupport.h"

namespace {

using namespace std::chrono_literals;
using receivertest::LogRow;
using storetest::QueryInt;

// A store service program installed in a folder and a service registry of its own.
class StoreService {
public:
    // Copies the program into its own temporary folder with an ini pointing at the store database.
    // Each instance gets a private registry folder, so two services with the same name can be
    // installed side by side.
    StoreService(const std::string& program, std::string serviceName, const testdb::TestDatabase& store,
                 uint16_t centralPort, const std::string& prefix)
        : name_(std::move(serviceName)), prefix_(prefix), port_(centralPort) {
        std::filesystem::create_directories(Registry());
        program_ = storetest::CopyProgram(program, folder_.Path());
        storetest::WriteIni(folder_.File("tolvena.ini"), storetest::StoreIniKeys(store.Path()));
    }
    // If a started service cannot be stopped, it is killed by pid so none outlives the test. It is
    // always uninstalled, whatever the result.
    ~StoreService() {
        if (started_ && Net("stop").exitCode != 0)
            if (long pid = Pid(); pid > 0) ::kill(pid_t(pid), SIGKILL);
        storetest::RunProcess({program_, "/uninstall", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", Registry()}});
    }

    storetest::ProcessResult Install() {
        return storetest::RunProcess({program_, "/install", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", Registry()}});
    }
    storetest::ProcessResult Uninstall() {
        return storetest::RunProcess({program_, "/uninstall", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", Registry()}});
    }
    // started_ changes only on a successful start or stop, which tells the destructor whether to
    // stop. The environment points at the hub's port and sets a 200 ms timer so cycles come
    // quickly.
    storetest::ProcessResult Net(const std::string& verb) {
        auto r = storetest::Net(Registry(), {verb, name_},
                                {{"STOCKLINK_HUB_PORT", std::to_string(port_)}, {"STOCKLINK_STORE_TIMER_MS", "200"}});
        if (verb == "start" && r.exitCode == 0) started_ = true;
        if (verb == "stop" && r.exitCode == 0) started_ = false;
        return r;
    }
    long Pid() { return storetest::ServicePid(Registry(), name_); }
    std::vector<std::string> Log() const { return storetest::LogLines(folder_.Path(), prefix_); }
    std::string Registry() const { return folder_.File("registry"); }

private:
    testdb::TempDir folder_;
    std::string name_, prefix_, program_;
    uint16_t port_;
    bool started_ = false;
};

std::string StockPullServiceProgram() { return STOCK_PULL_SERVICE_PATH; }

// Starts the central server, creates a central database prepared for stores 1, 2 and 3, and points
// the server at it before any test connects.
class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_ = std::make_unique<storetest::CentralServer>(registry_.Dir());
        central_ = std::make_unique<testdb::TestDatabase>(testdb::Kind::Central);
        storetest::PrepareCentral(*central_, {1, 2, 3});
        hub_->UseDatabase(central_->Path());
        centralConn_ = storetest::Connect(*central_);
    }

    storetest::ServiceRegistry registry_;
    std::unique_ptr<storetest::CentralServer> hub_;
    std::unique_ptr<testdb::TestDatabase> central_;
    std::unique_ptr<db::Connection> centralConn_;
};

TEST_F(DeliveryTest, ReceiverRunsAsAService) {
    // Store 3 receives; the rows to pull belong to store 2.
    testdb::TestDatabase sender(testdb::Kind::Store, {{}, 2});
    testdb::TestDatabase receiver(testdb::Kind::Store, {{}, 3});
    auto senderConn = storetest::Connect(sender);
    auto receiverConn = storetest::Connect(receiver);
    StoreService pull(StockPullServiceProgram(), "StockPullClient", receiver, hub_->Port(), "StockPull_");

    ASSERT_EQ(pull.Install().exitCode, 0);
    // Install writes a unit file, named after the service in lower case, into the private
    // registry.
    auto reg = storetest::ReadFile(pull.Registry() + "/stockpullclient.service");
    EXPECT_NE(reg.find("DisplayName=Replicador de Estoque (Receiver Client)"), std::string::npos) << reg;
    EXPECT_EQ(pull.Log(), std::vector<std::string>{"Instalou o Serviço"});

    // Three rows of store 2 wait on the central database before the service starts.
    receivertest::AddCentralRows(*centralConn_, 2, 3);
    auto r = pull.Net("start");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto log = pull.Log();
    ASSERT_GE(log.size(), 4u);
    // After the install line, the start logs both connections and then the start itself, in this
    // order.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 4),
              (std::vector<std::string>{"Conectou no Servidor Central", "Conectou no Servidor Local", "Iniciou o Serviço"}));
    // WaitFor polls for up to 30 seconds until the receiver holds all three rows.
    EXPECT_TRUE(storetest::WaitFor([&] { return QueryInt(*receiverConn, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC") == 3; }, 30s));
    auto row2 = receivertest::RegisterRow(*receiverConn, 2);
    ASSERT_EQ(row2.size(), 18u);
    // The register row has 18 columns. Its second column must carry the central value, showing the
    // register was copied.
    EXPECT_EQ(row2[1], "10000000000002") << "the register is copied";

    // Two more rows of store 2, added while the service is running, must arrive in a later cycle.
    receivertest::AddCentralRows(*centralConn_, 2, 2, 4);
    EXPECT_TRUE(storetest::WaitFor([&] { return QueryInt(*receiverConn, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC") == 5; }, 30s))
        << "a later cycle pulls the new rows";

    ASSERT_EQ(pull.Net("stop").exitCode, 0);
    // Stopping and uninstalling each add their own last log line.
    EXPECT_EQ(pull.Log().back(), "Parou o Serviço");
    ASSERT_EQ(pull.Uninstall().exitCode, 0);
    EXPECT_EQ(pull.Log().back(), "Desinstalou o Serviço");
}

// The store application: products whose stock changes in many small transactions on two
// attachments, one of which keeps its transactions open a while, so that rows commit out of
// the order of their numbers. Each attachment has products of its own: P0..P9 and P10..P19.
void Application(const testdb::TestDatabase& store, int changes, unsigned seed) {
    // Each writer runs changes/2 transactions. Each transaction sets three random products from
    // its own range of ten to a random stock of 1 to 1000, then waits before committing.
    auto writer = [&](unsigned s, int firstProduct, std::chrono::milliseconds hold) {
        auto conn = storetest::Connect(store);
        std::mt19937 rnd(s);
        for (int i = 0; i < changes / 2; ++i) {
            db::Transaction tx(*conn);
            tx.StartTransaction();
            db::Query q(*conn, &tx);
            q.SetSQL("UPDATE PRODUTOS SET ESTOQUEATUAL = :E WHERE CODIGO = :C");
            for (int k = 0; k < 3; ++k) {
                q.ParamByName("E").AsInteger(int(rnd() % 1000) + 1);
                // Each writer stays on its own ten products, so the two attachments never update
                // the same row.
                q.ParamByName("C").AsString("P" + std::to_string(firstProduct + int(rnd() % 10)));
                q.ExecSQL();
            }
            std::this_thread::sleep_for(hold);
            tx.Commit();
        }
    };
    // The slow writer holds each transaction 40 ms against the fast one's 5 ms. Later-numbered
    // rows therefore often commit first. The seeds are set so a run can be repeated.
    std::thread slow(writer, seed, 0, 40ms);
    writer(seed + 1, 10, 5ms);
    slow.join();
}

TEST_F(DeliveryTest, TwoStoresSendingWhileAThirdReceivesEveryRowOnceInOrder) {
    std::vector<std::unique_ptr<testdb::TestDatabase>> senders;
    for (int code : {1, 2}) {
        // Stores 1 and 2 each get products P0 to P19, with stock p+1.
        senders.push_back(std::make_unique<testdb::TestDatabase>(testdb::Kind::Store, testdb::StoreOptions{{}, code}));
        std::string products;
        for (int p = 0; p < 20; ++p)
            products += "INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('P" + std::to_string(p) + "', " +
                        std::to_string(p + 1) + ");\n";
        testdb::RunIsql(senders.back()->Path(), products + "COMMIT;\n");
    }
    testdb::TestDatabase receiver(testdb::Kind::Store, {{}, 3});
    receivertest::AddStoreTestObjects(receiver);
    auto receiverConn = storetest::Connect(receiver);

    StoreService pull(StockPullServiceProgram(), "StockPullClient", receiver, hub_->Port(), "StockPull_");
    StoreService push1(storetest::StockPushServiceProgram(), "StockHubClient", *senders[0], hub_->Port(), "StockHub_");
    StoreService push2(storetest::StockPushServiceProgram(), "StockHubClient", *senders[1], hub_->Port(), "StockHub_");
    // All three services are installed and started before the applications write, so sending and
    // receiving happen during the writes.
    for (auto* s : {&pull, &push1, &push2}) {
        ASSERT_EQ(s->Install().exitCode, 0);
        auto r = s->Net("start");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // Each store runs 150 transactions of three updates, on both attachments at once.
    std::thread a(Application, std::cref(*senders[0]), 300, 11u);
    std::thread b(Application, std::cref(*senders[1]), 300, 23u);
    a.join();
    b.join();

    std::vector<std::unique_ptr<db::Connection>> senderConns;
    for (auto& s : senders) senderConns.push_back(storetest::Connect(*s));
    // Every outgoing row the two stores logged is what the receiver must end up holding.
    const int64_t sent = QueryInt(*senderConns[0], "SELECT COUNT(*) FROM RPL_LOGESTOQUE_ENV") +
                         QueryInt(*senderConns[1], "SELECT COUNT(*) FROM RPL_LOGESTOQUE_ENV");
    ASSERT_GT(sent, 600);
    const bool arrived = storetest::WaitFor(
        [&] { return QueryInt(*receiverConn, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC") >= sent; }, 120s);
    // A few more cycles: nothing further may arrive.
    std::this_thread::sleep_for(1s);
    // The assertion comes after the extra second, so any row arriving late or twice shows in the
    // size check below.
    ASSERT_TRUE(arrived) << QueryInt(*receiverConn, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC") << " of " << sent;

    const std::vector<LogRow> received = receivertest::ReceivedLog(*receiverConn);
    EXPECT_EQ(int64_t(received.size()), sent);
    // Strictly rising numbers mean no row was inserted out of order and none was inserted twice.
    for (size_t i = 1; i < received.size(); ++i)
        ASSERT_LT(received[i - 1].sequencial, received[i].sequencial) << "inserted out of order at " << i;
    EXPECT_EQ(received, receivertest::CentralLog(*centralConn_, 3));
    // Pulled over many cycles while the stores were still sending, not in one at the end.
    const auto batches = receivertest::ReceivedBatches(*receiverConn);
    // More than five batches under 50 rows means the receiver pulled in many small cycles while
    // the stores were still sending.
    EXPECT_GT(std::count_if(batches.begin(), batches.end(), [](int n) { return n < 50; }), 5);

    for (int code : {1, 2}) {
        SCOPED_TRACE(code);
        // Store code 1 is senderConns[0], and code 2 is senderConns[1].
        db::Connection& store = *senderConns[size_t(code - 1)];
        // Every outgoing row of the store, exactly once.
        std::vector<int64_t> outgoing, origins;
        db::Query q(store);
        q.SetSQL("SELECT SEQUENCIAL FROM RPL_LOGESTOQUE_ENV ORDER BY SEQUENCIAL");
        for (q.Open(); !q.Eof(); q.Next()) outgoing.push_back(q.Fields(0).AsLargeInt());
        for (const auto& r : received)
            if (r.loja == code) origins.push_back(r.origem.value_or(-1));
        // Received rows follow the central order, which interleaves the stores. Sorted origins
        // equal to the store's sorted list means each outgoing row arrived exactly once.
        std::sort(origins.begin(), origins.end());
        EXPECT_EQ(origins, outgoing);

        // The receiver's view of the store's stock is the store's own.
        std::map<std::string, std::string> own, seen;
        q.SetSQL("SELECT CODIGO, ESTOQUEATUAL FROM PRODUTOS");
        for (q.Open(); !q.Eof(); q.Next()) own[q.Fields(0).AsString()] = q.Fields(1).AsString();
        db::Query e(*receiverConn);
        e.SetSQL("SELECT CODIGOPRODUTO, ESTOQUEATUAL FROM ESTOQUEFILIAIS WHERE CODIGOLOJA = :L");
        e.ParamByName("L").AsInteger(code);
        // The receiver's stock per product for this store must equal the store's own. Values are
        // compared as text.
        for (e.Open(); !e.Eof(); e.Next()) seen[e.Fields(0).AsString()] = e.Fields(1).AsString();
        EXPECT_EQ(seen, own);
    }
}

}  // namespace
