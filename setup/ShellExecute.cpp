/*
 * Launches a ShellCommand as a detached process. The file loses its surrounding quotes and is
 * mapped from a Windows path, and the parameters are split by Windows command-line rules.
 * LaunchDetached then double-forks so the program outlives the setup process. The command's verb,
 * owner and show mode are not used here.
 */
#include "setup/ShellExecute.h"

#include "setup/SetupPlatform.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace setup {

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        // Inside quotes, spaces belong to the argument; a quote toggles quoting and is dropped, so
        // a"b c"d gives the one argument ab cd.
        while (i < n && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
            if (text[i] == '\\') {
                size_t slashes = 0;
                while (i < n && text[i] == '\\') ++slashes, ++i;
                if (i < n && text[i] == '"') {
                    // Backslashes are special only before a quote: 2n backslashes then a quote
                    // give n backslashes and toggle quoting, while 2n+1 give n backslashes and a
                    // literal quote, so three backslashes and a quote give \".
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) arg += '"', ++i;
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (text[i] == '"') {
                quoted = !quoted;
                ++i;
            } else {
                arg += text[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

bool LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
    // Everything the children need is built before fork: only async-signal-safe calls follow.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    // The pipe is close-on-exec: a successful execv closes the write end and the launcher reads
    // end-of-file, while a failed one first writes errno into it.
    if (pipe2(report, O_CLOEXEC) != 0) {
        if (devnull >= 0) ::close(devnull);
        return false;
    }

    pid_t child = fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        if (devnull >= 0) ::close(devnull);
        return false;
    }
    if (child == 0) {
        // The middle process ends at once, so the program is adopted by init.
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        setsid();
        execv(program.c_str(), argv.data());
        int e = errno;
        (void)!write(report[1], &e, sizeof e);  // exec failed: tell the launcher why
        _exit(127);
    }
    ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    int status = 0;
    // Waits only for the middle process, which exits right after the second fork; the launched
    // program itself is never waited on.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    int execErrno = 0;
    ssize_t got;
    while ((got = read(report[0], &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    // Success needs the middle process to exit 0, meaning the second fork worked, and zero bytes
    // on the pipe, meaning execv worked; got is 0 only once every write end is closed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
}

bool ShellExecute(const ShellCommand& cmd) {
    std::string file = cmd.file;
    if (file.size() >= 2 && file.front() == '"' && file.back() == '"') file = file.substr(1, file.size() - 2);
    return LaunchDetached(MapWindowsPath(file), SplitCommandLine(cmd.parameters));
}

}  // namespace setup
