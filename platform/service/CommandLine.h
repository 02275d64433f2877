#pragma once
// The process's command line and program file, as the service application reads them.

#include <string>
#include <string_view>
#include <vector>

namespace svc {

// The process's arguments, argv[0] first: those given to SetProcessArgs, else read from
// /proc/self/cmdline.
std::vector<std::string> ProcessArgs();
void SetProcessArgs(int argc, const char* const* argv);

// True when an argument after the program's name is `name` preceded by '/' or '-',
// compared without regard to ASCII letter case ("/install", "-INSTALL", "/Silent").
bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name);
bool FindCmdLineSwitch(std::string_view name);

// Absolute path of the running program file (/proc/self/exe), and its file name.
std::string ProgramPath();
std::string ProgramFileName();

}  // namespace svc
