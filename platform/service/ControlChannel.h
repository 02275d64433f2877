#pragma once
// The control channel between the net program and a running service process.
//
// The service's dispatcher listens on the Unix stream socket RunDir()/<name>.sock (name in
// lower case); the socket is 0600 in the 0700 run folder, and the dispatcher also refuses a
// peer whose user is neither its own nor root. One request per connection, fixed frames,
// integers little-endian:
//
//   request (12 bytes): "SLSC", version 1, op (1 query, 2 control), 2 zero bytes, u32 code
//   reply   (28 bytes): "SLSR", version 1, 3 zero bytes, u32 error (0 or a system error
//                       number), u32 state (TCurrentStatus), u32 pid, u32 queued, u32 done
//
// A control reply's "queued" is the number the control got in the service thread's queue; a
// query reply's "done" is the number of the last control the service thread has finished,
// so a caller can tell its request answered from one still waiting. A malformed request is
// answered with error InvalidParameter; a peer that sends nothing within 2 s is dropped.
//
// While a process runs a service it holds an exclusive lock on RunDir()/<name>.lock, so a
// second instance cannot start and the manager can tell a live process from a stale socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service/ServiceTypes.h"

namespace svc {

std::string SocketPath(std::string_view serviceName);
std::string LockPath(std::string_view serviceName);

enum class ControlOp : uint8_t { Query = 1, Control = 2 };

struct ControlRequest {
    ControlOp Op = ControlOp::Query;
    uint32_t Code = 0;
};

struct ControlReply {
    uint32_t Error = 0;
    TCurrentStatus State = TCurrentStatus::csStopped;
    uint32_t Pid = 0;
    uint32_t Queued = 0;
    uint32_t Done = 0;
};

inline constexpr size_t kRequestSize = 12;
inline constexpr size_t kReplySize = 28;

void EncodeRequest(const ControlRequest& req, unsigned char (&out)[kRequestSize]);
// nullopt for a frame that breaks the protocol.
std::optional<ControlRequest> DecodeRequest(const unsigned char (&in)[kRequestSize]);
void EncodeReply(const ControlReply& rep, unsigned char (&out)[kReplySize]);
std::optional<ControlReply> DecodeReply(const unsigned char (&in)[kReplySize]);

// Sends one request to the running service. nullopt when no process listens (no socket, or a
// stale one). Throws SystemError for anything else (no access, a broken reply, a timeout).
std::optional<ControlReply> CallService(std::string_view serviceName, const ControlRequest& req,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True while some process holds the service's instance lock.
bool InstanceRunning(std::string_view serviceName);

// The instance lock, held for the life of the object (and at most the process).
class InstanceLock {
public:
    // Waits up to `wait` for a previous instance to let go; throws
    // SystemError(ServiceAlreadyRunning) after that, or another SystemError.
    InstanceLock(std::string_view serviceName, std::chrono::milliseconds wait);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_ = -1;
};

// The dispatcher's listening socket; removes its file when destroyed.
class ControlListener {
public:
    explicit ControlListener(std::string_view serviceName);  // throws SystemError
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    int fd() const { return fd_; }
    // Accepts one pending connection and answers its request with `answer`, which runs in
    // the calling thread. Never throws: a peer that is not allowed gets AccessDenied, a
    // malformed request InvalidParameter, a silent or vanished peer is dropped.
    void ServeOne(const std::function<ControlReply(const ControlRequest&)>& answer);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace svc
