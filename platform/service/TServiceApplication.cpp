/*
 * Runs a service program: collects its service modules, runs the one-time initialization
 * procedures, and in Run either writes or removes their registrations or serves one module.
 * Serving picks the module named by STOCKLINK_SERVICE_START and hands it, with the start socket,
 * to a ServiceDispatcher on a thread of its own. Meanwhile the main thread stays in mainLoop_
 * until the dispatcher returns and quits the loop.
 */
#include "platform/service/TServiceApplication.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/service/CommandLine.h"
#include "platform/service/ControlChannel.h"
#include "platform/service/EventLog.h"
#include "platform/service/Registry.h"
#include "platform/service/ServiceDispatcher.h"
#include "platform/service/SystemError.h"

namespace svc {

namespace {

std::string DisplayNameOf(const TService& s) { return s.DisplayName.empty() ? s.Name : s.DisplayName; }

// The manager's start channel, when the environment names one that is really a socket.
int StartChannel() {
    const char* env = std::getenv("STOCKLINK_SERVICE_PIPE");
    if (!env || !*env) return -1;
    char* end = nullptr;
    long fd = std::strtol(env, &end, 10);
    // Rejects trailing characters and descriptors below 3, which are the standard streams, or
    // above 1024. So "3" can pass, while "3x" or "1" give -1.
    if (*end != '\0' || fd < 3 || fd > 1024) return -1;
    struct stat st{};
    if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return int(fd);
}

}  // namespace

TServiceApplication& Application() {
    // A function-local static, built once on the first call; C++ makes that first construction
    // thread-safe.
    static TServiceApplication app;
    return app;
}

TServiceApplication::TServiceApplication() : mainThread_(std::this_thread::get_id()) {}

TServiceApplication::~TServiceApplication() = default;

bool TServiceApplication::IsMainThread() const { return std::this_thread::get_id() == mainThread_; }

void TServiceApplication::AddInitProc(std::function<void()> proc) {
    std::lock_guard<std::mutex> lock(mu_);
    initProcs_.push_back(std::move(proc));
}

void TServiceApplication::Initialize() {
    std::vector<std::function<void()>> procs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (initialized_) return;
        initialized_ = true;
        initializedIn_ = std::this_thread::get_id();
        // Procedures are copied and run outside the lock, so one that calls AddInitProc or
        // Initialized does not block on mu_, and procedures added afterwards never run. Because
        // initialized_ is set first, a second concurrent call returns at once, possibly before the
        // first has finished.
        procs = initProcs_;
    }
    for (auto& p : procs) p();
}

bool TServiceApplication::Initialized() const {
    std::lock_guard<std::mutex> lock(mu_);
    return initialized_;
}

std::thread::id TServiceApplication::InitializedIn() const {
    std::lock_guard<std::mutex> lock(mu_);
    return initializedIn_;
}

bool TServiceApplication::Installing() const {
    return FindCmdLineSwitch("install") || FindCmdLineSwitch("uninstall");
}

void TServiceApplication::AddService(std::unique_ptr<TService> module) { services_.push_back(std::move(module)); }

void TServiceApplication::CreateFailed() {
    std::string text = CurrentErrorText();
    createFailed_ = true;
    LogEvent(ProgramFileName(), text);
    std::fprintf(stderr, "%s\n", text.c_str());
}

int TServiceApplication::Run() {
    int code = 1;
    if (!createFailed_) {
        auto args = ProcessArgs();
        // When both switches are given, install is true and RegisterServices installs.
        bool install = FindCmdLineSwitch(args, "install");
        bool uninstall = FindCmdLineSwitch(args, "uninstall");
        if (install || uninstall) code = RegisterServices(install, FindCmdLineSwitch(args, "silent"));
        else code = DispatchService();
    }
    // Freed here rather than among the static objects at exit, whose order no module controls.
    while (!services_.empty()) services_.pop_back();
    return code;
}

int TServiceApplication::RegisterServices(bool install, bool silent) {
    Registry registry;
    TService* current = nullptr;
    try {
        for (auto& module : services_) {
            current = module.get();
            if (install) {
                ServiceRegistration reg;
                reg.Name = module->Name;
                reg.DisplayName = DisplayNameOf(*module);
                reg.CommandLine = QuoteCommandLine(ProgramPath());
                reg.StartType = module->StartType;
                // The registration exists while AfterInstall runs. If the handler throws, only
                // this module's registration is undone; modules already done stay installed.
                registry.Add(reg);
                try {
                    if (module->AfterInstall) module->AfterInstall(module.get());
                } catch (...) {
                    try {
                        // A failure to remove is swallowed so the handler's own error is the one
                        // reported.
                        registry.Remove(reg.Name);
                    } catch (...) {
                    }
                    throw;
                }
            } else {
                registry.Remove(module->Name);
                if (module->AfterUninstall) module->AfterUninstall(module.get());
            }
        }
    } catch (...) {
        std::string text = CurrentErrorText();
        std::fprintf(stderr, "Service \"%s\" failed to %s: %s\n", current ? DisplayNameOf(*current).c_str() : "",
                     install ? "install" : "uninstall", text.c_str());
        std::fflush(stderr);
        return 1;
    }
    if (!silent) {
        std::printf("%s\n", install ? "Service installed successfully" : "Service uninstalled successfully");
        std::fflush(stdout);
    }
    return 0;
}

int TServiceApplication::DispatchService() {
    const char* startName = std::getenv("STOCKLINK_SERVICE_START");
    int startFd = StartChannel();
    // startFd is read before this check so that the socket is closed on every early return.
    if (!startName || !*startName) {
        std::string text = SysErrorMessage(Err::FailedServiceControllerConnect);
        LogEvent(ProgramFileName(), text);
        std::fprintf(stderr, "%s\n", text.c_str());
        if (startFd >= 0) ::close(startFd);
        return 1;
    }
    TService* service = nullptr;
    for (auto& module : services_)
        if (EqualsNoCase(module->Name, startName)) service = module.get();
    if (!service) {
        LogEvent(ProgramFileName(), SysErrorMessage(Err::ServiceNotInExe));
        ServiceDispatcher::ReportStartFailure(startFd, Err::ServiceNotInExe);
        if (startFd >= 0) ::close(startFd);
        return 1;
    }

    ServiceDispatcher dispatcher(*service, startFd);
    int code = 1;
    std::thread t;
    // Started from inside the loop, so that every timer switch the service thread asks for
    // finds the main thread looping.
    mainLoop_.Post([&] {
        t = std::thread([&] {
            code = dispatcher.Run(instanceLock_);
            mainLoop_.Quit();
        });
    });
    mainLoop_.Run();
    t.join();
    return code;
}

}  // namespace svc
