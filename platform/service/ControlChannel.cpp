/*
 * Implements both ends of the service control channel and the single-instance lock. A client
 * encodes a request, sends it, and reads the reply within one deadline. The dispatcher accepts one
 * connection at a time, checks the peer's user, reads the request, calls the answer callback and
 * writes the reply, all within 2 s. The instance lock is an open-file-description lock, so it
 * belongs to the open file and ends when that descriptor is closed or the process exits.
 */
#include "platform/service/ControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/service/Registry.h"
#include "platform/service/SystemError.h"

namespace svc {

namespace {

constexpr unsigned char kVersion = 1;
constexpr auto kPeerTimeout = std::chrono::seconds(2);

// Little-endian byte by byte, whatever the host's byte order.
void PutU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetU32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Closes the descriptor on every return path out of the scope that owns it.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating NUL, so a path exactly as long as the array is
    // refused too.
    if (path.size() >= sizeof addr.sun_path) throw SystemError(Err::FilenameTooLong);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

enum class Outcome { Done, Closed, TimedOut };

// Transfers exactly `size` bytes before `deadline`.
Outcome Transfer(int fd, unsigned char* buf, size_t size, bool reading,
                 std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    // Each pass polls with the time still left, so retries after EINTR or partial transfers never
    // stretch the deadline. The remainder is truncated to milliseconds, so less than 1 ms left
    // counts as timed out.
    while (done < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Outcome::TimedOut;
        pollfd p{fd, short(reading ? POLLIN : POLLOUT), 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Outcome::Closed;
        }
        if (r == 0) return Outcome::TimedOut;
        // MSG_DONTWAIT turns a wakeup with nothing to transfer into EAGAIN and another poll
        // instead of a block past the deadline. MSG_NOSIGNAL makes a vanished peer an EPIPE error
        // (Closed) instead of SIGPIPE.
        ssize_t n = reading ? ::recv(fd, buf + done, size - done, MSG_DONTWAIT)
                            : ::send(fd, buf + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Outcome::Closed;
        }
        // recv returns 0 when the peer closed before sending all the bytes.
        if (n == 0) return Outcome::Closed;
        done += size_t(n);
    }
    return Outcome::Done;
}

}  // namespace

std::string SocketPath(std::string_view name) { return RunDir() + "/" + ToLowerAscii(name) + ".sock"; }
std::string LockPath(std::string_view name) { return RunDir() + "/" + ToLowerAscii(name) + ".lock"; }

void EncodeRequest(const ControlRequest& req, unsigned char (&out)[kRequestSize]) {
    std::memcpy(out, "SLSC", 4);
    out[4] = kVersion;
    out[5] = static_cast<unsigned char>(req.Op);
    // DecodeRequest refuses a frame whose bytes 6 and 7 are not zero.
    out[6] = out[7] = 0;
    PutU32(out + 8, req.Code);
}

std::optional<ControlRequest> DecodeRequest(const unsigned char (&in)[kRequestSize]) {
    if (std::memcmp(in, "SLSC", 4) != 0 || in[4] != kVersion || in[6] != 0 || in[7] != 0)
        return std::nullopt;
    ControlRequest req;
    // Any op byte other than 1 or 2 makes the frame invalid.
    if (in[5] == uint8_t(ControlOp::Query)) req.Op = ControlOp::Query;
    else if (in[5] == uint8_t(ControlOp::Control)) req.Op = ControlOp::Control;
    else return std::nullopt;
    req.Code = GetU32(in + 8);
    return req;
}

void EncodeReply(const ControlReply& rep, unsigned char (&out)[kReplySize]) {
    std::memcpy(out, "SLSR", 4);
    out[4] = kVersion;
    out[5] = out[6] = out[7] = 0;
    PutU32(out + 8, rep.Error);
    PutU32(out + 12, static_cast<uint32_t>(rep.State));
    PutU32(out + 16, rep.Pid);
    PutU32(out + 20, rep.Queued);
    PutU32(out + 24, rep.Done);
}

std::optional<ControlReply> DecodeReply(const unsigned char (&in)[kReplySize]) {
    // Only the magic, the version and a valid state are checked here; the reply's three padding
    // bytes are not.
    if (std::memcmp(in, "SLSR", 4) != 0 || in[4] != kVersion) return std::nullopt;
    uint32_t state = GetU32(in + 12);
    if (!IsValidStatus(state)) return std::nullopt;
    ControlReply rep;
    rep.Error = GetU32(in + 8);
    rep.State = static_cast<TCurrentStatus>(state);
    rep.Pid = GetU32(in + 16);
    rep.Queued = GetU32(in + 20);
    rep.Done = GetU32(in + 24);
    return rep;
}

std::optional<ControlReply> CallService(std::string_view name, const ControlRequest& req,
                                        std::chrono::milliseconds timeout) {
    sockaddr_un addr = Address(SocketPath(name));
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) ThrowErrno(errno);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // These errors mean there is no socket file or nothing listening on it, which counts as no
        // service running.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return std::nullopt;
        ThrowErrno(errno);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned char out[kRequestSize];
    EncodeRequest(req, out);
    unsigned char in[kReplySize];
    Outcome o = Transfer(s.fd, out, sizeof out, false, deadline);
    // One deadline covers both the send and the receive, so with the default 5 s the whole
    // exchange takes at most about 5 s.
    if (o == Outcome::Done) o = Transfer(s.fd, in, sizeof in, true, deadline);
    // A dispatcher that has just served its service's stop closes without answering.
    if (o == Outcome::Closed) return std::nullopt;
    if (o == Outcome::TimedOut) throw SystemError(Err::ServiceRequestTimeout);
    auto rep = DecodeReply(in);
    if (!rep) throw SystemError(Err::InvalidData);
    return rep;
}

bool InstanceRunning(std::string_view name) {
    // No lock file means no instance has ever taken the lock here. Read-only access is enough to
    // query the lock.
    Fd fd(::open(LockPath(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return false;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // l_type stays F_UNLCK only when nothing would block a write lock. Because these locks belong
    // to open file descriptions, a lock this same process holds through another descriptor is also
    // reported. A failing fcntl counts as not running.
    if (::fcntl(fd.fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

InstanceLock::InstanceLock(std::string_view name, std::chrono::milliseconds wait) {
    EnsureRunDir();
    // Created 0600 when missing and never removed; the lock on it, not the file's existence, marks
    // a running instance.
    fd_ = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) ThrowErrno(errno);
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Retries every 25 ms while EAGAIN or EACCES report another holder. Other errors are thrown at
    // once. A wait of zero makes exactly one attempt.
    for (;;) {
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return;
        int err = errno;
        // The descriptor is closed before throwing, because no destructor runs for an object whose
        // constructor throws.
        if ((err != EAGAIN && err != EACCES) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            fd_ = -1;
            if (err == EAGAIN || err == EACCES) throw SystemError(Err::ServiceAlreadyRunning);
            ThrowErrno(err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

ControlListener::ControlListener(std::string_view name) : path_(SocketPath(name)) {
    EnsureRunDir();
    sockaddr_un addr = Address(path_);
    // Non-blocking, so ServeOne's accept4 returns at once when no connection is pending.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) ThrowErrno(errno);
    // The caller holds the instance lock, so a socket file left here is a dead one's.
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path_.c_str(), 0600) != 0 ||
        ::listen(fd_, 16) != 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        ThrowErrno(err);
    }
}

ControlListener::~ControlListener() {
    if (fd_ >= 0) {
        ::unlink(path_.c_str());
        ::close(fd_);
    }
}

void ControlListener::ServeOne(const std::function<ControlReply(const ControlRequest&)>& answer) {
    // Nothing pending, or an accept error, ends the call quietly.
    Fd c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.fd < 0) return;
    auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    ControlReply rep;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only a peer running as the same effective user or as root is allowed. Any other peer gets
    // AccessDenied without its request being read.
    bool allowed = ::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                   (cred.uid == ::geteuid() || cred.uid == 0);
    if (!allowed) {
        rep.Error = Err::AccessDenied;
    } else {
        unsigned char in[kRequestSize];
        // A peer that does not deliver all 12 bytes within the 2 s deadline is dropped without a
        // reply.
        if (Transfer(c.fd, in, sizeof in, true, deadline) != Outcome::Done) return;
        auto req = DecodeRequest(in);
        if (!req) {
            rep.Error = Err::InvalidParameter;
        } else {
            try {
                rep = answer(*req);
            } catch (...) {
                // Resets the reply so fields set before the exception are not reported.
                rep = ControlReply{};
                rep.Error = Err::ExceptionInService;
            }
        }
    }
    unsigned char out[kReplySize];
    EncodeReply(rep, out);
    // The send's outcome is ignored, because a peer that has already gone needs no further
    // handling.
    Transfer(c.fd, out, sizeof out, false, deadline);
}

}  // namespace svc
