#pragma once
// Launching a program the way the Windows shell does for the setup program: the file by
// its Windows path (mapped to this machine), its parameters as one command-line text, not
// waited for.

#include <string>
#include <vector>

namespace setup {

inline constexpr int SW_HIDE = 0;

struct ShellCommand {
    std::string verb;        // "open" or empty (the shell's default)
    std::string file;        // Windows path or program name, possibly in double quotes
    std::string parameters;  // command-line text
    bool ownerWindow = false;
    int showCmd = SW_HIDE;

    friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};

// Splits a command-line text into arguments: blanks separate, double quotes group
// (backslash rules of the Windows C runtime).
std::vector<std::string> SplitCommandLine(const std::string& text);

// Starts program with args in the background, its input from /dev/null, and leaves it
// running on its own (no zombie remains). False when the program could not be started.
bool LaunchDetached(const std::string& program, const std::vector<std::string>& args);

// Maps cmd.file to this machine and launches it; false when that failed. The result is
// informative only: the setup procedures do not look at it.
bool ShellExecute(const ShellCommand& cmd);

}  // namespace setup
