// The service "StockHub" between processes: installed, started, paused, continued and
// stopped through the net program, with clients connecting over TCP on loopback.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "HubProcess.h"
#include "platform/rpc/DSAuthenticationManager.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/TransportFilter.h"

namespace fs = std::filesystem;
using hubtest::HubProcess;
using hubtest::Session;

namespace {

// Runs the StockHub service as separate processes: each test creates its own HubProcess, drives it
// through install and uninstall runs of the program and net-style control commands, and connects
// clients over loopback TCP. Helpers echo a string through the server methods, report a connect's
// error text, probe for IPv6 loopback, look for the monthly log file and send raw bytes on bare
// sockets. The tests check the service state and listening port after each control, admission by
// the credentials in tolvena.ini, the filter announced on connect, that a malformed frame ends
// only its own connection, and failures for a busy port, a hand start and a bad port variable.
std::string Echo(rpc::SQLConnection& c, const std::string& text) {
    rpc::DSProviderConnection p;
    p.ServerClassName = "TServerMethods1";
    p.SQLConnection = &c;
    return p.CallMethod("EchoString", {text}).value_or("<none>");
}

// The text of the error a connect fails with, or "" when it is admitted.
std::string ConnectError(HubProcess& hub, const std::string& user, const std::string& password) {
    // Only Open is inside the try, so an error thrown by Connect itself reaches the test uncaught.
    auto c = hub.Connect(user, password);
    try {
        c->Open();
        return "";
    } catch (const rpc::Error& e) {
        return e.what();
    }
}

bool HasIPv6Loopback() {
    // Binds ::1 on a port the system chooses; the socket is closed at once in either outcome.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool LogFileExists(const HubProcess& hub) {
    // rfind at position 0 checks only the prefix, so the file of any month counts.
    for (const auto& e : fs::directory_iterator(hub.Folder()))
        if (e.path().filename().string().rfind("ZIRAVIVUZODIZ_", 0) == 0) return true;
    return false;
}

TEST(StockHubTest, InstallsRunsAndStops) {
    HubProcess hub;
    // An /install run registers the service in the test's registry folder and prints the line
    // checked below.
    auto r = hub.Program({"/install"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Service installed successfully\n");
    std::string reg = hubtest::ReadFile(hub.RegistryDir() + "/stockhub.service");
    EXPECT_NE(reg.find("Name=StockHub\n"), std::string::npos) << reg;
    EXPECT_NE(reg.find("DisplayName=Replicador de Estoque (Sender)\n"), std::string::npos) << reg;
    EXPECT_NE(reg.find("CommandLine=" + hub.Program() + "\n"), std::string::npos) << reg;
    EXPECT_NE(reg.find("StartType=auto\n"), std::string::npos) << reg;
    // The install run listened for its short life and let go again.
    EXPECT_FALSE(hubtest::Listening(hub.Port()));

    auto start = hub.Net("start");
    ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
    EXPECT_EQ(hub.State(), "RUNNING");
    EXPECT_TRUE(hubtest::Listening(hub.Port()));
    auto c = hub.Connect();
    EXPECT_EQ(Echo(*c, "olá"), "olá");
    if (HasIPv6Loopback()) {
        // The IPv6 connect is tried only where ::1 can be bound.
        auto v6 = hub.Connect(HubProcess::kUser, HubProcess::kPassword, "::1");
        EXPECT_EQ(Echo(*v6, "v6"), "v6");
    }

    uint32_t pid = hub.Pid();
    ASSERT_NE(pid, 0u);
    hub.Stop();
    EXPECT_EQ(hub.State(), "STOPPED");
    EXPECT_FALSE(hubtest::Listening(hub.Port()));
    EXPECT_FALSE(hubtest::ProcessAlive(pid)) << "the service process is still there";
    // The connection made before the stop must now fail.
    EXPECT_THROW(Echo(*c, "x"), rpc::Error);

    auto un = hub.Program({"/uninstall"});
    EXPECT_EQ(un.exitCode, 0) << un.err;
    EXPECT_EQ(un.out, "Service uninstalled successfully\n");
    EXPECT_FALSE(fs::exists(hub.RegistryDir() + "/stockhub.service"));
}

TEST(StockHubTest, ShutdownEndsTheProcessAndClosesThePort) {
    HubProcess hub;
    hub.Start();
    uint32_t pid = hub.Pid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);  // delivered as the shutdown control
    // Waits up to 200 × 50 ms = 10 s for the process to exit.
    for (int i = 0; i < 200 && hubtest::ProcessAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(hubtest::ProcessAlive(pid));
    EXPECT_FALSE(hubtest::Listening(hub.Port()));
    EXPECT_EQ(hub.State(), "STOPPED");
}

struct AdmissionCase {
    const char* name;
    const char* iniUser;
    const char* iniPassword;
    const char* user;
    const char* password;
    bool admitted;
};

TEST(StockHubTest, AdmitsOnlyTheConfiguredCredentials) {
    // Both values must match exactly and case-sensitively, and an empty user or password setting
    // admits nobody, not even an empty login.
    const AdmissionCase cases[] = {
        {"exact", "loja2", "s3nh@", "loja2", "s3nh@", true},
        {"wrong password", "loja2", "s3nh@", "loja2", "s3nha", false},
        {"password in another case", "loja2", "s3nh@", "loja2", "S3NH@", false},
        {"user in another case", "loja2", "s3nh@", "LOJA2", "s3nh@", false},
        {"no credentials", "loja2", "s3nh@", "", "", false},
        {"empty user setting", "", "s3nh@", "", "s3nh@", false},
        {"empty password setting", "loja2", "", "loja2", "", false},
        {"both settings empty", "", "", "", "", false},
        {"blank-padded password", "loja2", "s3nh@", "loja2", "s3nh@ ", false},
    };
    HubProcess hub;
    hub.Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings change while the service runs, and each connect below reads them again.
        hub.SetCredentials(c.iniUser, c.iniPassword);
        std::string error = ConnectError(hub, c.user, c.password);
        if (c.admitted) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, rpc::AuthenticationRejected);
        }
    }
    // No settings file at all: nobody.
    fs::remove(hub.Folder() + "tolvena.ini");
    EXPECT_EQ(ConnectError(hub, "loja2", "s3nh@"), rpc::AuthenticationRejected);

    // The server writes nothing about a refusal.
    EXPECT_FALSE(LogFileExists(hub));
    // The event log stays empty as well.
    EXPECT_EQ(hubtest::ReadFile(hub.EventLog()), "");
}

TEST(StockHubTest, AdmittedClientUsesProvidersAndMethods) {
    HubProcess hub;
    hub.Start();
    Session s(hub.Connect());
    auto names = s.server.GetProviderNames();
    // Sorted first, so the server's order is not part of the check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DPCadFiliais", "DPCadLogEstoqueREC", "DPCargaInicial", "DPFiliais",
                                               "DPIndice", "DPLogEstoqueRec"}));
    EXPECT_EQ(s.server.CallMethod("ReverseString", {"abc"}).value_or(""), "cba");
    // The administrative class is offered beside the module's own.
    rpc::DSProviderConnection admin;
    admin.ServerClassName = "DSAdmin";
    admin.SQLConnection = s.conn.get();
    // value_or("") makes a missing result fail the find check.
    std::string classes = admin.CallMethod("GetServerClasses", {}).value_or("");
    EXPECT_NE(classes.find("TServerMethods1"), std::string::npos) << classes;
}

TEST(StockHubTest, ChangedPasswordRefusesTheNextConnectionOnly) {
    HubProcess hub;
    hub.Start();
    auto open = hub.Connect();
    ASSERT_EQ(Echo(*open, "a"), "a");
    // The new password refuses the old one at the next connect, while the open connection goes on
    // working.
    hub.SetCredentials(HubProcess::kUser, "nova");
    EXPECT_EQ(ConnectError(hub, HubProcess::kUser, HubProcess::kPassword), rpc::AuthenticationRejected);
    EXPECT_EQ(ConnectError(hub, HubProcess::kUser, "nova"), "");
    EXPECT_EQ(Echo(*open, "still here"), "still here");
}

TEST(StockHubTest, PauseClosesThePortAndContinueOpensItAgain) {
    HubProcess hub;
    hub.Start();
    auto before = hub.Connect();
    ASSERT_EQ(Echo(*before, "a"), "a");

    auto inter = hub.Net("interrogate");
    EXPECT_EQ(inter.exitCode, 0) << inter.err;
    EXPECT_EQ(hub.State(), "RUNNING");
    EXPECT_EQ(Echo(*before, "b"), "b");  // an interrogate leaves connections alone

    auto p = hub.Net("pause");
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(hub.State(), "PAUSED");
    EXPECT_FALSE(hubtest::Listening(hub.Port()));
    EXPECT_THROW(Echo(*before, "c"), rpc::Error);  // dropped by the pause
    // With the port closed, a new connect fails with some error, not necessarily the
    // authentication one.
    EXPECT_NE(ConnectError(hub, HubProcess::kUser, HubProcess::kPassword), "");

    auto c = hub.Net("continue");
    ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
    EXPECT_EQ(hub.State(), "RUNNING");
    EXPECT_TRUE(hubtest::Listening(hub.Port()));
    auto after = hub.Connect();
    EXPECT_EQ(Echo(*after, "d"), "d");
    EXPECT_EQ(hubtest::ReadFile(hub.EventLog()), "");
}

// Holds a TCP port on every IPv4 address, as another program would.
class PortHolder {
public:
    // Binds the port on every IPv4 address with a backlog of 4, so any other listener on that port
    // is kept out.
    explicit PortHolder(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // ok_ is true only when both bind and listen succeed; the test asserts it so a port that
        // couldn't be taken doesn't make the check meaningless.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(StockHubTest, ContinueThatCannotListenStaysPaused) {
    HubProcess hub;
    hub.Start();
    ASSERT_EQ(hub.Net("pause").exitCode, 0);
    {
        // The holder lives only in this block, so the port is free again for the second continue.
        PortHolder other(hub.Port());
        ASSERT_TRUE(other.ok());
        auto c = hub.Net("continue");
        EXPECT_NE(c.exitCode, 0) << c.out;
        EXPECT_EQ(hub.State(), "PAUSED");
    }
    std::string log = hubtest::ReadFile(hub.EventLog());
    // The failed continue leaves a tab-separated Error entry for StockHub in the event log.
    EXPECT_NE(log.find("\tError\tStockHub\tService failed on continue: "), std::string::npos) << log;
    ASSERT_EQ(hub.Net("continue").exitCode, 0);
    EXPECT_EQ(hub.State(), "RUNNING");
    EXPECT_TRUE(hubtest::Listening(hub.Port()));
}

TEST(StockHubTest, SwitchRunsFailWhileTheServiceHoldsThePort) {
    HubProcess hub;
    hub.Start();

    // A second registry: an install run there must register nothing.
    testdb::TempDir other;
    ::setenv("STOCKLINK_SERVICE_DIR", other.File("registry").c_str(), 1);
    // The environment points at an empty registry, so an install run that wrongly succeeded would
    // show there rather than touch the real registration.
    auto in = hub.Program({"/install", "/silent"});
    EXPECT_NE(in.exitCode, 0);
    // The install run fails because it cannot listen on the port the service holds.
    EXPECT_NE(in.err.find("Address already in use"), std::string::npos) << in.err;
    EXPECT_FALSE(fs::exists(other.File("registry/stockhub.service")));
    ::setenv("STOCKLINK_SERVICE_DIR", hub.RegistryDir().c_str(), 1);

    // Uninstall fails as well, leaving the registration in place and the service running and
    // answering.
    auto un = hub.Program({"/uninstall", "/silent"});
    EXPECT_NE(un.exitCode, 0);
    EXPECT_TRUE(fs::exists(hub.RegistryDir() + "/stockhub.service"));
    EXPECT_EQ(hub.State(), "RUNNING");
    auto c = hub.Connect();
    EXPECT_EQ(Echo(*c, "ok"), "ok");
}

TEST(StockHubTest, StartedByHandLogsTheErrorAndEnds) {
    HubProcess hub;
    // Started with no switches outside the controller, the program exits with 1 and logs the error
    // under StockHubService, not under the service name.
    auto r = hub.Program({});
    EXPECT_EQ(r.exitCode, 1);
    std::string log = hubtest::ReadFile(hub.EventLog());
    EXPECT_NE(log.find("\tError\tStockHubService\tThe service process could not connect to the service controller."),
              std::string::npos)
        << log;
    EXPECT_FALSE(hubtest::Listening(hub.Port()));
}

TEST(StockHubTest, DeferredInitializationStillStarts) {
    HubProcess hub;
    // DelayInicialize=1 together with the credentials the test connects with; the service must
    // still reach RUNNING and answer.
    hub.WriteTolvenaIni("[Tolvena]\r\nDelayInicialize=1\r\nUsuarioServidorCentral=loja2\r\nSenhaServidorCentral=s3nh@\r\n");
    hub.Start();
    EXPECT_EQ(hub.State(), "RUNNING");
    auto c = hub.Connect();
    EXPECT_EQ(Echo(*c, "x"), "x");
}

// Sends raw bytes on a fresh connection; true when the server then closes it.
bool ServerClosesAfter(uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 10 s receive timeout keeps the loop from hanging; a timeout ends it with closed still
    // false.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size())) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A clean end (0) or a reset counts as closed; any reply is read and dropped until
            // then.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
            if (n <= 0) break;
        }
    }
    ::close(fd);
    return closed;
}

TEST(StockHubTest, AnnouncesTheCompressionFilterWhenAConnectionOpens) {
    HubProcess hub;
    hub.Start();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hub.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Reads exactly n bytes, looping over short reads; false if the peer closes or fails first.
    auto readAll = [&](unsigned char* p, size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    };
    unsigned char header[4];
    ASSERT_TRUE(readAll(header, 4));
    // A 4-byte big-endian length opens the frame; bytes 00 00 01 0A give 266.
    size_t length = (size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3];
    // Caps the announcement at 64 KiB before allocating for it.
    ASSERT_LT(length, 65536u);
    std::vector<unsigned char> hello(length);
    ASSERT_TRUE(readAll(hello.data(), length));
    ::close(fd);
    // The announcement's body is MessagePack, and its "filters" member is read as the transport
    // filter collection.
    auto filters = rpc::TransportFilterCollection::FromJson(nlohmann::json::from_msgpack(hello)["filters"]);
    ASSERT_EQ(filters.Items().size(), 1u);
    EXPECT_EQ(filters.Items()[0].FilterId, "ZLibCompression");
    // Exactly one filter, the zlib one, with a CompressMoreThan of 1024.
    EXPECT_EQ(filters.Items()[0].Property("CompressMoreThan"), "1024");
}

TEST(StockHubTest, MalformedMessagesEndOnlyTheirOwnConnection) {
    HubProcess hub;
    hub.Start();
    auto good = hub.Connect();
    ASSERT_EQ(Echo(*good, "a"), "a");
    // An oversized length, a zero length, and two frames of five bytes that carry no valid message
    // and no valid zlib stream.
    const std::pair<const char*, std::string> cases[] = {
        {"oversized frame", std::string("\xFF\xFF\xFF\xFF", 4)},
        {"empty frame", std::string("\0\0\0\0", 4)},
        {"no message in the frame", std::string("\0\0\0\x05\x02\xC1\xC1\xC1\xC1", 9)},
        {"zlib stream that is none", std::string("\0\0\0\x05\x01garb", 9)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Each bad frame closes only its own socket: the good connection still echoes after every
        // case.
        EXPECT_TRUE(ServerClosesAfter(hub.Port(), bytes));
        EXPECT_EQ(Echo(*good, name), name);
    }
    EXPECT_EQ(hub.State(), "RUNNING");
    auto fresh = hub.Connect();
    EXPECT_EQ(Echo(*fresh, "b"), "b");
}

TEST(StockHubTest, PortVariableThatIsNoPortFailsClearly) {
    HubProcess hub;
    ::setenv("STOCKLINK_HUB_PORT", "25o7", 1);
    auto r = hub.Program({"/install", "/silent"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("STOCKLINK_HUB_PORT is not a TCP port number: \"25o7\""), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(hub.RegistryDir() + "/stockhub.service"));
}

}  // namespace
