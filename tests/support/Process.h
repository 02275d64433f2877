#pragma once
// Programs run as child processes by the tests, and test code run in a forked child.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out;    // stdout; with Output::Merged stderr too, in the order written
    std::string err;
};

enum class Output { Separate, Merged };

// Runs argv[0] (a path) with the test's environment plus `env`: an entry adds or replaces a
// variable, one with an empty value removes it. The child is killed after `timeoutMs`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         int timeoutMs = 60000, Output output = Output::Separate);

// Runs body in a forked child; returns body's result (98 when it threw), or -1 when the
// child died.
int RunInChild(const std::function<int()>& body);

// The same under the unprivileged user "nobody" when we are root, so that file permissions
// apply (99 when the user cannot be changed).
int RunUnprivileged(const std::function<int()>& body);

}  // namespace testsupport
