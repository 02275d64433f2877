#pragma once
// Internal: the dispatcher thread of a service process started by the manager.

#include <memory>

#include "platform/service/ControlChannel.h"
#include "platform/service/TService.h"

namespace svc {

class ServiceDispatcher {
public:
    // startFd: the manager's start channel (-1: none), answered "OK\n" once connected or
    // "E<error>\n" when the service cannot run.
    ServiceDispatcher(TService& service, int startFd);
    ~ServiceDispatcher();

    // Connects to the control channel, starts the service thread and serves controls until
    // the service has stopped. `lock` receives the instance lock, which the caller keeps
    // until the process ends. Returns the process exit code.
    int Run(std::unique_ptr<InstanceLock>& lock);

    // Answers a failure to the manager before any dispatcher runs.
    static void ReportStartFailure(int startFd, uint32_t error);

private:
    ControlReply Answer(const ControlRequest& req, TServiceController handler);
    void ReportStart(uint32_t error);

    TService& service_;
    int startFd_;
};

}  // namespace svc
