// A small service program for the service layer's tests, and a worked example of a service
// program's shape: a module with a main-thread timer whose cycle switches the timer off and
// on again, an OnExecute that has the timer switched on and off by the main thread, and the
// usual main routine.
//
// Its behaviour is set through the environment (the net program passes its own on):
//   TESTSVC_NAME, TESTSVC_DISPLAY   service and display name ("TestSvc",
//                                   "Test Service (Replicador)")
//   TESTSVC_LOG                     trace file: one line "<ms> <event> <thread>" per event,
//                                   thread "main", "service" or "other"
//   TESTSVC_TICK_MS                 timer interval (200)
//   TESTSVC_TICK_SLEEP_MS           how long a cycle works (0)
//   TESTSVC_TIMER_OFF=1             timer switched off when the module is created
//   TESTSVC_FAIL=<event>            the handler of start|stop|pause|continue|afterinstall
//                                   raises "boom <event>"
//   TESTSVC_DECLINE=<event>         start|stop|pause|continue leaves its result false
//   TESTSVC_SLOW=<event>:<ms>       that handler sleeps first
//   TESTSVC_DELAY_INIT=1            the application's DelayInitialize
//   TESTSVC_CTOR_FAIL=1             the module's constructor raises "cannot create"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/service/Service.h"

namespace {

std::string Env(const char* name, const char* def = "") {
    const char* v = std::getenv(name);
    return v ? v : def;
}

int EnvInt(const char* name, int def) {
    std::string v = Env(name);
    return v.empty() ? def : std::atoi(v.c_str());
}

class TTestService;
TTestService* TestService = nullptr;

std::mutex g_traceMutex;

const char* ThreadTag();

void Trace(const std::string& event) {
    std::string path = Env("TESTSVC_LOG");
    if (path.empty()) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    std::string line = std::to_string(ms) + " " + event + " " + ThreadTag() + "\n";
    std::lock_guard<std::mutex> lock(g_traceMutex);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// Runs the test's knobs for one handler: slow, fail, decline.
void Knobs(const std::string& event, bool* result = nullptr) {
    std::string slow = Env("TESTSVC_SLOW");
    if (slow.rfind(event + ":", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(slow.c_str() + event.size() + 1)));
    if (Env("TESTSVC_FAIL") == event) throw std::runtime_error("boom " + event);
    if (result && Env("TESTSVC_DECLINE") == event) *result = false;
}

void ServiceController(uint32_t CtrlCode);

class TTestService : public svc::TService {
public:
    TTestService() {
        if (Env("TESTSVC_CTOR_FAIL") == "1") throw std::runtime_error("cannot create");
        Name = Env("TESTSVC_NAME", "TestSvc");
        DisplayName = Env("TESTSVC_DISPLAY", "Test Service (Replicador)");
        Timer1.SetInterval(uint32_t(EnvInt("TESTSVC_TICK_MS", 200)));
        if (Env("TESTSVC_TIMER_OFF") == "1") Timer1.SetEnabled(false);
        Timer1.OnTimer = [this](svc::TTimer*) { Timer1Timer(); };

        AfterInstall = [](svc::TService*) {
            Trace("AfterInstall");
            Knobs("afterinstall");
        };
        AfterUninstall = [](svc::TService*) { Trace("AfterUninstall"); };
        OnStart = [](svc::TService*, bool& Started) {
            Trace("start");
            Knobs("start", &Started);
        };
        OnExecute = [this](svc::TService*) { ServiceExecute(); };
        OnStop = [](svc::TService*, bool& Stopped) {
            Trace("stop");
            Knobs("stop", &Stopped);
        };
        OnPause = [](svc::TService*, bool& Paused) {
            Trace("pause");
            Knobs("pause", &Paused);
        };
        OnContinue = [](svc::TService*, bool& Continued) {
            Trace("continue");
            Knobs("continue", &Continued);
        };
        OnShutdown = [](svc::TService*) { Trace("shutdown"); };
        Trace("create");
    }

    svc::TServiceController GetServiceController() override { return ServiceController; }

    svc::TTimer Timer1;

protected:
    void DoInterrogate() override {
        Trace("interrogate");
        svc::TService::DoInterrogate();
    }

private:
    void ServiceExecute() {
        Trace("timer-on-asked");
        Timer1.SetEnabled(true);
        Trace("timer-on-done");
        while (!ServiceThread()->Terminated()) ServiceThread()->ProcessRequests(true);
        Trace("timer-off-asked");
        Timer1.SetEnabled(false);
        Trace("timer-off-done");
    }

    // The shape of a store service's cycle: off, work, on again.
    void Timer1Timer() {
        Timer1.SetEnabled(false);
        Trace("tick-begin");
        std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("TESTSVC_TICK_SLEEP_MS", 0)));
        Trace("tick-end");
        Timer1.SetEnabled(true);
    }
};

void ServiceController(uint32_t CtrlCode) { TestService->Controller(CtrlCode); }

const char* ThreadTag() {
    if (svc::Application().IsMainThread()) return "main";
    if (TestService && TestService->ServiceThread() &&
        TestService->ServiceThread()->Id() == std::this_thread::get_id())
        return "service";
    return "other";
}

}  // namespace

int main(int argc, char** argv) {
    svc::SetProcessArgs(argc, argv);
    auto& app = svc::Application();
    app.AddInitProc([] { Trace("init"); });
    app.DelayInitialize = Env("TESTSVC_DELAY_INIT") == "1";
    if (!app.DelayInitialize || app.Installing()) app.Initialize();
    app.CreateForm(TestService);
    return app.Run();
}
