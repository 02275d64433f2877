/*
 * Checks three things: how Windows paths map onto Linux paths under a root read from an
 * environment variable, how net.exe maps to a configured or default program, and how the program
 * folder is found from the running executable or an override. EnvGuard saves a variable when it is
 * built and restores or unsets it when it is destroyed. Each test therefore leaves the environment
 * as it found it, whatever it set in between.
 */
#include <stdlib.h>

#include <filesystem>

#include <cctype>

#include <gtest/gtest.h>

#include "platform/settings/ProgramFolder.h"
#include "platform/settings/WindowsPath.h"

using settings::MapWindowsPath;

namespace {

// Test names from case texts: CTest splits on some characters.
std::string Label(std::string s) {
    // Every byte that is not an ASCII letter or digit becomes an underscore, so "C:\\Dados" gives
    // "C__Dados". The cast to unsigned char keeps bytes above 127 from reaching isalnum as
    // negative values.
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    // An empty case text would give an empty test name, so it is named "empty" instead.
    return s.empty() ? "empty" : s;
}

class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        // Records whether the variable existed at all, so the destructor can tell "restore this
        // value" apart from "remove it again".
        if (const char* v = getenv(name)) old_ = v, had_ = true;
    }
    // Restores the saved value, or unsets the variable if it was absent when the guard was built,
    // so no Set call outlives the test.
    ~EnvGuard() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
    // A null value unsets the variable, which lets the cases exercise the mapping with no root
    // configured.
    void Set(const char* v) { v ? setenv(name_, v, 1) : unsetenv(name_); }

private:
    // Only the pointer is kept, so the name passed in must outlive the guard; the tests pass named
    // constants.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

struct PathCase {
    const char* root;  // nullptr: unset
    const char* windows;
    const char* linux;
};

// gtest prints each parameterised case by its Windows path, so a failure names the path that
// broke.
void PrintTo(const PathCase& c, std::ostream* os) { *os << Label(c.windows); }

class MapPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(MapPath, DriveUnderRootBackslashesToSlashes) {
    EnvGuard root(settings::kWindowsRootVariable);
    root.Set(GetParam().root);
    EXPECT_EQ(MapWindowsPath(GetParam().windows), GetParam().linux);
}

// An unset or empty root maps "C:\\..." straight to "/c/...". A root of "/tmp/r/" still yields
// "/tmp/r/d/Dados" with a single slash. A bare "C:" gives "/tmp/r/c", and mixed separators all
// become slashes. A path without a drive gets no root; only its separators change.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapPath,
    ::testing::Values(
        PathCase{nullptr, "C:\\VELDO SYSTEM\\BRESTOVIA\\", "/c/VELDO SYSTEM/BRESTOVIA/"},
        PathCase{"", "C:\\TESTE SPED\\TOLVENA.FDB", "/c/TESTE SPED/TOLVENA.FDB"},
        PathCase{"/tmp/r", "C:\\VELDO SYSTEM\\BRESTOVIA\\StockHubService.exe",
                 "/tmp/r/c/VELDO SYSTEM/BRESTOVIA/StockHubService.exe"},
        PathCase{"/tmp/r/", "d:\\Dados", "/tmp/r/d/Dados"},
        PathCase{"/tmp/r", "C:", "/tmp/r/c"},
        PathCase{"/tmp/r", "C:/mixed\\sep", "/tmp/r/c/mixed/sep"},
        PathCase{"/tmp/r", "sub\\file.txt", "sub/file.txt"}));

TEST(NetProgram, NetExeMapsToOurNetProgram) {
    EnvGuard net(settings::kNetProgramVariable);
    net.Set("/opt/stocklink/net");
    // The match ignores letter case and any folder in front of net.exe. With the variable unset,
    // the target falls back to "net" in the program folder.
    EXPECT_EQ(MapWindowsPath("net.exe"), "/opt/stocklink/net");
    EXPECT_EQ(MapWindowsPath("NET.EXE"), "/opt/stocklink/net");
    EXPECT_EQ(MapWindowsPath("C:\\Windows\\System32\\net.exe"), "/opt/stocklink/net");
    net.Set(nullptr);
    EXPECT_EQ(MapWindowsPath("net.exe"), settings::ProgramFolder() + "net");
}

TEST(ProgramFolder, IsTheExecutablesFolderUnlessOverridden) {
    std::string folder = settings::ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // The default is the canonical parent of /proc/self/exe plus a trailing slash, so a symlink to
    // the test binary does not change it.
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/", folder);

    // The override gets a trailing slash appended, and setting it to an empty string brings back
    // the executable's folder.
    settings::SetProgramFolderForTesting("/tmp/elsewhere");
    EXPECT_EQ(settings::ProgramFolder(), "/tmp/elsewhere/");
    settings::SetProgramFolderForTesting("");
    EXPECT_EQ(settings::ProgramFolder(), folder);
}

}  // namespace
