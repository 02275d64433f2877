#pragma once
// The manager side of the service layer, as the net program uses it: finds services in the
// registry, launches a service's program detached from the caller, sends controls through
// the control channel and waits for the states they lead to.
//
// A start runs the registered command line (no shell) in a session of its own, stdin from
// /dev/null, stdout and stderr appended to RunDir()/<name>.out, working folder "/", with
// the caller's environment plus STOCKLINK_SERVICE_DIR (the registry), STOCKLINK_SERVICE_START
// (the service name) and STOCKLINK_SERVICE_PIPE=3, a socket on which the program's
// dispatcher answers "OK" once it is connected (TServiceApplication).

#include <chrono>
#include <string>
#include <string_view>

#include "platform/service/Registry.h"
#include "platform/service/ServiceTypes.h"

namespace svc {

struct ServiceState {
    TCurrentStatus State = TCurrentStatus::csStopped;
    uint32_t Pid = 0;
};

class ServiceManager {
public:
    explicit ServiceManager(Registry registry = Registry());

    // The registration named `name` (service name or display name, any letter case). A
    // service that runs although its registration was removed is still found. Throws
    // SystemError(ServiceDoesNotExist) for an unknown name.
    ServiceRegistration Lookup(std::string_view name) const;

    // Stopped when no process serves it.
    ServiceState Query(std::string_view serviceName) const;

    // Launches the service and waits until it is running or has stopped again (returned as
    // such), at most `timeout`. Throws SystemError: ServiceAlreadyRunning, ServiceDisabled,
    // the launch's error, the error the program's dispatcher answered, ProcessAborted (the
    // program ended without connecting), ServiceRequestTimeout.
    ServiceState Start(const ServiceRegistration& reg, std::chrono::milliseconds timeout) const;

    // Sends a control code and waits, at most `timeout`, until the service thread has served
    // it and the state is no longer pending; for a stop, until the service's process has
    // ended. Throws SystemError: ServiceNotActive, the error the dispatcher answered,
    // ServiceRequestTimeout.
    ServiceState Control(std::string_view serviceName, uint32_t code, std::chrono::milliseconds timeout) const;

    const Registry& registry() const { return registry_; }

private:
    Registry registry_;
};

}  // namespace svc
