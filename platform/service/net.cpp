// net: starts, stops, pauses, continues and queries the services of the registry, as the
// Windows net command does for the service control manager.
//
//   net start                  lists the services that run
//   net start NAME             starts NAME and waits until it runs
//   net stop NAME              stops NAME and waits until its process has ended
//   net pause NAME | net continue NAME
//   net query NAME             prints SERVICE_NAME, DISPLAY_NAME, STATE and PID lines
//   net interrogate NAME       has the service thread report its state, then prints as query
//   net autostart              starts every service of start type auto that is not running
//                              (for the machine's boot: nothing else starts them)
//
// NAME is the service name or the display name, in any letter case. Waits last at most
// $STOCKLINK_NET_TIMEOUT seconds (default 30). Exit code 0 on success, 2 when the command
// failed, 1 for a malformed command line. Outcomes go to stdout, failures to stderr.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/service/ControlChannel.h"
#include "platform/service/Registry.h"
#include "platform/service/ServiceManager.h"
#include "platform/service/SystemError.h"

namespace {

using namespace svc;

constexpr int kFailed = 2;
constexpr int kUsage = 1;

// Reads the wait limit from the environment; a value that is not a whole decimal from 1 to 3600
// falls back to 30 seconds. For example, "120" gives 120 s, while "45s" stops strtol at 's' and
// "0" is out of range, so both give 30.
std::chrono::milliseconds Timeout() {
    const char* env = std::getenv("STOCKLINK_NET_TIMEOUT");
    long secs = 30;
    if (env && *env) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (*end == '\0' && v >= 1 && v <= 3600) secs = v;
    }
    return std::chrono::seconds(secs);
}

int Usage() {
    std::fprintf(stderr,
                 "The syntax of this command is:\n\n"
                 "NET START [service]\n"
                 "NET STOP service\n"
                 "NET PAUSE service\n"
                 "NET CONTINUE service\n"
                 "NET QUERY service\n"
                 "NET INTERROGATE service\n"
                 "NET AUTOSTART\n");
    return kUsage;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return kFailed;
}

// Prints the error's numeric code and text in the net command's style and exits with code 2.
int SystemFailure(const SystemError& e) {
    std::fprintf(stderr, "System error %u has occurred.\n\n%s\n", e.code(), e.what());
    return kFailed;
}

void PrintState(const ServiceRegistration& reg, const ServiceState& st) {
    std::printf("SERVICE_NAME: %s\nDISPLAY_NAME: %s\nSTATE: %s\nPID: %u\n", reg.Name.c_str(),
                reg.DisplayName.c_str(), StatusName(st.State).c_str(), st.Pid);
}

// Any state other than stopped counts as started, so paused and pending services are listed too. A
// service whose query throws is skipped rather than failing the list, and the function returns 0
// on every path.
int ListStarted(const ServiceManager& mgr) {
    std::printf("These services are started:\n\n");
    for (const auto& reg : mgr.registry().List()) {
        try {
            if (mgr.Query(reg.Name).State != TCurrentStatus::csStopped)
                std::printf("   %s\n", reg.DisplayName.c_str());
        } catch (const SystemError&) {
        }
    }
    std::printf("\nThe command completed successfully.\n");
    return 0;
}

// Declared ahead because AutoStart, defined first, calls it.
int Start(const ServiceManager& mgr, const ServiceRegistration& reg);

// Keeps going after a failed start so one service cannot hold back the rest; the result is 2 if
// any start failed. A query that throws leaves the service treated as stopped, so Start is tried
// and reports its own error.
int AutoStart(const ServiceManager& mgr) {
    int result = 0;
    for (const auto& reg : mgr.registry().List()) {
        if (reg.StartType != TStartType::stAuto) continue;
        try {
            if (mgr.Query(reg.Name).State != TCurrentStatus::csStopped) continue;
        } catch (const SystemError&) {
        }
        if (Start(mgr, reg) != 0) result = kFailed;
    }
    return result;
}

int Start(const ServiceManager& mgr, const ServiceRegistration& reg) {
    const std::string& dn = reg.DisplayName;
    ServiceState st;
    try {
        // A service that is running, paused or pending is refused before any start is requested.
        if (mgr.Query(reg.Name).State != TCurrentStatus::csStopped)
            return Fail("The requested service has already been started.");
        std::printf("The %s service is starting.\n", dn.c_str());
        // Flushes so the starting line appears before the wait, even when stdout is a pipe.
        std::fflush(stdout);
        st = mgr.Start(reg, Timeout());
    } catch (const SystemError& e) {
        // This also covers a service that got started by someone else between the query above and
        // the start request.
        if (e.code() == Err::ServiceAlreadyRunning) return Fail("The requested service has already been started.");
        if (e.code() == Err::ServiceRequestTimeout) return Fail("The service is not responding to the control function.");
        std::fprintf(stderr, "The %s service could not be started.\n\n", dn.c_str());
        return SystemFailure(e);
    }
    // A service that ends up paused after starting still counts as started.
    if (st.State == TCurrentStatus::csRunning || st.State == TCurrentStatus::csPaused) {
        std::printf("The %s service was started successfully.\n", dn.c_str());
        return 0;
    }
    // Any other end state, such as stopped after the service gave up, reports failure with exit
    // code 2.
    return Fail("The " + dn + " service could not be started.\n\nThe service did not report an error.");
}

// Queries first, which rejects a stopped service and pointless transitions, then sends the control
// with the timeout and compares the state reached with the one the verb asks for. Every verb other
// than stop, pause and continue maps to Interrogate, so callers must pass only those four or
// interrogate.
int Control(const ServiceManager& mgr, const ServiceRegistration& reg, const std::string& verb) {
    const std::string& dn = reg.DisplayName;
    ServiceState before;
    try {
        before = mgr.Query(reg.Name);
    } catch (const SystemError& e) {
        return SystemFailure(e);
    }
    if (before.State == TCurrentStatus::csStopped) return Fail("The " + dn + " service is not started.");

    uint32_t code = verb == "stop" ? ControlCode::Stop
                    : verb == "pause" ? ControlCode::Pause
                    : verb == "continue" ? ControlCode::Continue
                                         : ControlCode::Interrogate;
    // Pausing a paused service or continuing a running one is refused here, before any control is
    // sent.
    if ((code == ControlCode::Pause && before.State == TCurrentStatus::csPaused) ||
        (code == ControlCode::Continue && before.State == TCurrentStatus::csRunning))
        return Fail("The requested pause, continue, or stop is not valid for this service.");
    if (code == ControlCode::Stop) {
        std::printf("The %s service is stopping.\n", dn.c_str());
        std::fflush(stdout);
    }
    ServiceState st;
    try {
        st = mgr.Control(reg.Name, code, Timeout());
    } catch (const SystemError& e) {
        // Not active covers a service that stopped between the query and the control.
        if (e.code() == Err::ServiceNotActive) return Fail("The " + dn + " service is not started.");
        if (e.code() == Err::ServiceRequestTimeout) return Fail("The service is not responding to the control function.");
        if (e.code() == Err::InvalidServiceControl)
            return Fail("The requested pause, continue, or stop is not valid for this service.");
        return SystemFailure(e);
    }
    switch (code) {
    case ControlCode::Stop:
        if (st.State == TCurrentStatus::csStopped) {
            std::printf("The %s service was stopped successfully.\n", dn.c_str());
            return 0;
        }
        return Fail("The " + dn + " service could not be stopped.");
    case ControlCode::Pause:
        if (st.State == TCurrentStatus::csPaused) {
            std::printf("The %s service was paused successfully.\n", dn.c_str());
            return 0;
        }
        return Fail("The " + dn + " service could not be paused.");
    case ControlCode::Continue:
        if (st.State == TCurrentStatus::csRunning) {
            std::printf("The %s service was continued successfully.\n", dn.c_str());
            return 0;
        }
        return Fail("The " + dn + " service could not be continued.");
    // Interrogate: the state the service reported back is printed the same way as for query.
    default:
        PrintState(reg, st);
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    // The verb ignores case, so "START" and "start" act the same; the service name's case is left
    // to Lookup.
    std::string verb = ToLowerAscii(args[0]);
    bool known = verb == "start" || verb == "stop" || verb == "pause" || verb == "continue" || verb == "query" ||
                 verb == "interrogate" || verb == "autostart";
    if (!known) return Usage();
    ServiceManager mgr;
    // Only start and autostart work without a name, and start alone lists the running services.
    if (args.size() == 1) {
        if (verb == "start") return ListStarted(mgr);
        if (verb == "autostart") return AutoStart(mgr);
        return Usage();
    }
    // Autostart never takes a name, and every other verb takes exactly one.
    if (verb == "autostart") return Usage();
    if (args.size() != 2) return Usage();

    ServiceRegistration reg;
    try {
        reg = mgr.Lookup(args[1]);
    } catch (const SystemError& e) {
        // An unknown name gets the net command's invalid-name message instead of a system error
        // text.
        if (e.code() == Err::ServiceDoesNotExist) return Fail("The service name is invalid.");
        return SystemFailure(e);
    }
    if (verb == "start") return Start(mgr, reg);
    if (verb == "query") {
        try {
            PrintState(reg, mgr.Query(reg.Name));
            return 0;
        } catch (const SystemError& e) {
            return SystemFailure(e);
        }
    }
    // The verbs left here are stop, pause, continue and interrogate, which are all that Control
    // distinguishes.
    return Control(mgr, reg, verb);
}
