// The service layer's pieces within one process: switches, command lines, registrations,
// event-log lines, control frames, and the main loop's timers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/service/ControlChannel.h"
#include "platform/service/Service.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A switch counts only in an argument after the program's name, and only when the text left after
// one slash or dash equals the name, ignoring case. "//install" leaves "/install", and
// "/installer" is longer than the name, so both fail, as do bare "/" and "-".
TEST(CommandLine, SwitchesAfterSlashOrDashInAnyCase) {
    struct Case {
        std::vector<std::string> args;
        bool install, silent;
    } cases[] = {
        {{"prog", "/install"}, true, false},
        {{"prog", "-INSTALL", "/Silent"}, true, true},
        {{"prog", "/iNsTaLl", "-silent"}, true, true},
        {{"prog", "install", "silent"}, false, false},
        {{"prog", "//install"}, false, false},
        {{"prog", "/installer"}, false, false},
        {{"/install"}, false, false},  // the program's own name is no switch
        {{"prog", "/", "-"}, false, false},
    };
    for (const auto& c : cases) {
        // The streamed last argument names the failing case in the output, since the array itself
        // has no labels.
        EXPECT_EQ(svc::FindCmdLineSwitch(c.args, "install"), c.install) << c.args.back();
        EXPECT_EQ(svc::FindCmdLineSwitch(c.args, "silent"), c.silent) << c.args.back();
    }
}

// A path is wrapped in double quotes only when it has a blank. A quote, a line break or an empty
// path throws. Splitting undoes the quoting: a quoted token keeps its blank, runs of blanks
// separate tokens, blanks alone give no arguments, and an unterminated quote takes the rest of the
// line.
TEST(CommandLine, QuotedOnlyWithABlankAndSplitBack) {
    EXPECT_EQ(svc::QuoteCommandLine("/opt/x/StockHubService"), "/opt/x/StockHubService");
    EXPECT_EQ(svc::QuoteCommandLine("/opt/VELDO SYSTEM/StockHubService"), "\"/opt/VELDO SYSTEM/StockHubService\"");
    EXPECT_THROW(svc::QuoteCommandLine("/opt/a\"b"), svc::SystemError);
    EXPECT_THROW(svc::QuoteCommandLine("/opt/a\nb"), svc::SystemError);
    EXPECT_THROW(svc::QuoteCommandLine(""), svc::SystemError);

    using V = std::vector<std::string>;
    EXPECT_EQ(svc::SplitCommandLine("\"/opt/VELDO SYSTEM/prog\" -a  b"), (V{"/opt/VELDO SYSTEM/prog", "-a", "b"}));
    EXPECT_EQ(svc::SplitCommandLine("/opt/prog"), (V{"/opt/prog"}));
    EXPECT_EQ(svc::SplitCommandLine("  "), V{});
    EXPECT_EQ(svc::SplitCommandLine("\"unterminated path"), (V{"unterminated path"}));
}

TEST(Registry, NamesAndFiles) {
    for (const char* good : {"StockHub", "StockPullClient", "a", "My Service", "x.y-z_1"})
        EXPECT_TRUE(svc::IsValidServiceName(good)) << good;
    // Refused: empty names, path separators of either kind, a leading dot, leading or trailing
    // blanks, control characters, bytes outside ASCII, and a 257-character name.
    for (const char* bad : {"", "../x", "a/b", "a\\b", ".hidden", " lead", "trail ", "tab\there", "\xc3\xa9"})
        EXPECT_FALSE(svc::IsValidServiceName(bad)) << bad;
    EXPECT_FALSE(svc::IsValidServiceName(std::string(257, 'a')));
    EXPECT_TRUE(svc::IsValidDisplayName("Replicador de Estoque (Sender)"));
    EXPECT_TRUE(svc::IsValidDisplayName("Serviço"));
    EXPECT_FALSE(svc::IsValidDisplayName("two\nlines"));

    svc::ServiceRegistration reg{"StockHub", "Replicador de Estoque (Sender)", "\"/a b/StockHubService\"",
                                 svc::TStartType::stAuto};
    // The Format-then-Parse round trip must keep all four fields, including a command line that
    // carries quotes and a blank.
    auto back = svc::Registry::Parse(svc::Registry::Format(reg));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Name, reg.Name);
    EXPECT_EQ(back->DisplayName, reg.DisplayName);
    EXPECT_EQ(back->CommandLine, reg.CommandLine);
    EXPECT_EQ(back->StartType, svc::TStartType::stAuto);
    // Parse refuses a record without CommandLine, a name that IsValidServiceName rejects, an
    // unknown StartType, and a line that has no '='.
    EXPECT_FALSE(svc::Registry::Parse("Name=x\n").has_value());                               // no command line
    EXPECT_FALSE(svc::Registry::Parse("Name=../x\nCommandLine=/bin/true\n").has_value());      // bad name
    EXPECT_FALSE(svc::Registry::Parse("Name=x\nCommandLine=/bin/true\nStartType=soon\n").has_value());
    EXPECT_FALSE(svc::Registry::Parse("garbage\n").has_value());
    // CRLF endings, blank lines, '#' comments and lowercase keys are accepted. A missing
    // DisplayName falls back to the Name, here "x".
    EXPECT_EQ(svc::Registry::Parse("\r\n# c\r\nname=x\r\ncommandline=/bin/true\r\n")->DisplayName, "x");

    char tmpl[] = "/tmp/svc-reg-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl afterwards holds the created folder that every
    // later path uses.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    svc::Registry r(tmpl);
    r.Add(reg);
    // Lookup ignores case, and each registration's file is the lowercased name plus ".service"
    // inside the registry folder.
    EXPECT_TRUE(r.Find("STOCKHUB").has_value());
    EXPECT_EQ(r.FileFor("StockHub"), std::string(tmpl) + "/stockhub.service");
    try {
        // A second Add of the same name must throw ServiceExists. ADD_FAILURE marks the test
        // failed if Add returns.
        r.Add(reg);
        ADD_FAILURE();
    } catch (const svc::SystemError& e) {
        EXPECT_EQ(e.code(), svc::Err::ServiceExists);
    }
    // Only the name differs here, so the refusal shows that display names must also be unique
    // across registrations.
    svc::ServiceRegistration sameDisplay = reg;
    sameDisplay.Name = "Other";
    try {
        r.Add(sameDisplay);
        ADD_FAILURE();
    } catch (const svc::SystemError& e) {
        EXPECT_EQ(e.code(), svc::Err::DuplicateServiceName);
    }
    EXPECT_EQ(r.List().size(), 1u);
    // A file with no valid record makes Find for its own name throw, while List skips it and still
    // returns the one good registration.
    std::ofstream(std::string(tmpl) + "/broken.service") << "nonsense";
    EXPECT_THROW(r.Find("broken"), svc::SystemError);
    EXPECT_EQ(r.List().size(), 1u);  // a broken file hides no other registration
    // Remove ignores case. A second removal reports ServiceDoesNotExist with exactly this message
    // text.
    r.Remove("stockHUB");
    EXPECT_FALSE(r.Find("StockHub").has_value());
    try {
        r.Remove("StockHub");
        ADD_FAILURE();
    } catch (const svc::SystemError& e) {
        EXPECT_EQ(e.code(), svc::Err::ServiceDoesNotExist);
        EXPECT_STREQ(e.what(), "The specified service does not exist as an installed service.");
    }
    fs::remove_all(tmpl);
}

TEST(EventLog, OneLinePerEntry) {
    // Tab, LF, CR and backslash become two-character escapes, and other control bytes become \xNN.
    // Bytes outside ASCII pass through unchanged, which keeps each entry on one line.
    EXPECT_EQ(svc::EscapeEventText("a\tb\nc\r\\d\x01"), "a\\tb\\nc\\r\\\\d\\x01");
    EXPECT_EQ(svc::EscapeEventText("Serviço"), "Serviço");
    auto when = std::chrono::system_clock::now();
    std::string line = svc::FormatEventLine(when, svc::TEventLogType::Error, "StockHub",
                                            "Service failed on start: line1\nline2");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // The first 19 characters are the timestamp, which depends on now and is not compared. The
    // rest is type, source and escaped message, separated by tabs.
    EXPECT_EQ(line.substr(19), "\tError\tStockHub\tService failed on start: line1\\nline2\n");
    // The message is cut to 32000 characters: 19 + 9 for "\tError\ts\t" + 32000 + 1 newline gives
    // 32029 for a 40000-character message.
    EXPECT_EQ(svc::FormatEventLine(when, svc::TEventLogType::Error, "s", std::string(40000, 'x')).size(),
              19 + std::string("\tError\ts\t").size() + 32000 + 1);

    char tmpl[] = "/tmp/svc-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("STOCKLINK_SERVICE_DIR", tmpl, 1);
    // LogEvent appends to eventlog.txt in the folder named by STOCKLINK_SERVICE_DIR, set just
    // above. The first entry shows that the default type is Error.
    svc::LogEvent("Src", "first");
    svc::LogEvent("Src", "second", svc::TEventLogType::Warning);
    std::ifstream in(std::string(tmpl) + "/eventlog.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_NE(text.find("\tError\tSrc\tfirst\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tWarning\tSrc\tsecond\n"), std::string::npos) << text;
    ::unsetenv("STOCKLINK_SERVICE_DIR");
    fs::remove_all(tmpl);
}

// XOR with 0x5a flips several bits of one byte. A flip in byte 0, 4, 5 or 6 each must make
// DecodeRequest refuse the frame.
TEST(ControlChannel, FramesRejectWhatBreaksTheProtocol) {
    unsigned char req[svc::kRequestSize];
    svc::EncodeRequest({svc::ControlOp::Control, 0x01020304}, req);
    auto back = svc::DecodeRequest(req);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Op, svc::ControlOp::Control);
    EXPECT_EQ(back->Code, 0x01020304u);
    for (int i : {0, 4, 5, 6}) {
        unsigned char bad[svc::kRequestSize];
        std::copy(std::begin(req), std::end(req), bad);
        bad[i] ^= 0x5a;
        EXPECT_FALSE(svc::DecodeRequest(bad).has_value()) << "byte " << i;
    }
    unsigned char rep[svc::kReplySize];
    // The decoded state, pid and counters must match what was encoded. Byte 12 is then
    // overwritten, and an unknown state value must make DecodeReply refuse the whole reply.
    svc::EncodeReply({0, svc::TCurrentStatus::csPaused, 42, 3, 2}, rep);
    auto r = svc::DecodeReply(rep);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->State, svc::TCurrentStatus::csPaused);
    EXPECT_EQ(r->Pid, 42u);
    EXPECT_EQ(r->Queued, 3u);
    EXPECT_EQ(r->Done, 2u);
    rep[12] = 99;  // no such state
    EXPECT_FALSE(svc::DecodeReply(rep).has_value());
}

namespace {

// A loop running in its own thread for the timer tests, quit and joined at the end.
struct LoopThread {
    svc::MessageLoop loop;
    std::thread thread;
    explicit LoopThread() {}
    void Start() {
        // Start waits until the loop reports Running, so later SetEnabled or Send calls from the
        // test thread never reach a loop that is not yet running.
        thread = std::thread([this] { loop.Run(); });
        while (!loop.Running()) std::this_thread::sleep_for(1ms);
    }
    ~LoopThread() {
        // Quit and join must happen before the members are destroyed, because destroying a
        // joinable std::thread calls std::terminate. Members are destroyed in reverse order, so
        // the loop outlives its thread.
        loop.Quit();
        if (thread.joinable()) thread.join();
    }
};

using Clock = std::chrono::steady_clock;

}  // namespace

// The timer stays silent for 300ms while disabled. Enabling it from the test thread starts a full
// 150ms interval, with 5ms of slack for clock granularity, and every tick runs on the loop's
// thread. After disabling, 400ms pass with no further tick.
TEST(Timer, SwitchingOnStartsAFullInterval) {
    LoopThread lt;
    svc::TTimer timer(lt.loop);
    timer.SetInterval(150);
    timer.SetEnabled(false);
    std::atomic<int> ticks{0};
    // The tick time is stored as a raw count in an atomic because the loop thread writes it and
    // the test thread reads it.
    std::atomic<Clock::rep> firstTick{0};
    std::thread::id tickThread;
    timer.OnTimer = [&](svc::TTimer*) {
        if (ticks == 0) {
            firstTick = Clock::now().time_since_epoch().count();
            tickThread = std::this_thread::get_id();
        }
        ++ticks;  // publishes the two above
    };
    lt.Start();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ticks, 0);
    auto on = Clock::now();
    timer.SetEnabled(true);  // from another thread: done by the loop's thread, awaited
    EXPECT_TRUE(timer.Enabled());
    timer.SetEnabled(true);  // on while on changes nothing
    while (ticks == 0 && Clock::now() - on < 5s) std::this_thread::sleep_for(1ms);
    // The stored count is turned back into a steady_clock time_point so it can be compared with
    // the moment of enabling.
    auto waited = Clock::time_point(Clock::duration(firstTick.load())) - on;
    EXPECT_GE(waited, 145ms);
    EXPECT_LT(waited, 1000ms);
    EXPECT_EQ(tickThread, lt.thread.get_id());
    timer.SetEnabled(false);
    int after = ticks;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(ticks, after);
}

// The handler switches itself off, works for 400ms, then switches on again. A switch-off asked
// from the test thread during that work must wait until the handler returns, so tickEnd is not
// after the return. The request must also win over the handler's own switch-on, so no tick
// follows.
TEST(Timer, SwitchOffAskedDuringATickTakesEffectAfterIt) {
    LoopThread lt;
    svc::TTimer timer(lt.loop);
    timer.SetInterval(20);
    std::atomic<bool> inTick{false};
    std::atomic<int> ticks{0};
    std::atomic<Clock::rep> tickEnd{0};
    timer.OnTimer = [&](svc::TTimer* t) {
        t->SetEnabled(false);
        ++ticks;
        inTick = true;
        std::this_thread::sleep_for(400ms);
        inTick = false;
        tickEnd = Clock::now().time_since_epoch().count();
        t->SetEnabled(true);  // the cycle's final block switches it on again
    };
    lt.Start();
    while (!inTick) std::this_thread::sleep_for(1ms);
    timer.SetEnabled(false);
    auto returned = Clock::now();
    EXPECT_FALSE(inTick);
    EXPECT_GE(returned.time_since_epoch().count(), tickEnd.load());
    EXPECT_FALSE(timer.Enabled());
    int n = ticks;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ticks, n);
}

// The first tick throws. The loop logs it under the source service_tests and keeps ticking, as
// ticks reaching 3 shows. Send runs its callable on the loop's thread, waits for it, and rethrows
// to the caller without logging, so "asked" never reaches the log.
TEST(Timer, AnEscapedErrorIsLoggedAndTheLoopGoesOn) {
    char tmpl[] = "/tmp/svc-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("STOCKLINK_SERVICE_DIR", tmpl, 1);
    {
        LoopThread lt;
        svc::TTimer timer(lt.loop);
        timer.SetInterval(30);
        std::atomic<int> ticks{0};
        timer.OnTimer = [&](svc::TTimer*) {
            // ticks++ yields the old value, so only the first call throws.
            if (ticks++ == 0) throw std::runtime_error("cycle failed");
        };
        lt.Start();
        while (ticks < 3) std::this_thread::sleep_for(1ms);

        // Send runs in the loop's thread and carries the error back to the asker.
        std::thread::id ran;
        lt.loop.Send([&] { ran = std::this_thread::get_id(); });
        EXPECT_EQ(ran, lt.thread.get_id());
        EXPECT_THROW(lt.loop.Send([] { throw std::runtime_error("asked"); }), std::runtime_error);
    }
    std::ifstream in(std::string(tmpl) + "/eventlog.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("\tError\tservice_tests\tcycle failed\n"), std::string::npos) << ss.str();
    EXPECT_EQ(ss.str().find("asked"), std::string::npos);
    ::unsetenv("STOCKLINK_SERVICE_DIR");
    fs::remove_all(tmpl);
}
