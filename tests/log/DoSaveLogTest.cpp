/*
 * Tests DoSaveLog, which appends a stamped line to a monthly file named prefix plus month and
 * four-digit year plus ".LOG" in the log folder. The fixture sets the folder, the prefix and a
 * fake clock, so each test knows the stamp and file name. TearDown resets the folder and clock
 * because they are process-wide settings. Cases cover appending without rewriting old bytes, CRLF
 * line endings, month rollover, keeping the encoding a byte order mark announces, ordering under
 * threads, write errors reaching the caller with the file intact, and the locale's date separator.
 * Permission and file-size cases run in forked children so their limits stay there.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/DoSaveLog.h"
#include "platform/settings/ProgramFolder.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using common::DoSaveLog;
using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::RunUnprivileged;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// mktime reads the fields as local time. tm_isdst -1 lets it decide daylight saving itself, so the
// log shows the same wall-clock fields that went in.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
    t.tm_hour = h, t.tm_min = m, t.tm_sec = s, t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The stamp the fixture's clock produces: day/month/year, then the time.
const std::string kStamp = "15/03/2024 08:05:09";

class DoSaveLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::SetLogFolder(dir_.Path());
        common::SetLogPrefix("StockHub_");
        SetNow(LocalTime(2024, 3, 15, 8, 5, 9));
    }
    void TearDown() override {
        common::SetLogFolder("");
        // Clearing the clock hook lets later tests use the real clock.
        common::SetLogClockForTesting(nullptr);
    }
    void SetNow(std::chrono::system_clock::time_point t) {
        common::SetLogClockForTesting([t] { return t; });
    }
    // March 2024 gives "032024": two-digit month, then the year.
    std::string March() const { return dir_ / "StockHub_032024.LOG"; }

    TempDir dir_;
};

TEST_F(DoSaveLogTest, NewFileGetsExactlyOneLine) {
    DoSaveLog("Iniciou o Serviço");
    EXPECT_EQ(ReadFile(March()), kStamp + " - Iniciou o Serviço\r\n");
    // Exactly one entry in the folder, so no side or temporary files remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()),
                            std::filesystem::directory_iterator()), 1);
}

TEST_F(DoSaveLogTest, FolderDefaultsToTheProgramFolder) {
    TempDir program;
    settings::SetProgramFolderForTesting(program.Path());
    // An empty folder falls back to the program folder set just above. That folder is reset right
    // after the call so other tests are not affected.
    common::SetLogFolder("");
    DoSaveLog("x");
    settings::SetProgramFolderForTesting("");
    EXPECT_EQ(ReadFile(program / "StockHub_032024.LOG"), kStamp + " - x\r\n");
}

TEST_F(DoSaveLogTest, AppendsAfterTheOldLinesLeavingThemAsTheyAre) {
    // Old lines as another writer may have left them: a lone LF, a Latin-1 byte, a blank line.
    const std::string before = "01/03/2024 10:00:00 - um\r\n02/03/2024 11:00:00 - n\xE3o\n\r\n"
                               "03/03/2024 12:00:00 - tr\xC3\xAAs\r\n";
    WriteFile(March(), before);
    DoSaveLog("quatro");
    // The old bytes come back unchanged, including the lone LF and the non-UTF-8 byte; only the
    // new line is added.
    EXPECT_EQ(ReadFile(March()), before + kStamp + " - quatro\r\n");
}

TEST_F(DoSaveLogTest, EndsAnUnterminatedLastLineFirst) {
    // With no CRLF after the last line, DoSaveLog ends that line first so the new stamp starts a
    // line of its own.
    WriteFile(March(), "01/03/2024 10:00:00 - um");
    DoSaveLog("dois");
    EXPECT_EQ(ReadFile(March()), "01/03/2024 10:00:00 - um\r\n" + kStamp + " - dois\r\n");
}

TEST_F(DoSaveLogTest, NewMonthStartsANewFile) {
    // One second before and one after midnight at a month change: the clock's month picks the
    // file, so each line goes to its own file.
    SetNow(LocalTime(2024, 1, 31, 23, 59, 59));
    DoSaveLog("janeiro");
    SetNow(LocalTime(2024, 2, 1, 0, 0, 1));
    DoSaveLog("fevereiro");
    EXPECT_EQ(ReadFile(dir_ / "StockHub_012024.LOG"), "31/01/2024 23:59:59 - janeiro\r\n");
    EXPECT_EQ(ReadFile(dir_ / "StockHub_022024.LOG"), "01/02/2024 00:00:01 - fevereiro\r\n");
}

TEST_F(DoSaveLogTest, TextsBecomeLinesWithOnlyTheFirstStamped) {
    // LF, CRLF and a lone CR all become CRLF line breaks, and only the first line carries the
    // stamp. A trailing newline yields an empty last line, and an invalid byte becomes the UTF-8
    // replacement character.
    const std::pair<std::string, std::string> cases[] = {
        {"", " - \r\n"},
        {"a\nb", " - a\r\nb\r\n"},
        {"a\r\nb\rc", " - a\r\nb\r\nc\r\n"},
        {"fim\n", " - fim\r\n\r\n"},
        {"bad \xE3 byte", " - bad \xEF\xBF\xBD byte\r\n"},
    };
    std::string expected;
    for (const auto& [text, lines] : cases) {
        DoSaveLog(text);
        expected += kStamp + lines;
        // The file is checked after every call, so each expectation holds all lines written so
        // far.
        EXPECT_EQ(ReadFile(March()), expected) << "after " << text;
    }
}

// Writes each UTF-16 code unit as two bytes in the chosen order. A character beyond U+FFFF is
// already two units in a u16string, so it becomes four bytes.
std::string Utf16(std::u16string_view text, bool bigEndian) {
    std::string out;
    for (char16_t u : text) {
        char hi = char(u >> 8), lo = char(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

struct EncodingCase {
    const char* name;
    std::string before;
    std::string after;
};

// Lets gtest print the case name in failure messages instead of dumping the byte strings.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// The same message as kMsg8 in UTF-16, including a character that needs a surrogate pair.
const std::u16string kMsg16 = u" - a\u00E7\u00E3o \u20AC\U0001F600\r\n";
const std::string kMsg8 = " - a\xC3\xA7\xC3\xA3o \xE2\x82\xAC\xF0\x9F\x98\x80\r\n";
const std::u16string kStamp16 = u"15/03/2024 08:05:09";

class DoSaveLogEncoding : public DoSaveLogTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(DoSaveLogEncoding, AppendsInTheEncodingOfTheMark) {
    WriteFile(March(), GetParam().before);
    // The text is passed as UTF-8; the mark at the start of the existing file decides how it is
    // written.
    DoSaveLog("a\xC3\xA7\xC3\xA3o \xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(ReadFile(March()), GetParam().after);
}

// No mark or an empty file means UTF-8. A UTF-8 mark is kept. The two UTF-16 marks make the stamp
// and message be written in UTF-16 in the matching byte order. An unterminated UTF-16 last line
// gets its CRLF in UTF-16 too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoSaveLogEncoding,
    ::testing::Values(
        EncodingCase{"NoMarkIsUtf8", "x\r\n", "x\r\n" + kStamp + kMsg8},
        EncodingCase{"EmptyFileIsUtf8", "", kStamp + kMsg8},
        EncodingCase{"Utf8Mark", "\xEF\xBB\xBFx\r\n", "\xEF\xBB\xBFx\r\n" + kStamp + kMsg8},
        EncodingCase{"Utf8MarkOnly", "\xEF\xBB\xBF", "\xEF\xBB\xBF" + kStamp + kMsg8},
        EncodingCase{"Utf16LE", "\xFF\xFE" + Utf16(u"x\r\n", false),
                     "\xFF\xFE" + Utf16(u"x\r\n" + kStamp16 + kMsg16, false)},
        EncodingCase{"Utf16BE", "\xFE\xFF" + Utf16(u"x\r\n", true),
                     "\xFE\xFF" + Utf16(u"x\r\n" + kStamp16 + kMsg16, true)},
        EncodingCase{"Utf16LEUnterminated", "\xFF\xFE" + Utf16(u"x", false),
                     "\xFF\xFE" + Utf16(u"x\r\n" + kStamp16 + kMsg16, false)}),
    [](const auto& info) { return std::string(info.param.name); });

// Four threads write 200 lines each. Lines from different threads may interleave, but every line
// must be whole and each thread's lines must keep their own order, 800 lines in all.
TEST_F(DoSaveLogTest, ThreadsEachFindAllTheirLinesInOrder) {
    constexpr int kThreads = 4, kCalls = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kCalls; ++i) DoSaveLog("T" + std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& th : threads) th.join();

    std::istringstream in(ReadFile(March()));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        // getline splits at LF, so each line still ends in CR, which the pattern's \r matches.
        ASSERT_TRUE(std::regex_match(line, m, std::regex(kStamp + " - T(\\d) (\\d+)\r"))) << line;
        int t = std::stoi(m[1]);
        // next[t] is the number expected next from thread t, so a lost or reordered line fails
        // here.
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kCalls);
}

// 0 when DoSaveLog threw std::system_error, 1 when it returned.
int ExpectWriteError(const std::string& text) {
    try {
        DoSaveLog(text);
    } catch (const std::system_error& e) {
        return std::string(e.what()).find("Cannot write log file") == 0 ? 0 : 2;
    }
    return 1;
}

// Ignoring SIGXFSZ turns a write past the limit into an error instead of killing the process. 97
// reports that the limit could not be set. The limit stays in force, so this runs only in a child.
int WithFileSizeLimit(rlim_t limit, const std::string& text) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 97;
    return ExpectWriteError(text);
}

TEST_F(DoSaveLogTest, FailedWriteReachesTheCallerAndKeepsTheFile) {
    const std::string before = "01/03/2024 10:00:00 - um\r\n";
    const std::string longText(300, 'x');

    WriteFile(March(), before);
    ::chmod(March().c_str(), 0444);
    // RunUnprivileged drops root in a child so the 0444 mode is enforced. The refused write must
    // throw and leave the file as it was.
    EXPECT_EQ(RunUnprivileged([&] { return ExpectWriteError("negado"); }), 0) << "read-only file";
    EXPECT_EQ(ReadFile(March()), before);

    ::chmod(March().c_str(), 0644);
    // The limit lets the write start but stops it ten bytes into the 300-character line. No
    // partial line may remain.
    EXPECT_EQ(RunInChild([&] { return WithFileSizeLimit(before.size() + 10, longText); }), 0)
        << "disk full part-way through the line";
    EXPECT_EQ(ReadFile(March()), before);

    std::filesystem::remove(March());
    // With a zero limit and no file, the failed write must not leave even an empty file behind.
    EXPECT_EQ(RunInChild([&] { return WithFileSizeLimit(0, "primeira"); }), 0) << "new file, disk full";
    EXPECT_FALSE(std::filesystem::exists(March()));

    common::SetLogFolder(dir_ / "missing");
    // A missing folder needs no child process, since nothing else is restricted.
    EXPECT_EQ(ExpectWriteError("sem pasta"), 0) << "missing folder";
}

TEST_F(DoSaveLogTest, UnreadableFileGetsTheErrorLineAndKeepsItsLines) {
    const std::string before = "01/03/2024 10:00:00 - um\r\n";
    WriteFile(March(), before);
    ::chmod(March().c_str(), 0222);
    ::chmod(dir_.Path().c_str(), 0755);
    // The body returns 0 only if DoSaveLog does not throw; RunUnprivileged turns an escaping
    // exception into 98. With the file write-only, it cannot be read, yet the call must still
    // append.
    EXPECT_EQ(RunUnprivileged([] {
                  DoSaveLog("texto");
                  return 0;
              }), 0);
    ::chmod(March().c_str(), 0644);
    // The appended line carries the read error in place of "texto", and the old line is untouched.
    EXPECT_EQ(ReadFile(March()),
              before + kStamp + " - Cannot read file \"" + March() + "\". Permission denied\r\n");
}

TEST_F(DoSaveLogTest, WithoutPrefixIsAnError) {
    common::SetLogPrefix("");
    // A missing prefix is a logic_error, unlike the system_error of a failed write.
    EXPECT_THROW(DoSaveLog("x"), std::logic_error);
}

// A program started in a locale whose date separator is '.' stamps with dots.
TEST(DoSaveLogLocale, DateSeparatorComesFromTheLocale) {
    TempDir dir;
    const std::string locales = dir / "locales";
    std::filesystem::create_directory(locales);
    // localedef builds de_DE into a private folder, so the host need not have it installed. The
    // test is skipped when that cannot be done.
    const std::string make = "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE here";

    // The child sets LOCPATH and LC_ALL before exec, so the helper program starts in that locale.
    // 127 reports a failed exec.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LOCPATH", locales.c_str(), 1);
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
        ::execl(LOG_ONCE_PATH, LOG_ONCE_PATH, dir.Path().c_str(), "StockPull_", "hallo", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().filename().string().starts_with("StockPull_")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    // The real clock is used here, so only the shape of the file name is checked.
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex("StockPull_\\d{6}\\.LOG")));
    std::string content = ReadFile(logs[0]);
    // The date uses the locale's dots, while the time keeps ':' because de_DE's time format
    // separates with colons.
    EXPECT_TRUE(std::regex_match(content, std::regex("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d - hallo\r\n")))
        << content;
}

}  // namespace
