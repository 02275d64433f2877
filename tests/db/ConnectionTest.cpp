/*
 * Tests db::Connection against the fresh database that DbTest creates. It covers opening, closing
 * and reopening, the server's own error text and gds code when the login, file or host is wrong,
 * and the BeforeConnect hook run ahead of each Open. ConnectString is checked with no server at
 * all.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/db/Client.h"
#include "tests/db/DbFixture.h"

namespace {

using ConnectionTest = DbTest;

// Expects Open to throw. It returns the db::Error text and also stores its gds code when asked. It
// checks that the connection stayed closed. If Open succeeds, it records a test failure and
// returns an empty string.
std::string ConnectError(const db::ConnectionParams& params, int* gds = nullptr) {
    db::Connection c(params);
    try {
        c.Open();
    } catch (const db::Error& e) {
        EXPECT_FALSE(c.Connected());
        if (gds) *gds = e.gdscode();
        return e.what();
    }
    ADD_FAILURE() << "connected";
    return {};
}

TEST_F(ConnectionTest, OpensAndCloses) {
    db::Connection c(params_);
    EXPECT_FALSE(c.Connected());
    c.Open();
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(c.CharacterSet(), "ISO8859_1");
    c.Close();
    EXPECT_FALSE(c.Connected());
    c.Open();  // again, after a close
    EXPECT_TRUE(c.Connected());
}

TEST_F(ConnectionTest, WrongPasswordGivesTheServersText) {
    auto p = params_;
    p.SetValue("Password", "not-the-password");
    int gds = 0;
    std::string msg = ConnectError(p, &gds);
    EXPECT_EQ(msg,
              "Your user name and password are not defined. Ask your database administrator to set "
              "up a Firebird login.");
    // MissingDatabaseGivesTheServersText requires this word to be absent, which keeps the two
    // failures apart.
    EXPECT_NE(msg.find("password"), std::string::npos);
    EXPECT_EQ(gds, 335544472);  // isc_login
}

TEST_F(ConnectionTest, MissingDatabaseGivesTheServersText) {
    auto p = params_;
    std::string missing = dir_.File("NOPE.FDB");
    p.SetValue("Database", missing);
    std::string msg = ConnectError(p);
    EXPECT_NE(msg.find("I/O error during \"open\" operation for file \"" + missing + "\""),
              std::string::npos)
        << msg;
    EXPECT_EQ(msg.find("password"), std::string::npos);
}

TEST_F(ConnectionTest, UnreachableHostGivesTheServersText) {
    auto p = params_;
    p.SetValue("Port", "1");  // nothing listens there
    std::string msg = ConnectError(p);
    // rfind from position 0 checks only that the message starts with this text; more may follow.
    EXPECT_EQ(msg.rfind("Unable to complete network request to host \"127.0.0.1\".", 0), 0u) << msg;
    p.SetValue("Server", "no-such-host.invalid");
    // The port goes back to 3050, the one ConnectString uses by default, so only the unresolvable
    // host can make Open fail.
    p.SetValue("Port", "3050");
    msg = ConnectError(p);
    EXPECT_NE(msg.find("no-such-host.invalid"), std::string::npos) << msg;
}

// Server and Port join as host/port before a colon and the path, with 3050 when no port is given.
// An IPv6 address gets brackets. A port already inside Server is kept as is. Protocol=Local, or no
// Server, gives the bare path. Keys match without regard to case.
TEST(ConnectString, FromTheParameters) {
    struct {
        std::vector<std::string> params;
        const char* target;
    } cases[] = {
        {{"Server=10.0.0.5", "Port=3051", "Database=C:\\VELDO SYSTEM\\BRESTOVIA\\CENTRAL.FDB"},
         "10.0.0.5/3051:C:\\VELDO SYSTEM\\BRESTOVIA\\CENTRAL.FDB"},
        {{"Protocol=TCPIP", "Server=localhost", "Database=/data/TOLVENA.FDB"}, "localhost/3050:/data/TOLVENA.FDB"},
        {{"server=::1", "database=/x.fdb"}, "[::1]/3050:/x.fdb"},
        {{"Server=127.0.0.1/3057", "Database=/x.fdb"}, "127.0.0.1/3057:/x.fdb"},
        {{"Protocol=Local", "Server=localhost", "Database=/x.fdb"}, "/x.fdb"},
        {{"Database=/x.fdb"}, "/x.fdb"},
    };
    for (const auto& c : cases) {
        db::ConnectionParams p;
        for (const auto& kv : c.params) p.Add(kv);
        EXPECT_EQ(db::ConnectString(p), c.target);
    }
}

TEST_F(ConnectionTest, BeforeConnectRunsBeforeEveryConnect) {
    db::Connection c;
    int calls = 0;
    // The connection starts with empty parameters, so Open can only succeed because the hook fills
    // them first. A count of 2 shows the hook runs on each Open.
    c.BeforeConnect = [&](db::Connection& conn) {
        ++calls;
        conn.Params() = params_;
    };
    c.Open();
    c.Close();
    c.Open();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(c.Connected());
}

TEST_F(ConnectionTest, NoDatabaseParameterIsAClearError) {
    auto p = params_;
    p.Remove("Database");
    // Checks only that the message names the missing parameter.
    EXPECT_NE(ConnectError(p).find("Database"), std::string::npos);
}

}  // namespace
