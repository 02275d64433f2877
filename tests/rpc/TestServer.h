#pragma once
// A server on a loopback port with one server class, "TServerMethods1", whose providers a
// test supplies, and credentials the test can change between connects.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/DSAuthenticationManager.h"
#include "platform/rpc/DSServer.h"
#include "platform/rpc/DSTCPServerTransport.h"
#include "platform/rpc/SQLConnection.h"

namespace rpctest {

// Instances alive and created, across all sessions.
inline std::atomic<int> liveInstances{0};
inline std::atomic<int> createdInstances{0};

class TestMethods : public rpc::DSServerModule {
public:
    // Lets a test add providers (with whatever they need) to every new instance.
    static inline std::function<void(TestMethods&)> onCreate;

    TestMethods() {
        ++liveInstances;
        ++createdInstances;
        AddMethod("EchoString", [](const std::string& Value) { return Value; });
        AddMethod("ReverseString", [](const std::string& Value) { return std::string(Value.rbegin(), Value.rend()); });
        if (onCreate) onCreate(*this);
    }
    ~TestMethods() override {
        teardown.clear();
        --liveInstances;
    }
    void Offer(std::string name, rpc::Provider& p) { AddProvider(std::move(name), p); }
    // Objects an instance owns for its providers, destroyed with it.
    std::vector<std::shared_ptr<void>> teardown;
};

// Whether this machine can listen on the IPv6 loopback (CI containers may have no IPv6).
inline bool HasIPv6Loopback() {
    static const bool has = [] {
        asio::io_context ctx;
        asio::ip::tcp::acceptor a(ctx);
        std::error_code ec;
        a.open(asio::ip::tcp::v6(), ec);
        if (!ec) a.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
        return !ec;
    }();
    return has;
}

inline void onCreateReset() {
    TestMethods::onCreate = nullptr;
    liveInstances = 0;
    createdInstances = 0;
}

class TestServer {
public:
    explicit TestServer(bool withAuth = true) {
        Transport.Port = 0;
        Transport.BindAddresses = {"127.0.0.1"};
        if (HasIPv6Loopback()) Transport.BindAddresses.push_back("::1");
        Transport.Filters.AddFilter("ZLibCompression", {"CompressMoreThan=1024"});
        if (withAuth) Transport.AuthenticationManager = &Auth;
        Auth.OnUserAuthenticate = [this](rpc::DSAuthenticationManager&, const std::string&, const std::string&,
                                         const std::string& User, const rpc::DSPasswordProof& Password, bool& valid,
                                         std::vector<std::string>&) {
            // Read at every connect, like the settings file the central server reads.
            std::lock_guard lock(mutex_);
            ++authCalls;
            valid = !user_.empty() && !password_.empty() && User == user_ && Password.Matches(password_);
        };
        ServerClass.OnGetClass = [](rpc::DSServerClass&, rpc::PersistentClass& PersistentClass) {
            PersistentClass = rpc::PersistentClass::Of<TestMethods>("TServerMethods1");
        };
        SetCredentials("loja", "s3nha");
    }
    ~TestServer() { Server.Stop(); }

    void SetCredentials(std::string user, std::string password) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
        password_ = std::move(password);
    }

    void Start() { Server.Start(); }
    uint16_t Port() const { return Transport.BoundPort(); }

    // A client connection's parameter list, as the store services build it.
    void Configure(rpc::SQLConnection& c, const std::string& user = "loja", const std::string& password = "s3nha",
                   const std::string& host = "127.0.0.1") const {
        c.Params().Clear();
        for (const char* p : {"DriverUnit=Data.DBXDataSnap", "CommunicationProtocol=tcp/ip",
                              "DatasnapContext=datasnap/", "DriverName=DataSnap"})
            c.Params().Add(p);
        c.Params().Add("HostName=" + host);
        c.Params().Add("Port=" + std::to_string(Port()));
        c.Params().Add("Filters={}");
        c.Params().SetValue("DSAuthenticationUser", user);
        c.Params().SetValue("DSAuthenticationPassword", password);
    }

    rpc::DSServer Server;
    rpc::DSTCPServerTransport Transport{Server};
    rpc::DSAuthenticationManager Auth;
    rpc::DSServerClass ServerClass{Server};
    int authCalls = 0;

private:
    std::mutex mutex_;
    std::string user_, password_;
};

}  // namespace rpctest
