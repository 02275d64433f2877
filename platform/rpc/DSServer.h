#pragma once
// The server: its server classes and the transports that carry clients to them.
//
//   rpc::DSServer DSServer1;
//   rpc::DSTCPServerTransport DSTCPServerTransport1{DSServer1};
//   rpc::DSServerClass DSServerClass1{DSServer1};
//   DSServerClass1.OnGetClass = [](rpc::DSServerClass&, rpc::PersistentClass& PersistentClass) {
//       PersistentClass = rpc::PersistentClass::Of<TServerMethods1>("TServerMethods1");
//   };
//   DSServer1.Start();
//
// Stop the server (or destroy it) before the components it refers to: the transports use
// the server classes and the authentication manager while connections are open.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/DSServerModule.h"

namespace rpc {

class DSTCPServerTransport;

// A server class as the server hands it out: its name and how to create an instance.
struct PersistentClass {
    std::string ClassName;
    std::function<std::unique_ptr<DSServerModule>()> Create;

    template <class T>
    static PersistentClass Of(std::string className) {
        return PersistentClass{std::move(className), [] { return std::make_unique<T>(); }};
    }
};

class DSServer;

class DSServerClass {
public:
    explicit DSServerClass(DSServer& server);
    ~DSServerClass();
    DSServerClass(const DSServerClass&) = delete;
    DSServerClass& operator=(const DSServerClass&) = delete;

    // Asked whenever the server needs the class (at every session's first call of it).
    std::function<void(DSServerClass& DSServerClass, PersistentClass& PersistentClass)> OnGetClass;

    PersistentClass GetClass();

private:
    DSServer& server_;
};

class DSServer {
public:
    DSServer();
    ~DSServer();  // stops
    DSServer(const DSServer&) = delete;
    DSServer& operator=(const DSServer&) = delete;

    // Starts every transport; nothing while started. Throws when a transport cannot listen
    // (then nothing listens).
    void Start();
    // Closes every listener and every open connection and frees their sessions; returns when
    // all are gone. Nothing while stopped. Not from inside a call of a client.
    void Stop();
    bool Started() const;

    // The administrative class "DSAdmin" is offered beside the server's own classes.
    bool HideDSAdmin = false;

    // Used by the transports: the class of that name, or nullptr.
    std::unique_ptr<DSServerModule> CreateInstance(std::string_view className, std::string& resolvedName);
    std::vector<std::string> ServerClassNames();

private:
    friend class DSServerClass;
    friend class DSTCPServerTransport;
    void Register(DSServerClass* c);
    void Unregister(DSServerClass* c);
    void Register(DSTCPServerTransport* t);
    void Unregister(DSTCPServerTransport* t);

    mutable std::mutex mutex_;
    std::vector<DSServerClass*> classes_;
    std::vector<DSTCPServerTransport*> transports_;
    bool started_ = false;
    std::mutex startStop_;
};

}  // namespace rpc
