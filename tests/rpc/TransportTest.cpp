// The channel over real TCP on loopback: filter on the wire, admission, sessions, stop and
// start, hostile clients. No database is involved here.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/rpc/ConnectionThreadPool.h"
#include "platform/rpc/DSProviderConnection.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/SQLConnection.h"
#include "tests/rpc/RawClient.h"
#include "tests/rpc/TestServer.h"

using namespace std::chrono_literals;

namespace {

using rpc::json;
using rpctest::RawClient;
using rpctest::TestServer;

// The instance counters and the onCreate hook are process-wide statics, so each test resets them
// before starting its own server with the default credentials.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        rpctest::onCreateReset();
        server.Start();
    }
    TestServer server;
};

std::string Echo(rpc::SQLConnection& c, const std::string& v) {
    rpc::DSProviderConnection p;
    p.ServerClassName = "TServerMethods1";
    p.SQLConnection = &c;
    return p.CallMethod("EchoString", {v}).value_or("<none>");
}

// The length of the reply to EchoString(value), as packed on the wire before the filter.
std::size_t ReplySize(std::size_t valueLength) {
    // Packs the same reply shape the server sends for EchoString, so its size is the frame size
    // before the filter's marker byte is added.
    return rpc::PackMessage(json{{"ok", true}, {"result", std::string(valueLength, 'a')}}).size();
}

// This is a linear search for a value length whose packed reply is exactly target bytes. It
// returns 0 when no length lands on it, which callers assert against.
std::size_t ValueForReplyOf(std::size_t target) {
    for (std::size_t n = 0; n < 2 * target; ++n)
        if (ReplySize(n) == target) return n;
    return 0;
}

TEST_F(Transport, HelloAnnouncesFilterAndNonce) {
    RawClient raw(server.Port());
    ASSERT_TRUE(raw.hello["filters"].is_array());
    ASSERT_EQ(raw.hello["filters"].size(), 1u);
    EXPECT_EQ(raw.hello["filters"][0]["id"], "ZLibCompression");
    // Filter properties come as name/value pairs, here the compression threshold of 1024.
    EXPECT_EQ(raw.hello["filters"][0]["properties"][0], json::array({"CompressMoreThan", "1024"}));
    EXPECT_EQ(raw.nonce.size(), rpc::NonceSize);
    RawClient other(server.Port());
    // Each connection gets its own nonce, which is what makes proofs specific to a connection.
    EXPECT_NE(raw.nonce, other.nonce);  // fresh for every connection
}

TEST_F(Transport, FilterOnTheWireAt1024And1025Bytes) {
    RawClient raw(server.Port());
    ASSERT_EQ(raw.Admit("loja", "s3nha")["ok"], true);
    for (std::size_t size : {std::size_t(1024), std::size_t(1025)}) {
        std::size_t n = ValueForReplyOf(size);
        ASSERT_GT(n, 0u);
        std::string value(n, 'a');
        raw.Send({{"op", "Call"}, {"class", "TServerMethods1"}, {"method", "EchoString"}, {"args", {value}}});
        std::string frame = raw.ReadFrame();
        std::string packed = rpc::PackMessage(json{{"ok", true}, {"result", value}});
        ASSERT_EQ(packed.size(), size);
        // A packed reply of exactly 1024 bytes is not above the threshold. It goes out raw behind
        // marker byte 2, for 1025 bytes in all.
        if (size == 1024) {
            ASSERT_EQ(frame.size(), 1025u);
            EXPECT_EQ(frame[0], 2);
            EXPECT_EQ(frame.substr(1), packed);
        } else {
            // At 1025 bytes the reply is compressed: marker 1 followed by a zlib stream header.
            // The client's filter inflates it back to the packed bytes.
            EXPECT_EQ(frame[0], 1);
            EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x78);
            EXPECT_EQ(static_cast<unsigned char>(frame[2]), 0x01);  // level 1
            EXPECT_LT(frame.size(), packed.size());
            EXPECT_EQ(raw.filter.ProcessInput(frame), packed);
        }
    }
    // The server inflates what a client compresses, and takes any other marker as raw.
    std::string call = rpc::PackMessage({{"op", "Call"}, {"class", "TServerMethods1"}, {"method", "EchoString"},
                                         {"args", {std::string(3000, 'z')}}});
    // A threshold of 0 compresses every frame, so this sends a compressed call to the server.
    rpc::ZLibCompression always(0);
    raw.SendFrame(always.ProcessOutput(call));
    EXPECT_EQ(raw.Receive()["result"], std::string(3000, 'z'));
    // Marker 7 is neither 1 nor 2, and the server treats the rest of the frame as uncompressed.
    raw.SendFrame("\x07" + rpc::PackMessage({{"op", "Call"}, {"class", "TServerMethods1"},
                                             {"method", "ReverseString"}, {"args", {"abc"}}}));
    EXPECT_EQ(raw.Receive()["result"], "cba");
}

TEST_F(Transport, AdmissionCases) {
    struct Case {
        const char* name;
        const char* settingUser;
        const char* settingPassword;
        const char* user;
        const char* password;
        bool admitted;
    } cases[] = {
        {"exact match", "loja", "s3nha", "loja", "s3nha", true},
        {"wrong password", "loja", "s3nha", "loja", "s3nhA", false},
        {"user in another case", "loja", "s3nha", "LOJA", "s3nha", false},
        {"no credentials", "loja", "s3nha", "", "", false},
        {"empty user setting", "", "s3nha", "", "s3nha", false},
        {"empty password setting", "loja", "", "loja", "", false},
        {"both settings empty", "", "", "", "", false},
    };
    // Credentials are checked by exact comparison, and an empty user or password setting refuses
    // everyone. That is why "LOJA" and all the empty cases fail.
    for (const auto& c : cases) {
        server.SetCredentials(c.settingUser, c.settingPassword);
        rpc::SQLConnection conn;
        server.Configure(conn, c.user, c.password);
        if (c.admitted) {
            EXPECT_NO_THROW(conn.Open()) << c.name;
            EXPECT_TRUE(conn.Connected()) << c.name;
            EXPECT_EQ(Echo(conn, "ok"), "ok") << c.name;
        } else {
            try {
                conn.Open();
                ADD_FAILURE() << "admitted: " << c.name;
            } catch (const rpc::Error& e) {
                // A rejected admission fails Open with exactly the AuthenticationRejected message
                // and leaves the connection closed.
                EXPECT_STREQ(e.what(), rpc::AuthenticationRejected) << c.name;
            }
            EXPECT_FALSE(conn.Connected()) << c.name;
        }
    }
}

TEST_F(Transport, SettingsReadAtEveryConnectOpenConnectionsGoOn) {
    rpc::SQLConnection first;
    server.Configure(first);
    first.Open();
    // The authentication callback reads the credentials under the mutex at each connect. Only
    // connections made after the change see the new password.
    server.SetCredentials("loja", "nova");
    rpc::SQLConnection second;
    server.Configure(second);  // the old password
    EXPECT_THROW(second.Open(), rpc::Error);
    // The already admitted connection keeps working after the password change.
    EXPECT_EQ(Echo(first, "still here"), "still here");
    server.Configure(second, "loja", "nova");
    EXPECT_NO_THROW(second.Open());
}

TEST_F(Transport, PasswordNeverOnTheWire) {
    // What the client sends at admission holds a proof, never the password's bytes.
    RawClient raw(server.Port());
    std::string proof = rpc::ComputeProof("s3nha", raw.nonce, "loja");
    // The proof never contains the password's bytes.
    EXPECT_EQ(proof.find("s3nha"), std::string::npos);
    // The proof depends on the nonce, so a proof for one connection does not fit another.
    EXPECT_NE(proof, rpc::ComputeProof("s3nha", std::string(rpc::NonceSize, '\0'), "loja"));
    // A proof for another connection's nonce is refused (no replay).
    RawClient other(server.Port());
    // A proof made with the other connection's nonce is rejected, and the server closes this
    // connection.
    std::string replay = rpc::ComputeProof("s3nha", other.nonce, "loja");
    raw.Send({{"op", "connect"}, {"user", "loja"}, {"proof", json::binary(std::vector<uint8_t>(replay.begin(), replay.end()))}});
    json reply = raw.Receive();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], rpc::AuthenticationRejected);
    EXPECT_TRUE(raw.Closed());
}

TEST_F(Transport, OneInstancePerSessionFreedAtDisconnectAndStop) {
    rpc::SQLConnection a, b;
    server.Configure(a);
    server.Configure(b);
    a.Open();
    b.Open();
    // Admission alone creates no instance. The first call does.
    EXPECT_EQ(rpctest::liveInstances, 0);  // none before the first call
    Echo(a, "1");
    Echo(a, "2");
    EXPECT_EQ(rpctest::liveInstances, 1);
    Echo(b, "3");
    EXPECT_EQ(rpctest::liveInstances, 2);
    // Two calls on session a reused its instance, so only two instances were ever created.
    EXPECT_EQ(rpctest::createdInstances, 2);
    a.Close();
    // A closed session is freed asynchronously, so the test polls for up to 10 s.
    for (int i = 0; i < 1000 && rpctest::liveInstances != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rpctest::liveInstances, 1);

    server.Server.Stop();  // returns once every session is freed
    EXPECT_EQ(rpctest::liveInstances, 0);
    EXPECT_EQ(server.Transport.ConnectionCount(), 0u);
    // After Stop, b's call fails and b reports itself disconnected.
    EXPECT_THROW(Echo(b, "gone"), rpc::Error);
    EXPECT_FALSE(b.Connected());
}

TEST_F(Transport, StopClosesListenerStartOpensItAgain) {
    uint16_t port = server.Port();
    server.Server.Stop();
    EXPECT_FALSE(server.Server.Started());
    server.Server.Stop();  // nothing while stopped
    rpc::SQLConnection c;
    server.Configure(c);
    EXPECT_THROW(c.Open(), rpc::Error);
    // The old port number is set again, so the restarted listener binds the same port rather than
    // a fresh one picked for port 0.
    server.Transport.Port = port;
    server.Server.Start();
    server.Server.Start();  // nothing while started
    EXPECT_EQ(server.Port(), port);
    c.Open();
    EXPECT_EQ(Echo(c, "back"), "back");
}

TEST_F(Transport, ServesIPv4AndIPv6) {
    if (!rpctest::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        rpc::SQLConnection c;
        server.Configure(c, "loja", "s3nha", host);
        c.Open();
        EXPECT_EQ(Echo(c, host), host);
    }
    auto addresses = server.Transport.ListenAddresses();
    ASSERT_EQ(addresses.size(), 2u);
    // The second listen address is the IPv6 one, written in brackets.
    EXPECT_EQ(addresses[1].front(), '[');
}

TEST(TransportEveryAddress, ListensOnAllIPv4AndIPv6Addresses) {
    TestServer s;
    // With no bind addresses the server listens on the wildcard addresses: IPv4 always, and IPv6
    // where the machine has it.
    s.Transport.BindAddresses.clear();
    s.Start();
    auto addresses = s.Transport.ListenAddresses();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses[0], "0.0.0.0:" + std::to_string(s.Port()));
    if (addresses.size() > 1) {
        EXPECT_EQ(addresses[1], "[::]:" + std::to_string(s.Port()));
    }
    rpc::SQLConnection c;
    s.Configure(c);
    c.Open();
    EXPECT_EQ(Echo(c, "x"), "x");
    // A second server cannot take the port while the first holds it.
    TestServer t;
    t.Transport.BindAddresses.clear();
    // A second server asking for a port the first still holds fails Start with an "in use" message
    // and stays stopped.
    t.Transport.Port = s.Port();
    try {
        t.Start();
        ADD_FAILURE() << "second listener on the same port";
    } catch (const rpc::Error& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(t.Server.Started());
}

// Each hostile client gets its connection closed, with a clear error where one can be sent,
// and the server goes on serving a well-behaved client that stays connected throughout.
TEST_F(Transport, HostileClientsCloseOnlyTheirConnection) {
    // This well-behaved connection stays open through every case. The Echo after each case shows
    // the server still serves it.
    rpc::SQLConnection good;
    server.Configure(good);
    good.Open();
    Echo(good, "before");

    struct Case {
        const char* name;
        std::function<void(RawClient&)> act;
        const char* error;  // expected in the fatal reply, or nullptr when none comes
    };
    rpc::ZLibCompression always(0);
    // 64 MB of zeros in about 64 KB, and 8 MB in about 8 KB for the small limit before admission.
    std::string bomb = always.ProcessOutput(std::string(64u << 20, '\0'));
    std::string smallBomb = always.ProcessOutput(std::string(8u << 20, '\0'));
    // A frame that the server rejects as nested deeper than it allows.
    std::string deep = std::string(200, '\x91') + '\xc0';
    const Case cases[] = {
        {"call before admission",
         [](RawClient& r) { r.Send({{"op", "Call"}, {"class", "TServerMethods1"}, {"method", "EchoString"}, {"args", {"x"}}}); },
         "Not admitted"},
        {"garbage", [](RawClient& r) { r.SendFrame("\x02\xc1\xc1\xc1"); }, "Malformed message"},
        {"zlib bomb before admission", [&](RawClient& r) { r.SendFrame(smallBomb); }, "inflates beyond 65536 bytes"},
        {"zlib bomb after admission",
         [&](RawClient& r) {
             r.Admit("loja", "s3nha");
             r.SendFrame(bomb);
         },
         "inflates beyond 16777216 bytes"},
        {"large frame before admission", [](RawClient& r) { r.SendFrame("\x02" + std::string(100000, '\x00')); },
         "exceeds the limit of 65537 bytes"},
        {"nested too deep", [&](RawClient& r) { r.SendFrame("\x02" + deep); }, "nested deeper"},
        {"oversized length", [](RawClient& r) { r.channel.WriteRaw(std::string("\xff\xff\xff\xff", 4), RawClient::Timeout); },
         "exceeds the limit"},
        {"empty frame", [](RawClient& r) { r.channel.WriteRaw(std::string(4, '\0'), RawClient::Timeout); }, "empty frame"},
        {"bad credentials shape", [](RawClient& r) { r.Send({{"op", "connect"}, {"user", 5}}); }, "Malformed message"},
        {"malformed call after admission",
         [](RawClient& r) {
             r.Admit("loja", "s3nha");
             r.Send({{"op", "ApplyUpdates"}, {"class", "TServerMethods1"}, {"provider", "X"}, {"maxErrors", 0},
                     {"delta", {{"fields", json::array({json::array({"A", "integer", 0, 0, 0})})},
                                {"changes", json::array({{{"kind", "insert"}, {"new", json::array({"not an int"})},
                                                          {"changed", {true}}}})}}}});
         },
         "not an integer"},
        {"cut off mid-frame", [](RawClient& r) { r.channel.WriteRaw(std::string("\x00\x00\x10\x00" "abc", 7), RawClient::Timeout); r.channel.Shutdown(); },
         nullptr},
    };
    for (const auto& c : cases) {
        RawClient raw(server.Port());
        c.act(raw);
        if (c.error) {
            json reply;
            try {
                reply = raw.Receive();
                // Cases that admit first receive the admission's ok before the error, so that
                // reply is skipped.
                if (reply.contains("ok") && reply["ok"] == true) reply = raw.Receive();  // the admission's ok
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.name << ": no error reply: " << e.what();
                continue;
            }
            EXPECT_EQ(reply["ok"], false) << c.name;
            // Every expected error is marked fatal, and the connection is then closed.
            EXPECT_EQ(reply.value("fatal", false), true) << c.name;
            EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos)
                << c.name << ": " << reply["error"];
            EXPECT_TRUE(raw.Closed()) << c.name;
        }
        EXPECT_EQ(Echo(good, c.name), c.name);
    }
    // Hostile connections are closed asynchronously. The test waits until only the good client's
    // connection remains.
    for (int i = 0; i < 1000 && server.Transport.ConnectionCount() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.Transport.ConnectionCount(), 1u);
}

TEST_F(Transport, SilentClientIsClosedAfterAdmissionTimeout) {
    // The timeout is only changed while the server is stopped, and the restart applies it.
    server.Server.Stop();
    server.Transport.AdmissionTimeout = 300ms;
    server.Start();
    RawClient raw(server.Port());
    auto start = std::chrono::steady_clock::now();
    json reply = raw.Receive();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("No credentials"), std::string::npos);
    EXPECT_TRUE(raw.Closed());
    // The close comes from the 300 ms timeout, well under the 3 s bound, not from the read timeout
    // of the raw client.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(Transport, CallErrorsKeepTheSession) {
    rpc::SQLConnection c;
    server.Configure(c);
    c.Open();
    rpc::DSProviderConnection p;
    p.SQLConnection = &c;
    p.ServerClassName = "TServerMethods1";
    // Unknown method, wrong argument count, unknown provider and unknown class each fail just that
    // call.
    EXPECT_THROW(p.CallMethod("NoSuchMethod", {}), rpc::Error);
    EXPECT_THROW(p.CallMethod("EchoString", {"a", "b"}), rpc::Error);
    EXPECT_THROW(p.GetRecords("NoSuchProvider", {}), rpc::Error);
    p.ServerClassName = "TNoSuchClass";
    EXPECT_THROW(p.CallMethod("EchoString", {"a"}), rpc::Error);
    p.ServerClassName = "TServerMethods1";
    // The session survived all four errors and serves the next calls normally.
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(p.CallMethod("ReverseString", {"abc"}), "cba");
    EXPECT_EQ(p.CallMethod("EchoString", {""}), "");
    p.ServerClassName = "DSAdmin";
    // The DSAdmin class lists server classes, including TServerMethods1.
    EXPECT_NE(p.CallMethod("GetServerClasses", {})->find("TServerMethods1"), std::string::npos);
}

TEST_F(Transport, AuthorizationHookRunsBeforeEveryCall) {
    std::vector<std::string> seen;
    std::mutex m;
    // The hook runs on server threads before each call. Refusing ReverseString fails only that
    // call.
    server.Auth.OnUserAuthorize = [&](rpc::DSAuthenticationManager&, const rpc::DSAuthorizeEventObject& call, bool& valid) {
        std::lock_guard lock(m);
        seen.push_back(call.UserName + " " + call.MethodAlias);
        if (call.MethodName == "ReverseString") valid = false;
    };
    rpc::SQLConnection c;
    server.Configure(c);
    c.Open();
    EXPECT_EQ(Echo(c, "a"), "a");
    rpc::DSProviderConnection p;
    p.SQLConnection = &c;
    p.ServerClassName = "TServerMethods1";
    EXPECT_THROW(p.CallMethod("ReverseString", {"a"}), rpc::Error);
    EXPECT_EQ(Echo(c, "b"), "b");
    // The hook's writes happened on server threads, so the list is read under the same mutex.
    std::lock_guard lock(m);
    // There are three entries: "a", the refused ReverseString and "b". A refused call is still
    // seen by the hook.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "loja TServerMethods1.EchoString");
    EXPECT_EQ(seen[1], "loja TServerMethods1.ReverseString");
}

TEST(ConnectionThreadPool, KeepsTenIdleThreadsWithoutUpperLimit) {
    // The pool keeps up to 10 idle threads and has no upper limit.
    rpc::ConnectionThreadPool pool(10, 0);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    for (int i = 0; i < 25; ++i)
        pool.Submit([&] {
            ++running;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
    // Each task blocks until released, so all 25 can only run together if the pool made 25
    // threads.
    for (int i = 0; i < 5000 && running < 25; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(running, 25);  // all at once: no upper limit
    EXPECT_EQ(pool.ThreadCount(), 25u);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Once the tasks finish, threads beyond the 10 kept idle exit.
    for (int i = 0; i < 5000 && pool.ThreadCount() > 10; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(pool.ThreadCount(), 10u);
    for (int i = 0; i < 5000 && pool.IdleCount() < 10; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(pool.IdleCount(), 10u);
    // An idle thread takes the next task; no new one is made.
    std::atomic<bool> ran{false};
    pool.Submit([&] { ran = true; });
    for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(ran);
    // The new task ran on one of the idle threads, so the count stays at 10.
    EXPECT_EQ(pool.ThreadCount(), 10u);
}

// Running out of descriptors costs the connections that cannot be taken, not the server. The
// limit is the whole process's, so the case runs in a child process of its own; it walks the
// limit up from what is open, so that each step of taking a connection runs short once.
int OpenDescriptors() {
    // Counts the descriptors between 0 and 4095 that fcntl accepts as open.
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST(TransportLimits, ListenerSurvivesRunningOutOfDescriptors) {
    // The child re-runs the test binary, because the server has threads that a plain fork would
    // not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestServer server;
            server.Start();
            rlimit old{};
            getrlimit(RLIMIT_NOFILE, &old);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(server.Port());
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int base = OpenDescriptors();
            for (int extra = 1; extra <= 12; ++extra) {
                rlimit low = old;
                // The soft limit is set 1 to 12 above what is open now. Each step leaves a
                // different number of spare descriptors for the client sockets and the server's
                // accept, so each stage of taking a connection meets the limit once.
                low.rlim_cur = static_cast<rlim_t>(base + extra);
                setrlimit(RLIMIT_NOFILE, &low);
                std::vector<int> sockets;
                for (int i = 0; i < 8; ++i) {
                    int s = socket(AF_INET, SOCK_STREAM, 0);
                    // The client's own socket may already hit the limit. The loop then stops
                    // making connections for this step.
                    if (s < 0) break;
                    sockets.push_back(s);
                    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
                    std::this_thread::sleep_for(20ms);
                }
                std::this_thread::sleep_for(100ms);
                for (int s : sockets) close(s);
                // The original limit is restored and the server gets time to recover before the
                // next step.
                setrlimit(RLIMIT_NOFILE, &old);
                std::this_thread::sleep_for(100ms);
            }
            RawClient raw(server.Port());  // throws when no greeting comes
            _exit(raw.nonce.size() == rpc::NonceSize ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
