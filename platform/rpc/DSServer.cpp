/*
 * Keeps the registered server classes and transports as pointer lists under mutex_, which the
 * components add themselves to in their constructors and remove themselves from in their
 * destructors. Start and Stop are serialized by startStop_, and they copy the transport list so
 * that transports start and stop without mutex_ held. CreateInstance asks each class's OnGetClass
 * for a PersistentClass and falls back to the built-in DSAdmin.
 */
#include "platform/rpc/DSServer.h"

#include <algorithm>

#include "platform/rpc/DSTCPServerTransport.h"
#include "platform/rpc/Error.h"

namespace rpc {

namespace {

// The administrative class: what the server offers, nothing that changes it.
class DSAdmin : public DSServerModule {
public:
    explicit DSAdmin(DSServer& server) {
        AddMethod("GetPlatformName", 0, [](const std::vector<std::string>&) { return std::string("Linux"); });
        AddMethod("GetServerClasses", 0, [&server](const std::vector<std::string>&) {
            std::string out;
            // Names are joined with newlines: classes A and B give A, newline, B, newline,
            // DSAdmin.
            for (const auto& name : server.ServerClassNames()) out += (out.empty() ? "" : "\n") + name;
            return out;
        });
    }
};

}  // namespace

DSServerClass::DSServerClass(DSServer& server) : server_(server) { server_.Register(this); }

DSServerClass::~DSServerClass() { server_.Unregister(this); }

PersistentClass DSServerClass::GetClass() {
    PersistentClass cls;
    if (OnGetClass) OnGetClass(*this, cls);
    return cls;
}

DSServer::DSServer() = default;

DSServer::~DSServer() { Stop(); }

void DSServer::Start() {
    std::lock_guard ss(startStop_);
    std::vector<DSTCPServerTransport*> transports;
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        transports = transports_;
    }
    std::vector<DSTCPServerTransport*> running;
    // If one transport fails to start, those already started are stopped again before the error is
    // rethrown. started_ stays false, and nothing listens.
    try {
        for (auto* t : transports) {
            t->Start();
            running.push_back(t);
        }
    } catch (...) {
        for (auto* t : running) t->Stop();
        throw;
    }
    std::lock_guard lock(mutex_);
    started_ = true;
}

void DSServer::Stop() {
    std::lock_guard ss(startStop_);
    std::vector<DSTCPServerTransport*> transports;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        transports = transports_;
    }
    // Each transport's Stop waits for its own connections to end, so this returns only when all
    // are gone.
    for (auto* t : transports) t->Stop();
    std::lock_guard lock(mutex_);
    started_ = false;
}

bool DSServer::Started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::unique_ptr<DSServerModule> DSServer::CreateInstance(std::string_view className, std::string& resolvedName) {
    std::vector<DSServerClass*> classes;
    {
        std::lock_guard lock(mutex_);
        // The list is copied so that OnGetClass handlers run without mutex_ held. A handler that
        // constructs or destroys a DSServerClass would otherwise deadlock in Register or
        // Unregister.
        classes = classes_;
    }
    for (auto* c : classes) {
        PersistentClass cls = c->GetClass();
        // The first class with a Create and a matching name wins. A server class named DSAdmin
        // therefore shadows the built-in one.
        if (cls.Create && cls.ClassName == className) {
            resolvedName = cls.ClassName;
            auto instance = cls.Create();
            // A Create that returns null is an error, unlike an unknown name, which yields
            // nullptr.
            if (!instance) throw Error("Server class " + cls.ClassName + " could not be created");
            return instance;
        }
    }
    if (!HideDSAdmin && className == "DSAdmin") {
        resolvedName = "DSAdmin";
        return std::make_unique<DSAdmin>(*this);
    }
    return nullptr;
}

std::vector<std::string> DSServer::ServerClassNames() {
    std::vector<DSServerClass*> classes;
    {
        std::lock_guard lock(mutex_);
        classes = classes_;
    }
    std::vector<std::string> names;
    for (auto* c : classes) {
        PersistentClass cls = c->GetClass();
        // Classes whose OnGetClass leaves the name empty, or that have no handler, are left out of
        // the list.
        if (!cls.ClassName.empty()) names.push_back(cls.ClassName);
    }
    if (!HideDSAdmin) names.push_back("DSAdmin");
    return names;
}

void DSServer::Register(DSServerClass* c) {
    std::lock_guard lock(mutex_);
    classes_.push_back(c);
}

void DSServer::Unregister(DSServerClass* c) {
    std::lock_guard lock(mutex_);
    classes_.erase(std::remove(classes_.begin(), classes_.end(), c), classes_.end());
}

void DSServer::Register(DSTCPServerTransport* t) {
    std::lock_guard lock(mutex_);
    transports_.push_back(t);
}

void DSServer::Unregister(DSTCPServerTransport* t) {
    std::lock_guard lock(mutex_);
    transports_.erase(std::remove(transports_.begin(), transports_.end(), t), transports_.end());
}

}  // namespace rpc
