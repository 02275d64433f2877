// The Server entry of the store connection from the "Servidor" setting.

#include <gtest/gtest.h>

#include "store/ServerEntry.h"

namespace {

// Every case starts from these eight entries in this order, so the expected lists can check that
// Server keeps fourth place and that Port, when added, comes right after it.
db::ConnectionParams Initial() {
    db::ConnectionParams p;
    for (const char* e : {"User_Name=SYSDBA", "Password=", "Protocol=TCPIP", "Server=localhost",
                          "CharacterSet=ISO8859_1", "PageSize=8192", "Database=C:\\TESTE SPED\\TOLVENA.FDB",
                          "DriverID=FB"})
        p.Add(e);
    return p;
}

struct Case {
    const char* servidor;
    const char* server;
    const char* port;  // nullptr: no Port entry
};

TEST(ServerEntry, HostAndOptionalPortKeepTheirPlace) {
    const Case cases[] = {
        {"localhost", "localhost", nullptr},
        {"192.168.0.10/3051", "192.168.0.10", "3051"},
        {"servidor/base", "servidor/base", nullptr},  // not a port: the text stays as it is
        {"", "", nullptr},
        {"host/", "host/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servidor);
        db::ConnectionParams p = Initial();
        store::SetServerEntry(p, c.servidor);
        std::vector<std::string> want = {"User_Name=SYSDBA", "Password=", "Protocol=TCPIP",
                                         std::string("Server=") + c.server};
        if (c.port) want.push_back(std::string("Port=") + c.port);
        for (const char* e : {"CharacterSet=ISO8859_1", "PageSize=8192", "Database=C:\\TESTE SPED\\TOLVENA.FDB",
                              "DriverID=FB"})
            want.push_back(e);
        EXPECT_EQ(p.List(), want);
    }
}

// The second call has no port, so it must remove the Port entry that the first call added. The
// list is then back to the eight initial entries, with only Server changed.
TEST(ServerEntry, APortGoesAwayWhenTheSettingDropsIt) {
    db::ConnectionParams p = Initial();
    store::SetServerEntry(p, "10.0.0.1/3055");
    store::SetServerEntry(p, "10.0.0.2");
    EXPECT_FALSE(p.Has("Port"));
    EXPECT_EQ(p.Value("Server"), "10.0.0.2");
    EXPECT_EQ(p.List().size(), 8u);
}

}  // namespace
