/*
 * Runs programs as child processes for tests and collects their output and exit codes. RunProcess
 * builds the child's environment from the test's own plus overrides and connects stdout, and
 * stderr either separately or merged, through pipes. It reads the pipes with poll until they close
 * or the timeout kills the child, then reaps the child. RunInChild runs a function in a forked
 * copy of the test process and returns its exit code, and RunUnprivileged uses it to drop
 * effective ids first.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// The map keeps names unique and sorted. Entries without '=' are skipped. An empty override value
// removes the variable, so no variable can be set to an empty value.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e)
        if (const char* eq = std::strchr(*e, '=')) all[std::string(*e, size_t(eq - *e))] = eq + 1;
    for (const auto& [k, v] : env) {
        if (v.empty()) all.erase(k);
        else all[k] = v;
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
    return strings;
}

// A death by signal gives 128 plus the signal number; a child killed with SIGKILL (9) at the
// timeout gives 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int timeoutMs, Output output) {
    if (argv.empty()) throw std::invalid_argument("RunProcess needs a program");
    const std::vector<std::string> envStrings = ChildEnvironment(env);
    const bool merged = output == Output::Merged;

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the executed program. The dup2 copies on descriptors 1
    // and 2 do not carry the flag, so they survive execve.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (!merged && ::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("fork failed");
    }
    // The child writes stdout, and in merged mode stderr too, into the pipe. execve does not
    // search PATH, so argv[0] must be a path, and exit code 127 means the exec failed.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(merged ? out[1] : err[1], 2);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (!merged) ::close(err[1]);

    ProcessResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    const int count = merged ? 1 : 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fds[0].fd >= 0 || (count == 2 && fds[1].fd >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // A failing poll, such as one interrupted by a signal, is retried with the time left
        // recomputed.
        if (::poll(fds, nfds_t(count), int(left.count())) < 0) continue;
        char buf[4096];
        for (int i = 0; i < count; ++i) {
            // revents also reports POLLHUP, and the read then returns 0, which marks that pipe
            // closed.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) fds[i].fd = -1;
            else into[i]->append(buf, size_t(n));
        }
    }
    ::close(out[0]);
    if (!merged) ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exitCode = ExitCode(status);
    return r;
}

// _exit skips the test's atexit handlers and static destructors in the copy. The result is body's
// code, or 98 if body throws. It is -1 when fork fails or the child does not exit normally.
int RunInChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 98;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int RunUnprivileged(const std::function<int()>& body) {
    return RunInChild([&] {
        // Ids are changed only when running as root. The group goes first because once the
        // effective user is no longer root the group can no longer be changed. 99 reports a
        // failure, and the change stays in the child.
        if (::geteuid() == 0 && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) return 99;
        return body();
    });
}

}  // namespace testsupport
