#pragma once
// The program folder: where a program finds its INI files and writes its log, as Windows
// programs use the folder of their own executable.

#include <string>

namespace settings {

// The folder of the running executable (from /proc/self/exe), ending in '/'.
std::string ProgramFolder();

// For in-process tests only: makes ProgramFolder() answer folder (a trailing '/' is added
// when missing); an empty folder restores the executable's folder. Programs never call it.
void SetProgramFolderForTesting(std::string folder);

}  // namespace settings
