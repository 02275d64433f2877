#pragma once
// Runs a program as a child process and collects its output, for the tests.

#include <map>
#include <string>
#include <vector>

struct ProcessResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
};

// `env` entries are added to (or replace those of) the test's own environment; an empty
// value removes the variable. The child is killed after `timeoutMs`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         int timeoutMs = 60000);
