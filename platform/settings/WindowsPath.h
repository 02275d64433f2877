#pragma once
// Fixed Windows paths that a program opens or launches, mapped to this machine.
//
// A drive becomes a lower-case folder under the root folder of the Windows drives, and
// backslashes become slashes:
//
//   "C:\VELDO SYSTEM\BRESTOVIA\"  ->  "$STOCKLINK_ROOT/c/VELDO SYSTEM/BRESTOVIA/"
//
// STOCKLINK_ROOT is an environment variable, read at every call, default "/" (so the
// application folder is "/c/VELDO SYSTEM/BRESTOVIA/" on an installed machine; tests point
// it at a temporary folder). The rest of the path keeps its text and case.
//
// The Windows service command "net.exe" (any case, with or without a folder) maps to our
// `net` program: $STOCKLINK_NET when set, else "net" in the program folder (the folder of
// the running executable), where it is installed beside the programs that launch it.
// It is never looked up on PATH, where "net" may be another system's tool.

#include <string>
#include <string_view>

namespace settings {

inline constexpr const char* kWindowsRootVariable = "STOCKLINK_ROOT";
inline constexpr const char* kNetProgramVariable = "STOCKLINK_NET";

// $STOCKLINK_ROOT, or "/" when unset or empty.
std::string WindowsRoot();

// The path of our net program (see above).
std::string NetProgramPath();

// "X:..." -> WindowsRoot() + "x/..." with slashes; "net.exe" -> NetProgramPath(); any other
// path only has its backslashes turned into slashes.
std::string MapWindowsPath(std::string_view windowsPath);

}  // namespace settings
