// The main routine's reading of DelayInicialize, on an application of the test's own.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "HubProcess.h"
#include "central/StockHubService.h"
#include "platform/service/CommandLine.h"
#include "platform/settings/ProgramFolder.h"

namespace {

// Runs the main routine's two start-up steps, reading DelayInicialize and then initializing unless
// delayed, on a fresh service application in a temporary program folder. Each case may write a
// tolvena.ini and pass switches, then checks the flag as read and whether initialization happened.
// Nonzero decimal, 0x and $ values read as true, and section and key names match in any case.
// Zero, empty, non-numeric, a missing key and a missing file all read as false. The /install and
// -UNINSTALL switches initialize at once even with the flag set.
struct DelayCase {
    const char* name;
    std::optional<std::string> iniText;  // nullopt: no "tolvena.ini" at all
    std::vector<std::string> args;
    bool delay;              // DelayInitialize as read
    // Whether the application is initialized once InitializeUnlessDelayed returns; true in every
    // case whose flag reads false, and in the install and uninstall cases despite the flag.
    bool initializedAtOnce;
};

// gtest prints a parameter through this overload, so a failing case shows its name rather than the
// struct's raw bytes.
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class MainRoutineTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(MainRoutineTest, InitializesAtOnceUnlessDeferred) {
    const DelayCase& c = GetParam();
    testdb::TempDir dir;
    settings::SetProgramFolderForTesting(dir.Path());
    if (c.iniText) hubtest::WriteFile(dir.File("tolvena.ini"), *c.iniText);
    // argv[0] is the program name and the case's switches follow; the pointers point into c.args,
    // which lives for the whole test.
    std::vector<const char*> argv{"StockHubService"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    svc::SetProcessArgs(int(argv.size()), argv.data());

    svc::TServiceApplication app;
    // Same order as the main routine: the flag must be read before the decision to initialize is
    // taken.
    ReadDelayInicialize(app);
    InitializeUnlessDelayed(app);
    EXPECT_EQ(app.Initialized(), c.initializedAtOnce);
    EXPECT_EQ(app.DelayInitialize, c.delay);
    settings::SetProgramFolderForTesting("");
}

// Each case's name becomes the test-name suffix, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Values, MainRoutineTest,
    ::testing::Values(DelayCase{"One", "[Tolvena]\r\nDelayInicialize=1\r\n", {}, true, false},
                      DelayCase{"Hex", "[Tolvena]\r\nDelayInicialize=0x1\r\n", {}, true, false},
                      DelayCase{"DollarHexLowerCaseNames", "[tolvena]\r\ndelayinicialize=$10\r\n", {}, true, false},
                      DelayCase{"Zero", "[Tolvena]\r\nDelayInicialize=0\r\n", {}, false, true},
                      DelayCase{"Empty", "[Tolvena]\r\nDelayInicialize=\r\n", {}, false, true},
                      DelayCase{"NotANumber", "[Tolvena]\r\nDelayInicialize=abc\r\n", {}, false, true},
                      DelayCase{"NoKey", "[Tolvena]\r\nOutra=1\r\n", {}, false, true},
                      DelayCase{"NoFile", std::nullopt, {}, false, true},
                      DelayCase{"OneWithInstall", "[Tolvena]\r\nDelayInicialize=1\r\n", {"/install"}, true, true},
                      DelayCase{"OneWithUninstall", "[Tolvena]\r\nDelayInicialize=1\r\n", {"-UNINSTALL", "/silent"}, true, true}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

}  // namespace
