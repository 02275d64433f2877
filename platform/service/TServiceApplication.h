#pragma once
// The service application: the one object of a service program that carries its service
// modules, reads its switches and runs its threads.
//
// Run() does one of three things:
//   "/install"    registers every module (registry: Registry.h) with its name, display name,
//                 start type and the program's path as command line, then calls its
//                 AfterInstall; prints "Service installed successfully" unless "SILENT" is
//                 given. A failure prints `Service "<display name>" failed to install: <text>`
//                 to stderr, also with "SILENT", and Run() returns 1; a failure in
//                 AfterInstall removes the registration again.
//   "/uninstall"  likewise: removes the registration, then AfterUninstall; prints
//                 "Service uninstalled successfully" or
//                 `Service "<display name>" failed to uninstall: <text>`.
//   otherwise     runs as the service process: started by the manager (the net program),
//                 a dispatcher thread connects to it through the control channel and starts
//                 the service thread, while the calling (main) thread runs MainLoop() (its
//                 timers and posted requests) until the service has stopped; Run() then
//                 returns 0. Started any other way, the system's error text "The service
//                 process could not connect to the service controller." goes to the event log
//                 (source: the program file's name) and to stderr, and Run() returns 1.
// Switches are recognised after '/' or '-' in any letter case; "/install" wins over
// "/uninstall". SIGTERM to a running service process is delivered as the shutdown control.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/service/MessageLoop.h"
#include "platform/service/TService.h"

namespace svc {

class InstanceLock;

class TServiceApplication {
public:
    TServiceApplication();
    ~TServiceApplication();
    TServiceApplication(const TServiceApplication&) = delete;
    TServiceApplication& operator=(const TServiceApplication&) = delete;

    // When on, Initialize() is left to the service thread, which runs it first thing when the
    // service starts, before OnStart (the main routine then skips it unless Installing()).
    bool DelayInitialize = false;

    // The one-time initialization: runs the procedures given to AddInitProc once, in the
    // calling thread. Later calls do nothing.
    void Initialize();
    bool Initialized() const;
    std::thread::id InitializedIn() const;  // the thread that ran Initialize()
    void AddInitProc(std::function<void()> proc);

    // "/install" or "/uninstall" on the command line.
    bool Installing() const;

    // Creates a service module into `ref`; the application owns it and frees it when Run()
    // returns, that is when the process ends. An error raised by the module's constructor is written to the event log
    // (source: the program file's name) and to stderr, `ref` stays null and Run() will do
    // nothing but return 1.
    template <class T, class... Args>
    bool CreateForm(T*& ref, Args&&... args) {
        static_assert(std::is_base_of_v<TService, T>, "CreateForm makes service modules");
        try {
            auto module = std::make_unique<T>(std::forward<Args>(args)...);
            ref = module.get();
            AddService(std::move(module));
            return true;
        } catch (...) {
            ref = nullptr;
            CreateFailed();
            return false;
        }
    }

    // The program's exit code.
    int Run();

    MessageLoop& MainLoop() { return mainLoop_; }
    bool IsMainThread() const;
    const std::vector<std::unique_ptr<TService>>& Services() const { return services_; }

private:
    void AddService(std::unique_ptr<TService> module);
    void CreateFailed();
    int RegisterServices(bool install, bool silent);
    int DispatchService();

    // Released last, when the process ends: a new instance may start only once this one has
    // freed everything its modules hold.
    std::unique_ptr<InstanceLock> instanceLock_;
    MessageLoop mainLoop_;
    std::thread::id mainThread_;
    mutable std::mutex mu_;
    bool initialized_ = false;
    std::thread::id initializedIn_;
    std::vector<std::function<void()>> initProcs_;
    bool createFailed_ = false;
    std::vector<std::unique_ptr<TService>> services_;
};

// The process's service application (made on first use, in the main thread).
TServiceApplication& Application();

}  // namespace svc
