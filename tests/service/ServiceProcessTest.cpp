// The service layer between processes: the test service program installed, started,
// controlled and stopped through the net program, with its registry in a temporary folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/service/ControlChannel.h"
#include "platform/service/Registry.h"
#include "platform/service/ServiceManager.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;

// Display name the test service registers under unless TESTSVC_DISPLAY is set; the expected
// install, net and list messages are built from it.
const char* kDisplay = "Test Service (Replicador)";

// A process that has ended, also one left unreaped by a parent that does not wait.
bool ProcessGone(uint32_t pid) {
    // A missing file reads as empty. The state letter sits two characters after the last ')',
    // because the command name inside the parentheses may itself hold ')' or blanks; 'Z' marks a
    // zombie.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return stat.empty() || paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// One whitespace-separated line of the test service's trace file: milliseconds, event name, and
// the name of the thread that logged it.
struct TraceLine {
    long ms;
    std::string event, thread;
};

class ServiceProcessTest : public ::testing::Test {
protected:
    // Points the registry folder and the test service's trace file into this test's temporary
    // folder and sets the net timeout, all through the test's own environment.
    void SetUp() override {
        dir_ = tmp_.Path();
        ::setenv("STOCKLINK_SERVICE_DIR", (dir_ / "registry").c_str(), 1);
        ::setenv("STOCKLINK_NET_TIMEOUT", "15", 1);
        ::setenv("TESTSVC_LOG", (dir_ / "trace.txt").c_str(), 1);
        // Clears every knob a test may pass, so each test starts from the service's default
        // behaviour unless it sets a knob for one run.
        for (const char* v : {"TESTSVC_NAME", "TESTSVC_DISPLAY", "TESTSVC_TICK_MS", "TESTSVC_TICK_SLEEP_MS",
                              "TESTSVC_TIMER_OFF", "TESTSVC_FAIL", "TESTSVC_DECLINE", "TESTSVC_SLOW",
                              "TESTSVC_DELAY_INIT", "TESTSVC_CTOR_FAIL", "STOCKLINK_SERVICE_START",
                              "STOCKLINK_SERVICE_PIPE"})
            ::unsetenv(v);
        // TEST_SERVICE_PATH and NET_PATH come from the build; PathWithBlankIsQuotedAndStarts
        // replaces program_ with a copy.
        program_ = TEST_SERVICE_PATH;
    }

    void TearDown() override {
        // Leave no service process behind, whatever the test did.
        svc::ServiceManager mgr;
        // Both names the tests use are checked. A service still running is killed by the pid the
        // manager reports and then waited for up to 100 × 20 ms. Any exception is swallowed so the
        // teardown itself never fails.
        for (const char* name : {"TestSvc", "OtherSvc"}) {
            try {
                auto st = mgr.Query(name);
                if (st.State != svc::TCurrentStatus::csStopped && st.Pid) {
                    ::kill(pid_t(st.Pid), SIGKILL);
                    for (int i = 0; i < 100 && svc::InstanceRunning(name); ++i) std::this_thread::sleep_for(20ms);
                }
            } catch (...) {
            }
        }
    }

    fs::path Registry() const { return dir_ / "registry"; }
    // Registration file named after the lower-case service name, e.g. testsvc.service for TestSvc.
    fs::path RegFile(const std::string& lower = "testsvc") const { return Registry() / (lower + ".service"); }

    // Both runners put the program path in front of the arguments; env applies to that one run
    // only.
    ProcessResult Program(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
        args.insert(args.begin(), program_);
        return RunProcess(args, env);
    }
    ProcessResult Net(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
        args.insert(args.begin(), NET_PATH);
        return RunProcess(args, env);
    }

    // Installs silently, so success prints nothing; a nonzero exit is a fatal failure that shows
    // stderr.
    void Install(const std::map<std::string, std::string>& env = {}) {
        auto r = Program({"/install", "/silent"}, env);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Installs and starts TestSvc with the same overrides for both runs, then requires the query
    // to report RUNNING.
    void StartRunning(const std::map<std::string, std::string>& env = {}) {
        Install(env);
        auto r = Net({"start", "TestSvc"}, env);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        ASSERT_EQ(State(), "RUNNING");
    }

    // Takes the text after the 7 characters of "STATE: " up to the end of that line, e.g.
    // "RUNNING" from "STATE: RUNNING\n". On failure it returns "ERROR " plus stderr, so a mismatch
    // shows why.
    std::string State(const std::string& name = "TestSvc") {
        auto r = Net({"query", name});
        auto pos = r.out.find("STATE: ");
        if (r.exitCode != 0 || pos == std::string::npos) return "ERROR " + r.err;
        return r.out.substr(pos + 7, r.out.find('\n', pos) - pos - 7);
    }

    // Reads the pid straight from the service manager rather than through net.
    uint32_t Pid() { return svc::ServiceManager().Query("TestSvc").Pid; }

    // Rereads the whole trace file on each call; parsing stops at the first line that does not
    // hold a number and two words.
    std::vector<TraceLine> Trace() {
        std::vector<TraceLine> lines;
        std::istringstream in(ReadFile(dir_ / "trace.txt"));
        TraceLine t;
        while (in >> t.ms >> t.event >> t.thread) lines.push_back(t);
        return lines;
    }
    // Joins the trace as "event@thread " pairs, the form the expected strings use, and prints it
    // when an order check fails.
    std::string Events() {
        std::string s;
        for (const auto& t : Trace()) s += t.event + "@" + t.thread + " ";
        return s;
    }
    // Index of the first matching event at or after from, or -1; in the checks that compare
    // indexes, -1 orders before any real index.
    int IndexOf(const std::vector<TraceLine>& tr, const std::string& event, int from = 0) {
        for (int i = from; i < int(tr.size()); ++i)
            if (tr[i].event == event) return i;
        return -1;
    }
    int Count(const std::string& event) {
        int n = 0;
        for (const auto& t : Trace()) n += t.event == event;
        return n;
    }
    // Polls the trace every 20 ms until the event appears or the time is up.
    bool WaitForEvent(const std::string& event, std::chrono::milliseconds within = 5s) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Count(event) > 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Errors logged on the service side go to eventlog.txt in the registry folder, one line per
    // entry with tab-separated fields.
    std::string EventLog() { return ReadFile(Registry() / "eventlog.txt"); }

    // tmp_ is declared before dir_, which SetUp fills from it.
    testsupport::TempDir tmp_;
    fs::path dir_;
    std::string program_;
};

// Four runs in all, each logging init and create in main. Only the successful install and
// uninstall add their After handler, and the failing runs leave the registration as it was.
TEST_F(ServiceProcessTest, InstallAndUninstallTwiceEach) {
    auto first = Program({"/install"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "Service installed successfully\n");
    std::string reg = ReadFile(RegFile());
    EXPECT_NE(reg.find("Name=TestSvc\n"), std::string::npos) << reg;
    EXPECT_NE(reg.find(std::string("DisplayName=") + kDisplay + "\n"), std::string::npos) << reg;
    // This path holds no blank, so it is written without quotes; PathWithBlankIsQuotedAndStarts
    // covers the quoted form.
    EXPECT_NE(reg.find("CommandLine=" + fs::canonical(program_).string() + "\n"), std::string::npos) << reg;
    EXPECT_NE(reg.find("StartType=auto\n"), std::string::npos) << reg;

    // A second install fails with nothing on stdout and leaves the registration exactly as it was.
    auto second = Program({"/install"});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, std::string("Service \"") + kDisplay +
                              "\" failed to install: The specified service already exists.\n");
    EXPECT_EQ(ReadFile(RegFile()), reg);

    auto removed = Program({"/uninstall"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "Service uninstalled successfully\n");
    EXPECT_FALSE(fs::exists(RegFile()));

    // -SILENT hides only the success message: a failing silent run still writes its error to
    // stderr.
    auto again = Program({"/uninstall", "-SILENT"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_EQ(again.err, std::string("Service \"") + kDisplay +
                             "\" failed to uninstall: The specified service does not exist as an installed service.\n");

    // The install handlers run in the main thread of the /install and /uninstall runs.
    EXPECT_EQ(Events(), "init@main create@main AfterInstall@main init@main create@main init@main create@main "
                        "AfterUninstall@main init@main create@main ");
}

TEST_F(ServiceProcessTest, SwitchesInAnyCaseAfterSlashOrDash) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-INSTALL"}, "Service installed successfully\n"},
        {{"/Install", "/silent"}, ""},
        {{"-install", "-Silent"}, ""},
        {{"/install", "silent"}, "Service installed successfully\n"},  // not a switch without / or -
    };
    // Each form must install and then uninstall cleanly, and the silent uninstall prints nothing.
    for (const auto& c : cases) {
        auto r = Program(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_TRUE(fs::exists(RegFile()));
        auto u = Program({"-UNINSTALL", "/SILENT"});
        EXPECT_EQ(u.exitCode, 0) << u.err;
        EXPECT_EQ(u.out, "");
    }
    // "install" without a switch character is no switch: the program tries to run as a service.
    auto r = Program({"install"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(fs::exists(RegFile()));
}

// A program path with a blank is written quoted in CommandLine and still starts; net accepts the
// service name in any case.
TEST_F(ServiceProcessTest, PathWithBlankIsQuotedAndStarts) {
    fs::path folder = dir_ / "program files";
    fs::create_directories(folder);
    fs::path copy = folder / "Test Service";
    fs::copy_file(program_, copy);
    fs::permissions(copy, fs::perms::owner_all);
    program_ = copy.string();
    Install();
    EXPECT_NE(ReadFile(RegFile()).find("CommandLine=\"" + copy.string() + "\"\n"), std::string::npos);
    auto r = Net({"start", "TESTSVC"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(State(), "RUNNING");
    EXPECT_EQ(Net({"stop", "testsvc"}).exitCode, 0);
}

// An exception from the AfterInstall handler fails the install with its message and leaves no
// registration behind.
TEST_F(ServiceProcessTest, FailedAfterInstallRemovesTheRegistration) {
    auto r = Program({"/install"}, {{"TESTSVC_FAIL", "afterinstall"}});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Service \"") + kDisplay + "\" failed to install: boom afterinstall\n");
    EXPECT_FALSE(fs::exists(RegFile()));
}

// Takes one service run through every control verb, checking net's messages, the state after each
// verb, and the order and threads of the handlers.
TEST_F(ServiceProcessTest, StartPauseContinueInterrogateStop) {
    Install();
    EXPECT_EQ(State(), "STOPPED");
    auto start = Net({"start", "testSVC"});
    EXPECT_EQ(start.exitCode, 0) << start.err;
    EXPECT_EQ(start.out, std::string("The ") + kDisplay + " service is starting.\nThe " + kDisplay +
                             " service was started successfully.\n");
    EXPECT_EQ(State(), "RUNNING");
    uint32_t pid = Pid();
    EXPECT_GT(pid, 0u);
    // Waits for the first cycle so the pause meets a timer that is already running.
    ASSERT_TRUE(WaitForEvent("tick-begin"));

    auto pause = Net({"pause", "TestSvc"});
    EXPECT_EQ(pause.exitCode, 0) << pause.err;
    EXPECT_EQ(pause.out, std::string("The ") + kDisplay + " service was paused successfully.\n");
    EXPECT_EQ(State(), "PAUSED");
    // The cycles go on in the main thread while the service thread is suspended.
    int ticks = Count("tick-begin");
    std::this_thread::sleep_for(700ms);
    EXPECT_GT(Count("tick-begin"), ticks);

    auto cont = Net({"continue", "TestSvc"});
    EXPECT_EQ(cont.exitCode, 0) << cont.err;
    EXPECT_EQ(cont.out, std::string("The ") + kDisplay + " service was continued successfully.\n");
    EXPECT_EQ(State(), "RUNNING");

    auto inter = Net({"interrogate", "TestSvc"});
    EXPECT_EQ(inter.exitCode, 0) << inter.err;
    EXPECT_NE(inter.out.find("STATE: RUNNING\n"), std::string::npos) << inter.out;
    EXPECT_EQ(State(), "RUNNING");
    // Interrogating leaves the same process in place.
    EXPECT_EQ(Pid(), pid);

    auto stop = Net({"stop", "TestSvc"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(stop.out, std::string("The ") + kDisplay + " service is stopping.\nThe " + kDisplay +
                            " service was stopped successfully.\n");
    EXPECT_EQ(State(), "STOPPED");
    // The process has really ended, not just reported STOPPED.
    EXPECT_TRUE(ProcessGone(pid));

    // Leaving the cycle events out, the first three lines come from the install run. Then init and
    // create run in main, and every control handler, including both halves of each timer switch,
    // runs on the service thread.
    auto tr = Trace();
    std::string handlers;
    for (const auto& t : tr)
        if (t.event != "tick-begin" && t.event != "tick-end") handlers += t.event + "@" + t.thread + " ";
    EXPECT_EQ(handlers, "init@main create@main AfterInstall@main init@main create@main start@service "
                        "timer-on-asked@service "
                        "timer-on-done@service pause@service continue@service interrogate@service "
                        "stop@service timer-off-asked@service timer-off-done@service ");
    // Every cycle runs in the main thread.
    for (const auto& t : tr) {
        if (t.event == "tick-begin") {
            EXPECT_EQ(t.thread, "main");
        }
    }
    // A run without errors writes nothing to the event log.
    EXPECT_EQ(EventLog(), "");
}

TEST_F(ServiceProcessTest, StopDuringACycleWaitsForTheCycleAndNoCycleFollows) {
    // Cycles start every 100 ms and each sleeps 1500 ms, so the stop arrives while a cycle is
    // running.
    StartRunning({{"TESTSVC_TICK_MS", "100"}, {"TESTSVC_TICK_SLEEP_MS", "1500"}});
    ASSERT_TRUE(WaitForEvent("tick-begin"));
    auto stop = Net({"stop", "TestSvc"}, {{"TESTSVC_TICK_SLEEP_MS", "1500"}});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    auto tr = Trace();
    int tick = IndexOf(tr, "tick-begin");
    int stopAt = IndexOf(tr, "stop");
    int tickEnd = IndexOf(tr, "tick-end", tick);
    int offDone = IndexOf(tr, "timer-off-done");
    ASSERT_GE(tick, 0);
    ASSERT_GE(stopAt, 0);
    EXPECT_LT(stopAt, tickEnd) << Events();  // the stop handler ran at once
    EXPECT_LT(tickEnd, offDone) << Events();  // the switch-off waited for the cycle
    // No cycle starts after the timer is switched off, and nothing at all is traced after that.
    EXPECT_EQ(IndexOf(tr, "tick-begin", offDone), -1) << Events();
    EXPECT_EQ(tr.back().event, "timer-off-done");
}

// The pause handler takes 1500 ms, so a stop can be sent while the service still reports
// PAUSE_PENDING.
TEST_F(ServiceProcessTest, StopWhileThePauseHandlerIsBusy) {
    std::map<std::string, std::string> env = {{"TESTSVC_SLOW", "pause:1500"}};
    StartRunning(env);
    // The pause runs in a forked child, leaving this thread free to send the stop while the pause
    // waits for its handler.
    pid_t pauser = ::fork();
    if (pauser == 0) {
        // _exit ends the child without running the exit handlers and static destructors it shares
        // with the test process.
        auto r = RunProcess({NET_PATH, "pause", "TestSvc"});
        ::_exit(r.exitCode);
    }
    ASSERT_TRUE(WaitForEvent("pause"));
    EXPECT_EQ(State(), "PAUSE_PENDING");
    auto stop = Net({"stop", "TestSvc"});
    EXPECT_EQ(stop.exitCode, 0) << stop.out << stop.err;
    EXPECT_EQ(State(), "STOPPED");
    // Reaps the pausing child; its exit code is not checked.
    int status = 0;
    ::waitpid(pauser, &status, 0);
    auto tr = Trace();
    EXPECT_LT(IndexOf(tr, "pause"), IndexOf(tr, "stop")) << Events();
    EXPECT_GE(IndexOf(tr, "timer-off-done"), 0) << Events();
}

// SIGTERM ends the service through its shutdown handler, not the stop handler, and the timer is
// still switched off once; the wait below allows up to 250 × 20 ms.
TEST_F(ServiceProcessTest, ShutdownOnSigterm) {
    StartRunning();
    uint32_t pid = Pid();
    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);
    for (int i = 0; i < 250 && svc::InstanceRunning("TestSvc"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(svc::InstanceRunning("TestSvc"));
    EXPECT_EQ(State(), "STOPPED");
    EXPECT_GE(Count("shutdown"), 1) << Events();
    EXPECT_EQ(Count("stop"), 0) << Events();
    EXPECT_EQ(Count("timer-off-done"), 1) << Events();
}

// A start handler that throws and one that declines both make net start exit 2 and leave the
// service STOPPED. Only the throw writes an event log line.
TEST_F(ServiceProcessTest, FailedOrDeclinedStartEndsStopped) {
    struct Case {
        std::string knob, value;
        std::string logged;
    } cases[] = {
        {"TESTSVC_FAIL", "start", "\tError\tTestSvc\tService failed on start: boom start\n"},
        {"TESTSVC_DECLINE", "start", ""},
    };
    Install();
    for (const auto& c : cases) {
        // The event log is removed first, so each case sees only its own lines.
        fs::remove(Registry() / "eventlog.txt");
        // The knob goes only to this net start run, not to the install.
        auto r = Net({"start", "TestSvc"}, {{c.knob, c.value}});
        EXPECT_EQ(r.exitCode, 2) << c.knob;
        EXPECT_NE(r.err.find(std::string("The ") + kDisplay + " service could not be started."), std::string::npos)
            << r.err;
        EXPECT_EQ(State(), "STOPPED");
        EXPECT_FALSE(svc::InstanceRunning("TestSvc"));
        std::string log = EventLog();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            // Exactly one line is logged for the failed start.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}

// A failed or declined pause, continue or stop makes net exit 2 with its message and leaves the
// state from before the verb. A line is logged only when the handler threw.
TEST_F(ServiceProcessTest, FailedOrDeclinedControlKeepsThePreviousState) {
    struct Case {
        std::string knob, value;
        std::vector<std::string> setup;  // net verbs run first
        std::string verb, message, state, logged;
    } cases[] = {
        {"TESTSVC_FAIL", "pause", {}, "pause", "could not be paused.", "RUNNING", "Service failed on pause: boom pause"},
        {"TESTSVC_DECLINE", "pause", {}, "pause", "could not be paused.", "RUNNING", ""},
        {"TESTSVC_FAIL", "continue", {"pause"}, "continue", "could not be continued.", "PAUSED",
         "Service failed on continue: boom continue"},
        {"TESTSVC_FAIL", "stop", {}, "stop", "could not be stopped.", "RUNNING", "Service failed on stop: boom stop"},
        {"TESTSVC_DECLINE", "stop", {"pause"}, "stop", "could not be stopped.", "PAUSED", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knob + "=" + c.value);
        fs::remove(Registry() / "eventlog.txt");
        std::map<std::string, std::string> env = {{c.knob, c.value}};
        // Each case installs and starts anew with its own knob, and kills and uninstalls at the
        // end so the next install succeeds.
        StartRunning(env);
        // Setup verbs bring the service into the state the failing verb starts from, e.g. paused
        // before a continue.
        for (const auto& v : c.setup) ASSERT_EQ(Net({v, "TestSvc"}).exitCode, 0);
        auto r = Net({c.verb, "TestSvc"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(State(), c.state);
        std::string log = EventLog();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find("\tError\tTestSvc\t" + c.logged + "\n"), std::string::npos) << log;
        }
        // Still served: a kill is the only way out of a declined stop.
        ::kill(pid_t(Pid()), SIGKILL);
        for (int i = 0; i < 100 && svc::InstanceRunning("TestSvc"); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(Program({"/uninstall", "/silent"}).exitCode, 0);
    }
}

// Run without arguments and outside net, the program cannot reach the controller. It exits 1, logs
// the error under the name TestService, and no start handler runs.
TEST_F(ServiceProcessTest, StartedByHandWritesTheEventLogAndEnds) {
    auto r = Program({});
    EXPECT_EQ(r.exitCode, 1);
    std::string log = EventLog();
    EXPECT_NE(log.find("\tError\tTestService\tThe service process could not connect to the service controller.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Count("start"), 0);
}

// With TESTSVC_TIMER_OFF the timer stays off until the service thread asks the main thread to
// switch it on.
TEST_F(ServiceProcessTest, TimerSwitchedByTheMainThreadOnTheServiceThreadsRequest) {
    StartRunning({{"TESTSVC_TIMER_OFF", "1"}, {"TESTSVC_TICK_MS", "300"}});
    ASSERT_TRUE(WaitForEvent("tick-begin"));
    ASSERT_EQ(Net({"stop", "TestSvc"}).exitCode, 0);
    auto tr = Trace();
    int onDone = IndexOf(tr, "timer-on-done");
    int first = IndexOf(tr, "tick-begin");
    ASSERT_GE(onDone, 0);
    ASSERT_GT(first, onDone) << Events();  // off until the service thread had it switched on
    // With a 300 ms interval, the check allows the first cycle to come no sooner than 280 ms after
    // the switch-on.
    EXPECT_GE(tr[first].ms - tr[onDone].ms, 280) << "switching on starts a full interval";
    EXPECT_EQ(tr[first].thread, "main");
    int offDone = IndexOf(tr, "timer-off-done");
    EXPECT_EQ(IndexOf(tr, "tick-begin", offDone), -1) << Events();
}

// With TESTSVC_DELAY_INIT=1 the service run creates its module in main and runs init on the
// service thread before start; with 0, both happen in main.
TEST_F(ServiceProcessTest, DelayedInitializationRunsInTheServiceThreadBeforeOnStart) {
    struct Case {
        std::string delay;
        std::string expected;
    } cases[] = {
        {"1", "init@main create@main create@main init@service start@service "},  // install run, then service
        {"0", "init@main create@main init@main create@main start@service "},
    };
    for (const auto& c : cases) {
        // The trace is removed so each case sees only its own run.
        fs::remove(dir_ / "trace.txt");
        StartRunning({{"TESTSVC_DELAY_INIT", c.delay}});
        ASSERT_EQ(Net({"stop", "TestSvc"}).exitCode, 0);
        std::string ev;
        for (const auto& t : Trace())
            if (t.event == "init" || t.event == "create" || t.event == "start") ev += t.event + "@" + t.thread + " ";
        EXPECT_EQ(ev, c.expected) << "DelayInitialize=" << c.delay;
        // Uninstalling lets the next case install again.
        ASSERT_EQ(Program({"/uninstall", "/silent"}).exitCode, 0);
    }
}

// When constructing the service module fails, /install exits 1, prints nothing, registers nothing,
// and logs the error under TestService.
TEST_F(ServiceProcessTest, FailedModuleCreationRegistersNothing) {
    auto r = Program({"/install"}, {{"TESTSVC_CTOR_FAIL", "1"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(RegFile()));
    EXPECT_NE(EventLog().find("\tError\tTestService\tcannot create\n"), std::string::npos) << EventLog();
}

// TestSvc is installed but stopped. Unknown or path-like names are invalid, control verbs report
// the service not started, and malformed command lines exit 1 with usage text mentioning NET
// START.
TEST_F(ServiceProcessTest, BadNetCommands) {
    Install();
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    } cases[] = {
        {{"start", "NoSuchService"}, 2, "The service name is invalid.\n"},
        {{"stop", "NoSuchService"}, 2, "The service name is invalid.\n"},
        {{"query", "../testsvc"}, 2, "The service name is invalid.\n"},
        {{"stop", "TestSvc"}, 2, std::string("The ") + kDisplay + " service is not started.\n"},
        {{"pause", "TestSvc"}, 2, std::string("The ") + kDisplay + " service is not started.\n"},
        {{"continue", "testsvc"}, 2, std::string("The ") + kDisplay + " service is not started.\n"},
        {{"frobnicate", "TestSvc"}, 1, ""},
        {{"stop"}, 1, ""},
        {{}, 1, ""},
        {{"start", "TestSvc", "extra"}, 1, ""},
    };
    std::string reg = ReadFile(RegFile());
    for (const auto& c : cases) {
        auto r = Net(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exitCode, c.exit) << what;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << what;
        } else {
            EXPECT_NE(r.err.find("NET START"), std::string::npos) << what;
        }
    }
    // None of the bad commands touched the registration or started the service.
    EXPECT_EQ(ReadFile(RegFile()), reg);
    EXPECT_FALSE(svc::InstanceRunning("TestSvc"));
}

// Repeated starts, installs and pauses, and malformed control-socket messages, must leave the
// running service, its pid and its registration untouched.
TEST_F(ServiceProcessTest, BadRequestsLeaveTheRunningServiceAlone) {
    StartRunning();
    uint32_t pid = Pid();
    std::string reg = ReadFile(RegFile());

    auto again = Net({"start", "TestSvc"});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(again.err, "The requested service has already been started.\n");
    // Installing again fails while the service runs.
    auto second = Program({"/install"});
    EXPECT_NE(second.exitCode, 0);
    ASSERT_EQ(Net({"pause", "TestSvc"}).exitCode, 0);
    auto pauseAgain = Net({"pause", "TestSvc"});
    EXPECT_EQ(pauseAgain.exitCode, 2);
    EXPECT_EQ(pauseAgain.err, "The requested pause, continue, or stop is not valid for this service.\n");
    ASSERT_EQ(Net({"continue", "TestSvc"}).exitCode, 0);

    // Garbage on the control socket: an error reply or a dropped connection, nothing more.
    std::string path = svc::SocketPath("TestSvc");
    // The running service's control socket may be read and written only by its owner.
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Connects, sends the bytes, and shuts the write side so the service sees the end of input. It
    // then reads until the reply size is reached or the service closes.
    auto send = [&](const std::string& bytes, bool expectReply) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(s, SHUT_WR);
        unsigned char in[svc::kReplySize];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof in && (n = ::recv(s, in + got, sizeof in - got, 0)) > 0) got += size_t(n);
        ::close(s);
        // Some inputs must be dropped without any reply; the rest must get one complete reply that
        // decodes and carries error 87.
        if (!expectReply) {
            EXPECT_EQ(got, 0u);
            return;
        }
        ASSERT_EQ(got, sizeof in);
        auto rep = svc::DecodeReply(in);
        ASSERT_TRUE(rep.has_value());
        EXPECT_EQ(rep->Error, 87u);
    };
    // Text and 100000 bytes of 0xff get an error reply, while a three-byte message and an empty
    // one get none.
    send("hello world!", true);
    send(std::string(100000, '\xff'), true);
    send("SLS", false);
    send("", false);
    unsigned char frame[svc::kRequestSize];
    // A well-formed request for control 77 still gets the error reply.
    svc::EncodeRequest({svc::ControlOp::Control, 77}, frame);  // no such control
    send(std::string(reinterpret_cast<char*>(frame), sizeof frame), true);
    svc::EncodeRequest({svc::ControlOp::Control, svc::ControlCode::Shutdown}, frame);  // the system's alone
    send(std::string(reinterpret_cast<char*>(frame), sizeof frame), true);
    frame[4] = 9;  // unknown version
    send(std::string(reinterpret_cast<char*>(frame), sizeof frame), true);

    // After all this the same process still runs, started once and never shut down.
    EXPECT_EQ(State(), "RUNNING");
    EXPECT_EQ(Pid(), pid);
    EXPECT_EQ(ReadFile(RegFile()), reg);
    EXPECT_EQ(Count("start"), 1);
    EXPECT_EQ(Count("shutdown"), 0);
    auto stop = Net({"stop", "TestSvc"});
    EXPECT_EQ(stop.exitCode, 0) << stop.out << stop.err;
}

TEST_F(ServiceProcessTest, StartErrorsReachTheCaller) {
    // A registration whose program does not carry the service.
    Install({{"TESTSVC_NAME", "OtherSvc"}, {"TESTSVC_DISPLAY", "Other"}});
    // A registration under another name runs the same program, which does not serve that name, so
    // net reports system error 1083.
    auto r = Net({"start", "OtherSvc"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("System error 1083 has occurred."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not implement the service."), std::string::npos) << r.err;

    // A registration that others may write is not run.
    Install();
    // A registration file that others may write is refused with access denied, and nothing starts.
    fs::permissions(RegFile(), fs::perms::others_write, fs::perm_options::add);
    auto open = Net({"start", "TestSvc"});
    EXPECT_EQ(open.exitCode, 2);
    EXPECT_NE(open.err.find("Access is denied."), std::string::npos) << open.err;
    EXPECT_FALSE(svc::InstanceRunning("TestSvc"));

    // A program that is gone.
    fs::permissions(RegFile(), fs::perms::others_write, fs::perm_options::remove);
    // With write access taken away again, CommandLine is pointed at a missing file, which net
    // reports as not found.
    std::string text = ReadFile(RegFile());
    std::string target = fs::canonical(program_).string();
    text.replace(text.find(target), target.size(), (dir_ / "missing").string());
    std::ofstream(RegFile(), std::ios::trunc) << text;
    auto missing = Net({"start", "TestSvc"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("The system cannot find the file specified."), std::string::npos) << missing.err;
}

// Installs both names, races two net starts on TestSvc, lists the started services and runs
// autostart, then stops both.
TEST_F(ServiceProcessTest, ListAndAutostartAndConcurrentStarts) {
    Install();
    Install({{"TESTSVC_NAME", "OtherSvc"}, {"TESTSVC_DISPLAY", "Other"}});
    // Two starts at once: one starts the service, the other finds it started.
    pid_t racer = ::fork();
    // The child passes back only its exit code, through _exit.
    if (racer == 0) ::_exit(RunProcess({NET_PATH, "start", "TestSvc"}).exitCode);
    auto mine = Net({"start", "TestSvc"});
    int status = 0;
    ::waitpid(racer, &status, 0);
    // Exactly one of the two starts succeeds.
    EXPECT_EQ((mine.exitCode == 0) + (WEXITSTATUS(status) == 0), 1) << mine.err;
    EXPECT_EQ(State(), "RUNNING");

    // net start with no name lists the started services by display name, indented by three blanks.
    // Other is installed but not running, so it is absent.
    auto list = Net({"start"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_NE(list.out.find(std::string("   ") + kDisplay + "\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("   Other\n"), std::string::npos) << list.out;

    // The display name also names a service.
    auto autostart = Net({"autostart"}, {{"TESTSVC_NAME", "OtherSvc"}});
    EXPECT_EQ(autostart.exitCode, 0) << autostart.err;
    // The query finds OtherSvc by its display name, given in lower case.
    EXPECT_EQ(State("other"), "RUNNING");
    EXPECT_EQ(Net({"stop", "OtherSvc"}).exitCode, 0);
    EXPECT_EQ(Net({"stop", "TestSvc"}).exitCode, 0);
}

TEST_F(ServiceProcessTest, AnotherUserCanNeitherRegisterNorControl) {
    // Switching users needs root, so the test is skipped otherwise.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    StartRunning();
    uint32_t pid = Pid();
    // setpriv runs the command under uid and gid 65534 with every supplementary group dropped.
    std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto as = [&](std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
        args.insert(args.begin(), asNobody.begin(), asNobody.end());
        return RunProcess(args, env);
    };
    // Installing as that user is refused and leaves no registration.
    auto install = as({program_, "/install"}, {{"TESTSVC_NAME", "OtherSvc"}, {"TESTSVC_DISPLAY", "Other"}});
    EXPECT_NE(install.exitCode, 0);
    EXPECT_EQ(install.err, "Service \"Other\" failed to install: Access is denied.\n");
    EXPECT_FALSE(fs::exists(RegFile("othersvc")));

    // Stopping, pausing and even querying are refused with system error 5. The service keeps
    // running and no handler is called.
    for (const char* verb : {"stop", "pause", "query"}) {
        auto r = as({NET_PATH, verb, "TestSvc"});
        EXPECT_EQ(r.exitCode, 2) << verb;
        EXPECT_EQ(r.err, "System error 5 has occurred.\n\nAccess is denied.\n") << verb;
    }
    EXPECT_EQ(State(), "RUNNING");
    EXPECT_EQ(Pid(), pid);
    EXPECT_EQ(Count("stop") + Count("pause"), 0);
}

TEST_F(ServiceProcessTest, InstallIntoAnUnusableRegistryFails) {
    // A plain file stands where the registry folder should be, so installing fails with a path
    // error.
    std::ofstream(Registry()) << "not a folder";
    auto r = Program({"/install"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err, std::string("Service \"") + kDisplay +
                         "\" failed to install: The system cannot find the path specified.\n");
}

}  // namespace
