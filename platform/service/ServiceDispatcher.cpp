/*
 * Runs the service side of a started service process. It takes the instance lock, opens the
 * control listener, turns SIGTERM into a Shutdown control, starts the service thread, and tells
 * the manager once, over the start channel, whether this succeeded. Run then polls three
 * descriptors: control connections, an eventfd the service thread signals when it finishes, and a
 * pipe that the SIGTERM handler writes to. Answer is called for each control request and checks it
 * against the service's state and Allow flags before passing it to the service's controller.
 */
#include "platform/service/ServiceDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/service/EventLog.h"
#include "platform/service/SystemError.h"

namespace svc {

namespace {

// How long InstanceLock may wait for the lock.
constexpr auto kInstanceWait = std::chrono::seconds(10);

// Global because a signal handler cannot reach object state; -1 means no handler is installed.
int g_termPipe[2] = {-1, -1};

// Does only an async-signal-safe write and restores errno for the interrupted code. The pipe is
// non-blocking, so a full pipe drops the byte instead of blocking.
void OnTerm(int) {
    int saved = errno;
    if (g_termPipe[1] >= 0) {
        char c = 't';
        ssize_t ignored = ::write(g_termPipe[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

// SIGTERM becomes the shutdown control while the dispatcher runs.
class TermSignal {
public:
    TermSignal() {
        if (::pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno(errno);
        struct sigaction sa{};
        sa.sa_handler = OnTerm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, &old_);
    }
    ~TermSignal() {
        ::sigaction(SIGTERM, &old_, nullptr);
        ::close(g_termPipe[0]);
        ::close(g_termPipe[1]);
        g_termPipe[0] = g_termPipe[1] = -1;
    }
    int fd() const { return g_termPipe[0]; }
    // Reads until the non-blocking pipe is empty, so several SIGTERMs yield a single Shutdown.
    void Drain() {
        char buf[64];
        while (::read(g_termPipe[0], buf, sizeof buf) > 0) {
        }
    }

private:
    // The previous SIGTERM action, restored by the destructor.
    struct sigaction old_{};
};

}  // namespace

ServiceDispatcher::ServiceDispatcher(TService& service, int startFd) : service_(service), startFd_(startFd) {}

ServiceDispatcher::~ServiceDispatcher() {
    if (startFd_ >= 0) ::close(startFd_);
}

// MSG_NOSIGNAL keeps a vanished manager from raising SIGPIPE, and MSG_DONTWAIT keeps the call from
// blocking. Error 5 is sent as "E5\n".
void ServiceDispatcher::ReportStartFailure(int startFd, uint32_t error) {
    if (startFd < 0) return;
    std::string msg = "E" + std::to_string(error) + "\n";
    ::send(startFd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ServiceDispatcher::ReportStart(uint32_t error) {
    if (startFd_ < 0) return;
    if (error == 0) ::send(startFd_, "OK\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
    else ReportStartFailure(startFd_, error);
    ::close(startFd_);
    // Marks the channel as answered, so later calls and the destructor do nothing.
    startFd_ = -1;
}

int ServiceDispatcher::Run(std::unique_ptr<InstanceLock>& lock) {
    TService& s = service_;
    std::unique_ptr<ControlListener> listener;
    std::unique_ptr<TermSignal> term;
    TServiceController handler = nullptr;
    int finished = -1;
    try {
        // Any SystemError during setup is logged and reported to the manager, and the process
        // exits with 1 before the service thread exists.
        lock = std::make_unique<InstanceLock>(s.Name, kInstanceWait);
        listener = std::make_unique<ControlListener>(s.Name);
        handler = s.GetServiceController();
        if (!handler) throw SystemError(Err::InvalidParameter);
        term = std::make_unique<TermSignal>();
        finished = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (finished < 0) ThrowErrno(errno);
    } catch (const SystemError& e) {
        s.LogMessage(e.what());
        ReportStart(e.code());
        if (finished >= 0) ::close(finished);
        return 1;
    }

    // Status is StartPending before "OK" is sent, so the manager's first Query after the reply
    // sees the start in progress.
    s.SetStatus(TCurrentStatus::csStartPending);
    s.thread_.reset(new TServiceThread(s));
    s.threadPtr_ = s.thread_.get();
    ReportStart(0);
    // The thread signals completion by adding 1 to the eventfd; the loop then stops serving.
    s.thread_->Start([finished] {
        uint64_t one = 1;
        ssize_t ignored = ::write(finished, &one, sizeof one);
        (void)ignored;
    });

    auto answer = [&](const ControlRequest& req) { return Answer(req, handler); };
    for (;;) {
        pollfd fds[3] = {{listener->fd(), POLLIN, 0}, {finished, POLLIN, 0}, {term->fd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Completion is checked before the other two descriptors, so once the thread is done no
        // further signal or control is handled.
        if (fds[1].revents) break;
        if (fds[2].revents) {
            term->Drain();
            TCurrentStatus st = s.Status();
            // A SIGTERM during a stop, or after one, is ignored.
            if (st != TCurrentStatus::csStopped && st != TCurrentStatus::csStopPending)
                handler(ControlCode::Shutdown);
        }
        if (fds[0].revents) listener->ServeOne(answer);
    }
    s.thread_->Join();
    ::close(finished);
    return 0;
}

// Pid, State and both counters are snapshotted first; a Query returns only this snapshot.
ControlReply ServiceDispatcher::Answer(const ControlRequest& req, TServiceController handler) {
    TService& s = service_;
    ControlReply rep;
    rep.Pid = uint32_t(::getpid());
    rep.State = s.Status();
    rep.Queued = s.queued_;
    rep.Done = s.done_;
    if (req.Op == ControlOp::Query) return rep;

    uint32_t code = req.Code;
    bool known = (code >= ControlCode::Stop && code <= ControlCode::Interrogate) ||
                 (code >= ControlCode::UserFirst && code <= ControlCode::UserLast);
    if (!known) {
        rep.Error = Err::InvalidParameter;
        return rep;
    }
    switch (rep.State) {
    case TCurrentStatus::csStopped: rep.Error = Err::ServiceNotActive; return rep;
    case TCurrentStatus::csStartPending:
    // Pending states reject controls, so one transition finishes before another starts.
    case TCurrentStatus::csStopPending: rep.Error = Err::ServiceCannotAcceptCtrl; return rep;
    default: break;
    }
    if ((code == ControlCode::Stop && !s.AllowStop) ||
        ((code == ControlCode::Pause || code == ControlCode::Continue) && !s.AllowPause)) {
        rep.Error = Err::InvalidServiceControl;
        return rep;
    }
    handler(code);
    // State and Queued are read again after the handler, so the manager receives the sequence
    // number it then waits for Done to reach.
    rep.State = s.Status();
    rep.Queued = s.queued_;
    return rep;
}

}  // namespace svc
