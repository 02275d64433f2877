#pragma once
// The shell commands of the installation and the removal.

#include <string>

#include "setup/ShellExecute.h"

namespace setup {

// Folder that the service commands name; mapped to this machine when launched.
inline constexpr const char* APPLICATION_FOLDER = "C:\\VELDO SYSTEM\\BRESTOVIA\\";

// A service program of the application folder, by its quoted full path, with no verb and
// no owner window.
inline ShellCommand ServiceProgram(const char* program, const char* parameters) {
    return ShellCommand{"", std::string("\"") + APPLICATION_FOLDER + program + "\"", parameters, false, SW_HIDE};
}

// "net.exe" with the verb "open", owned by the dialog.
inline ShellCommand Net(const char* parameters) {
    return ShellCommand{"open", "net.exe", parameters, true, SW_HIDE};
}

}  // namespace setup
