// The frame's set-ups in the test process: the parameter lists, the defaults without
// tolvena.ini, and the store connection's retry with the alternative password.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/store/InProcessSender.h"

namespace {

using storetest::InProcessSender;

// Returns a copy of `lines` with every entry equal to `text` removed, so a size difference counts
// the occurrences: {"a", "b", "a"} without "a" leaves {"b"}, a difference of 2.
std::vector<std::string> Without(std::vector<std::string> lines, const std::string& text) {
    lines.erase(std::remove(lines.begin(), lines.end(), text), lines.end());
    return lines;
}

// Create(0) unsets STOCKLINK_HUB_PORT and no tolvena.ini is written to the temporary program
// folder, so every value checked here is the module's own default.
TEST(FrameSetUp, DefaultsWithoutTolvenaIni) {
    InProcessSender s;
    auto& m = s.Create(0);
    EXPECT_EQ(m.Name, "StockHubClient");
    EXPECT_EQ(m.DisplayName, "Replicador de Estoque (Sender Client)");
    EXPECT_EQ(m.Timer1.Interval(), 10000u);
    EXPECT_TRUE(m.Timer1.Enabled());
    EXPECT_EQ(m.ConnServer.ConnectionName, "DataSnapCONNECTION");
    EXPECT_EQ(m.DSPServer.ServerClassName, "TServerMethods1");

    // The parameter lists are checked only after Start, which is where the set-ups fill them;
    // Port=2507 below is the central port taken when STOCKLINK_HUB_PORT is unset.
    s.Start();

    const std::vector<std::string> central = {
        "DriverUnit=Data.DBXDataSnap", "CommunicationProtocol=tcp/ip", "DatasnapContext=datasnap/",
        "DriverName=DataSnap",         "HostName=localhost",           "Port=2507",
        "Filters={}",                  "DSAuthenticationUser=",        "DSAuthenticationPassword="};
    // List() is compared as an ordered vector, so both the values and the order of the parameters
    // are part of what this test holds.
    EXPECT_EQ(m.ConnServer.Params().List(), central);
    const std::vector<std::string> local = {"User_Name=SYSDBA",        "Password=",     "Protocol=TCPIP",
                                            "Server=localhost",        "CharacterSet=ISO8859_1",
                                            "PageSize=8192",           "Database=C:\\TESTE SPED\\TOLVENA.FDB",
                                            "DriverID=FB"};
    EXPECT_EQ(m.ConnBrestovia.Params().List(), local);
    EXPECT_EQ(m.FDPhysFBDriverLink1.VendorLib, "");
    // ASSERT rather than EXPECT, so an empty log ends the test before back() is called on it.
    ASSERT_FALSE(s.Log().empty());
    EXPECT_EQ(s.Log().back(), "Iniciou o Serviço");
}

// A store database with code 3 and no central server: `nobody_` is a free port handed to Create,
// so the central connect always fails and adds its own line to the log.
class LocalRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Host, port and password of the test database server, which Reachable and the primary or
        // alternative password below are built from.
        server_ = testdb::Server();
        store_ = std::make_unique<testdb::TestDatabase>(testdb::Kind::Store, testdb::StoreOptions{{}, 3});
        nobody_ = storetest::FreePort();  // no central server: its lines are left out below
    }

    // Only these four keys are written, so every other key of the section takes its default;
    // `alternativa` is the password tried after the primary one is refused.
    storetest::IniKeys Keys(const std::string& servidor, const std::string& senha, const std::string& alternativa) {
        return {{"Servidor", servidor}, {"Caminho", store_->Path()}, {"Senha", senha}, {"SenhaAlternativa", alternativa}};
    }
    // Servidor in the form "host/port": host "h" and port "p" give "h/p".
    std::string Reachable() const { return server_.host + "/" + server_.port; }

    testdb::ServerEnv server_;
    std::unique_ptr<testdb::TestDatabase> store_;
    uint16_t nobody_ = 0;
};

TEST_F(LocalRetryTest, PrimaryPasswordConnectsAtOnce) {
    InProcessSender s;
    s.WriteIni(Keys(Reachable(), server_.password, "outra"));
    auto& m = s.Create(nobody_);
    s.Start();
    EXPECT_TRUE(m.ConnBrestovia.Connected());
    // The primary password was accepted, so it is the one left in the parameters.
    EXPECT_EQ(m.ConnBrestovia.Params().Value("Password"), server_.password);
    EXPECT_EQ(m.ConnBrestovia.Params().List(),
              (std::vector<std::string>{"User_Name=SYSDBA", "Password=" + server_.password, "Protocol=TCPIP",
                                        "Server=" + Reachable(), "CharacterSet=ISO8859_1", "PageSize=8192",
                                        "Database=" + store_->Path(), "DriverID=FB"}));
    // Without drops each "Conectou no Servidor Local" line, so a size one short of the log means
    // the line appears exactly once.
    EXPECT_EQ(Without(s.Log(), "Conectou no Servidor Local").size() + 1, s.Log().size());
}

TEST_F(LocalRetryTest, RefusedPasswordIsRetriedOnceWithTheAlternativeWhichTheCyclesKeep) {
    InProcessSender s;
    s.WriteIni(Keys(Reachable(), "errada", server_.password));
    auto& m = s.Create(nobody_);
    s.Start();
    EXPECT_TRUE(m.ConnBrestovia.Connected());
    auto lines = s.Log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Conectou no Servidor Local"), 1);
    // No log line mentions "password", so the refused first attempt leaves no trace in the log
    // when the retry succeeds.
    for (const auto& l : lines) EXPECT_EQ(l.find("password"), std::string::npos) << l;
    EXPECT_EQ(lines.back(), "Iniciou o Serviço");

    // The cycle disconnects at its end and the next one connects with the alternative.
    s.Cycle();
    // The cycle closes the store connection at its end, yet keeps the alternative password in the
    // parameters.
    EXPECT_FALSE(m.ConnBrestovia.Connected());
    EXPECT_EQ(m.ConnBrestovia.Params().Value("Password"), server_.password);
    // Opening with the kept parameters shows they still connect; closing again leaves the
    // connection as the cycle left it.
    m.ConnBrestovia.Open();  // the parameters a cycle uses still work
    m.ConnBrestovia.Close();

    // A continue writes the primary password again: now both are wrong, and the retry's
    // failure is what is logged; the alternative stays for the cycles.
    s.WriteIni(Keys(Reachable(), "errada", "tambem-errada"));
    // Continue rereads tolvena.ini, so the primary password is again "errada" and the alternative
    // "tambem-errada".
    s.Continue();
    EXPECT_FALSE(m.ConnBrestovia.Connected());
    // After both are refused, the alternative remains the password the cycles will use.
    EXPECT_EQ(m.ConnBrestovia.Params().Value("Password"), "tambem-errada");
    lines = s.Log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Reiniciou o Serviço");
    // The line just before "Reiniciou o Serviço" is the retry's failure; it is lowercased so the
    // server's message matches "password" whatever its case.
    std::string retry = lines[lines.size() - 2];
    std::transform(retry.begin(), retry.end(), retry.begin(), ::tolower);
    EXPECT_NE(retry.find("password"), std::string::npos) << retry;
}

// Servidor points at a free port with no database server, so the failure is a connect failure and
// not a refused password.
TEST_F(LocalRetryTest, UnreachableServerIsNeitherRetriedNorLogged) {
    InProcessSender s;
    const uint16_t noFirebird = storetest::FreePort();
    s.WriteIni(Keys("127.0.0.1/" + std::to_string(noFirebird), "errada", server_.password));
    auto& m = s.Create(nobody_);
    // Counted after Create, so only the lines Start writes are compared below.
    const auto before = s.Log().size();
    s.Start();
    EXPECT_FALSE(m.ConnBrestovia.Connected());
    EXPECT_EQ(m.ConnBrestovia.Params().Value("Password"), "errada");  // no retry happened
    auto lines = s.Log();
    // Exactly two lines: the failed central connect (to `nobody_`) and the start; the store
    // connection's failure adds none.
    ASSERT_EQ(lines.size(), before + 2) << "only the central connect's line and the start's";
    EXPECT_EQ(lines.back(), "Iniciou o Serviço");

    // The cycle logs the store connection's failure (and the central one's).
    s.Cycle();
    lines = s.Log();
    // The cycle adds two lines: the central and the store connects' failures.
    EXPECT_EQ(lines.size(), before + 4);
    EXPECT_FALSE(m.ConnBrestovia.Connected());
}

}  // namespace
