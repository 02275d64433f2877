/*
 * Acts on services from the managing side: resolves names against the registry, queries running
 * services over their control channel, starts them and sends them controls. Start checks the
 * registration and takes a per-service start lock. It then double-forks a detached process that
 * execs the registered command line, and reads the one-line start reply over a socket pair. It
 * then polls Query until the start settles. Control sends one request and polls until the
 * service's Done counter reaches the Queued number it was given, or until the process has gone
 * away.
 */
#include "platform/service/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/service/ControlChannel.h"
#include "platform/service/SystemError.h"

namespace svc {

namespace {

using Clock = std::chrono::steady_clock;
// Interval between polls in every waiting loop here.
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr size_t kMaxStartReply = 64;
// When the captured output exceeds 1 MiB, the next start truncates it.
constexpr off_t kMaxOutputLog = 1 << 20;

bool IsPending(TCurrentStatus s) {
    return s == TCurrentStatus::csStartPending || s == TCurrentStatus::csStopPending ||
           s == TCurrentStatus::csPausePending || s == TCurrentStatus::csContinuePending;
}

// Clamped at zero, so a passed deadline reads as "no time left" rather than a negative duration.
std::chrono::milliseconds Left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// A registration whose file others could have written must not choose what we run.
void CheckTrusted(const std::string& file) {
    // The file's owner must be the effective user or root, and neither group nor others may write
    // to it.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) ThrowErrno(errno);
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw SystemError(Err::AccessDenied);
}

// Reads the dispatcher's one-line answer: "OK", "E<error>" or, from the launcher, "X<errno>".
// Returns the system error (0: connected).
uint32_t ReadStartReply(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        auto left = Left(deadline);
        // Data after the first newline is discarded. End of stream before a newline means the
        // process ended without answering.
        if (left.count() == 0) return Err::ServiceRequestTimeout;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno);
        }
        if (r == 0) return Err::ServiceRequestTimeout;
        char buf[32];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno);
        }
        if (n == 0) return Err::ProcessAborted;
        line.append(buf, size_t(n));
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl);
            break;
        }
        if (line.size() > kMaxStartReply) return Err::InvalidData;
    }
    if (line == "OK") return 0;
    // Accepts "E" or "X" followed by 1 to 10 digits with a non-zero value: "X2" gives
    // ErrorFromErrno(2), while "E0" and "E12x" are invalid.
    if (line.size() >= 2 && line.size() <= 11 && (line[0] == 'E' || line[0] == 'X')) {
        char* end = nullptr;
        unsigned long v = std::strtoul(line.c_str() + 1, &end, 10);
        if (*end == '\0' && v > 0 && v <= 0xffffffffUL)
            return line[0] == 'E' ? uint32_t(v) : ErrorFromErrno(int(v));
    }
    return Err::InvalidData;
}

class StartLock {
public:
    // Polls a non-blocking flock every 20 ms until the deadline. Any error other than EWOULDBLOCK
    // is also reported as a timeout.
    StartLock(const std::string& path, Clock::time_point deadline) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) ThrowErrno(errno);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK || Clock::now() >= deadline) {
                ::close(fd_);
                throw SystemError(Err::ServiceRequestTimeout);
            }
            std::this_thread::sleep_for(kPoll);
        }
    }
    // Closing the descriptor releases the lock. Copying is deleted so the descriptor is closed
    // only once.
    ~StartLock() { ::close(fd_); }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

private:
    int fd_ = -1;
};

// The start channel always ends up on descriptor 3, which `fail` writes to and
// STOCKLINK_SERVICE_PIPE names.
[[noreturn]] void ExecService(const std::vector<std::string>& args, const ServiceRegistration& reg, int startFd) {
    // Runs in the detached grandchild; only reports through the start channel.
    auto fail = [](int err) {
        std::string msg = "X" + std::to_string(err) + "\n";
        ssize_t ignored = ::write(3, msg.data(), msg.size());
        (void)ignored;
        ::_exit(127);
    };
    // dup2 leaves the new descriptor without close-on-exec. If the socket is already 3, its
    // SOCK_CLOEXEC flag must be cleared by hand.
    if (startFd != 3) {
        if (::dup2(startFd, 3) < 0) ::_exit(127);
    } else {
        ::fcntl(3, F_SETFD, 0);
    }
    int in = ::open("/dev/null", O_RDONLY);
    std::string outPath = RunDir() + "/" + ToLowerAscii(reg.Name) + ".out";
    struct stat st{};
    int flags = O_WRONLY | O_CREAT | O_APPEND;
    if (::stat(outPath.c_str(), &st) == 0 && st.st_size > kMaxOutputLog) flags |= O_TRUNC;
    int out = ::open(outPath.c_str(), flags, 0600);
    // If the output log cannot be opened, output falls back to /dev/null rather than failing the
    // start.
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) fail(errno);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(4, ~0U, 0);
    if (::chdir("/") != 0) fail(errno);
    ::umask(022);
    ::setenv("STOCKLINK_SERVICE_DIR", RegistryDir().c_str(), 1);
    ::setenv("STOCKLINK_SERVICE_START", reg.Name.c_str(), 1);
    ::setenv("STOCKLINK_SERVICE_PIPE", "3", 1);
    // execv does no PATH search, so the first argument must be a path to the program.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    fail(errno);
    ::_exit(127);
}

}  // namespace

ServiceManager::ServiceManager(Registry registry) : registry_(std::move(registry)) {}

// Tries the service name, then a display name, then a running service with no registration; that
// last one gets a registration with an empty CommandLine.
ServiceRegistration ServiceManager::Lookup(std::string_view name) const {
    if (auto reg = registry_.Find(name)) return *reg;
    for (const auto& reg : registry_.List())
        if (EqualsNoCase(reg.DisplayName, name)) return reg;
    if (IsValidServiceName(name) && Query(name).State != TCurrentStatus::csStopped) {
        ServiceRegistration reg;
        reg.Name = name;
        reg.DisplayName = name;
        return reg;
    }
    throw SystemError(Err::ServiceDoesNotExist);
}

ServiceState ServiceManager::Query(std::string_view name) const {
    auto rep = CallService(name, ControlRequest{ControlOp::Query, 0});
    // No answer yields a default-constructed ServiceState.
    if (!rep) return {};
    if (rep->Error) throw SystemError(rep->Error);
    return {rep->State, rep->Pid};
}

ServiceState ServiceManager::Start(const ServiceRegistration& reg, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    if (reg.StartType == TStartType::stDisabled) throw SystemError(Err::ServiceDisabled);
    // Checked before the command line is used, so only a registration that passes CheckTrusted
    // decides what is executed.
    CheckTrusted(registry_.FileFor(reg.Name));
    auto args = SplitCommandLine(reg.CommandLine);
    if (args.empty() || args[0].empty()) throw SystemError(Err::FileNotFound);
    EnsureRunDir();

    // One start at a time per service: a second caller then finds it running.
    StartLock startLock(RunDir() + "/" + ToLowerAscii(reg.Name) + ".start", deadline);
    // The start lock is held, so a Query that is not Stopped means another caller's start has
    // already succeeded.
    if (Query(reg.Name).State != TCurrentStatus::csStopped) throw SystemError(Err::ServiceAlreadyRunning);
    // A previous instance may still be letting go of what it held.
    while (InstanceRunning(reg.Name)) {
        if (Clock::now() >= deadline) throw SystemError(Err::ServiceAlreadyRunning);
        std::this_thread::sleep_for(kPoll);
    }

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ThrowErrno(errno);
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        ThrowErrno(err);
    }
    // The intermediate child starts a new session, forks the service and exits at once. The
    // service is thereby detached from the caller, and waitpid below reaps the child without
    // waiting on the service.
    if (child == 0) {
        ::close(sv[0]);
        if (::setsid() < 0) ::_exit(127);
        pid_t grandchild = ::fork();
        if (grandchild < 0) ::_exit(127);
        if (grandchild == 0) ExecService(args, reg, sv[1]);
        ::_exit(0);
    }
    ::close(sv[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Closing sv[1] beforehand means the parent holds no write end, so end of stream is seen if
    // the service dies without replying.
    uint32_t err = ReadStartReply(sv[0], deadline);
    ::close(sv[0]);
    if (err) throw SystemError(err);

    for (;;) {
        ServiceState st = Query(reg.Name);
        if (st.State != TCurrentStatus::csStartPending) {
            // A service that has stopped again may still be on its way out.
            if (st.State == TCurrentStatus::csStopped)
                while (InstanceRunning(reg.Name) && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
            return st;
        }
        if (Clock::now() >= deadline) throw SystemError(Err::ServiceRequestTimeout);
        std::this_thread::sleep_for(kPoll);
    }
}

ServiceState ServiceManager::Control(std::string_view name, uint32_t code, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    // The request gets at least 1 ms, so a deadline that has already passed still sends it once.
    auto rep = CallService(name, ControlRequest{ControlOp::Control, code}, std::max(Left(deadline), std::chrono::milliseconds(1)));
    if (!rep) throw SystemError(Err::ServiceNotActive);
    if (rep->Error) throw SystemError(rep->Error);
    uint32_t seq = rep->Queued;
    for (;;) {
        auto now = CallService(name, ControlRequest{ControlOp::Query, 0});
        if (!now) {
            // Gone: only a stop or shutdown ends the process.
            while (InstanceRunning(name)) {
                if (Clock::now() >= deadline) throw SystemError(Err::ServiceRequestTimeout);
                std::this_thread::sleep_for(kPoll);
            }
            return {};
        }
        if (now->Error) throw SystemError(now->Error);
        // Signed difference allows for counter wrap: with seq 0xFFFFFFFF and Done 0, the
        // difference is 1, so the request has been served.
        bool served = int32_t(now->Done - seq) >= 0;
        bool settled = !IsPending(now->State);
        if (code == ControlCode::Stop && served && now->State != TCurrentStatus::csStopPending &&
            now->State != TCurrentStatus::csStopped)
            return {now->State, now->Pid};  // the service declined or failed the stop
        // Other codes need the request served and the state no longer pending; a Stop finishes
        // only once the process has gone away.
        if (served && settled && code != ControlCode::Stop) return {now->State, now->Pid};
        if (Clock::now() >= deadline) throw SystemError(Err::ServiceRequestTimeout);
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace svc
