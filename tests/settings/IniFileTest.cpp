/*
 * Tests for IniFile, each working on a fresh TempDir and going through WriteFile and ReadFile.
 * They cover string lookups where file, section and key names ignore case, integer and switch
 * parsing with fallbacks to the default, and writes that change only one line and replace the file
 * whole while keeping its mode. They also cover concurrent writers and failures. The permission
 * cases run inside RunUnprivileged so that the permission bits take effect. Each parameterized
 * suite has a PrintTo that builds readable case names through Label.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <cctype>

#include <gtest/gtest.h>

#include "platform/settings/IniFile.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using settings::IniFile;
using settings::IniFileError;
using testsupport::ReadFile;
using testsupport::RunUnprivileged;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Test names from case texts: CTest splits on some characters.
std::string Label(std::string s) {
    // isalnum gets an unsigned char because a negative char value is undefined for it. Every other
    // character becomes '_', and an empty text becomes "empty", so a case name is never empty; "a
    // b" gives "a_b".
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s.empty() ? "empty" : s;
}

// The fixture starts with the UTF-8 mark and uses CRLF endings. It holds a comment, a blank-padded
// value, quoted values, an empty value, a commented-out key, a repeated key, and a second section
// whose name differs only in case.
const std::string kStoreIni =
    "\xEF\xBB\xBF[Geral]\r\n"
    "; configuracao da loja\r\n"
    "Servidor=outro\r\n"
    "\r\n"
    "[Tolvena]\r\n"
    "Servidor = 192.168.0.5 \r\n"
    "Caminho=\"C:\\TESTE SPED\\TOLVENA.FDB\"\r\n"
    "VendorLib=\r\n"
    ";MonitorarComando=1\r\n"
    "senha='  s3 '\r\n"
    "Servidor=segundo\r\n"
    "\r\n"
    "[tolvena]\r\n"
    "VendorLib=ignorada\r\n";

struct ReadCase {
    const char* section;
    const char* key;
    const char* expected;
};

// gtest finds this PrintTo by argument-dependent lookup and uses it to name each case: section "a
// b" with key "c" gives "a_b_c".
void PrintTo(const ReadCase& c, std::ostream* os) { *os << Label(std::string(c.section) + "_" + c.key); }

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsWhatTheProfileFunctionsFind) {
    TempDir dir;
    WriteFile(dir / "tolvena.ini", kStoreIni);
    const ReadCase& c = GetParam();
    // The "<def>" default separates a missing key from a key whose value is empty.
    EXPECT_EQ(IniFile(dir / "tolvena.ini").ReadString(c.section, c.key, "<def>"), c.expected);
}

// The second Servidor and the lowercase section's VendorLib are never returned, so the first
// matching section and the first matching key win.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    ::testing::Values(ReadCase{"Tolvena", "Servidor", "192.168.0.5"},       // blanks trimmed, first key
                      ReadCase{"TOLVENA", "SERVIDOR", "192.168.0.5"},       // names ignore case
                      ReadCase{"Tolvena", "Caminho", "C:\\TESTE SPED\\TOLVENA.FDB"},  // quotes off
                      ReadCase{"Tolvena", "Senha", "  s3 "},                // inner blanks kept
                      ReadCase{"Tolvena", "VendorLib", ""},                 // empty, not default
                      ReadCase{"Tolvena", "MonitorarComando", "<def>"},     // commented out
                      ReadCase{"Tolvena", "ServidorCentral", "<def>"},      // missing key
                      ReadCase{"Banco", "Servidor", "<def>"},               // missing section
                      ReadCase{"Geral", "Servidor", "outro"}));             // right after the UTF-8 mark

TEST(IniFile, MissingOrUnreadableFileGivesDefaults) {
    TempDir dir;
    EXPECT_EQ(IniFile(dir / "nada.ini").ReadString("Tolvena", "Servidor", "localhost"), "localhost");
    EXPECT_EQ(IniFile(dir / "nada.ini").ReadInteger("Tolvena", "DelayInicialize", 0), 0);
    // A path that is a folder gives defaults, the same as a missing file, instead of an error.
    EXPECT_EQ(IniFile(dir.Path()).ReadString("Tolvena", "Servidor", "localhost"), "localhost");
}

TEST(IniFile, FileNameIgnoresCase) {
    TempDir dir;
    WriteFile(dir / "Tolvena.ini", "[TOLVENA]\nServidorCentral=10.0.0.1\n");
    // The lowercase path finds the existing mixed-case file.
    EXPECT_EQ(IniFile(dir / "tolvena.ini").ReadString("Tolvena", "ServidorCentral", ""), "10.0.0.1");

    // Writing through an all-caps name rewrites that same file, keeping its LF endings and its
    // header spelling, and makes no second file, so the folder still holds one entry.
    IniFile(dir / "TOLVENA.INI").WriteString("Tolvena", "ServidorCentral", "10.0.0.2");
    EXPECT_EQ(ReadFile(dir / "Tolvena.ini"), "[TOLVENA]\nServidorCentral=10.0.0.2\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()), 1);
}

struct IntCase {
    const char* value;  // nullptr: no such key
    int def;
    int expected;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << Label(c.value ? c.value : "missing"); }

class IniInteger : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniInteger, ReadsDecimalAndHexElseTheDefault) {
    TempDir dir;
    const IntCase& c = GetParam();
    // The key line is written only when the case has a value, so the nullptr case tests a missing
    // key.
    WriteFile(dir / "tolvena.ini", std::string("[Tolvena]\r\n") +
                                        (c.value ? std::string("DelayInicialize=") + c.value + "\r\n" : ""));
    EXPECT_EQ(IniFile(dir / "tolvena.ini").ReadInteger("Tolvena", "DelayInicialize", c.def), c.expected);
}

// Expected: blanks are trimmed, a sign is allowed, and hex may use a 0x, 0X or $ prefix. Hex wraps
// to 32 bits, so $FFFFFFFF is -1. Out-of-range values, bare prefixes, trailing text and words give
// the default. Surrounding double quotes are removed first.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniInteger,
    ::testing::Values(IntCase{"1", 0, 1}, IntCase{"0", 7, 0}, IntCase{"  42  ", 0, 42},
                      IntCase{"-5", 0, -5}, IntCase{"+8", 0, 8}, IntCase{"0x1F", 0, 31},
                      IntCase{"0X1f", 0, 31}, IntCase{"$10", 0, 16}, IntCase{"$FFFFFFFF", 0, -1},
                      IntCase{"2147483647", 0, 2147483647}, IntCase{"-2147483648", 0, INT32_MIN},
                      IntCase{"2147483648", 3, 3}, IntCase{"$100000000", 3, 3},
                      IntCase{"", 3, 3}, IntCase{"sim", 3, 3}, IntCase{"1.5", 3, 3},
                      IntCase{"0x", 3, 3}, IntCase{"$", 3, 3}, IntCase{"12abc", 3, 3},
                      IntCase{"\"5\"", 3, 5}, IntCase{nullptr, 3, 3}));

// A switch is on only for a non-zero integer, including $1. Words such as "true" or "on" read as
// off, and a missing file gives the default.
TEST(IniFile, SwitchIsNonZeroIntegerElseOff) {
    TempDir dir;
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"2", true}, {"$1", true}, {"0", false}, {"", false}, {"true", false}, {"on", false}};
    for (auto [value, on] : cases) {
        WriteFile(dir / "tolvena.ini", std::string("[Tolvena]\nMonitorarComando=") + value + "\n");
        EXPECT_EQ(IniFile(dir / "tolvena.ini").ReadBool("Tolvena", "MonitorarComando", false), on) << value;
    }
    std::filesystem::remove(dir / "tolvena.ini");
    EXPECT_FALSE(IniFile(dir / "tolvena.ini").ReadBool("Tolvena", "MonitorarComando", false));
}

struct WriteCase {
    const char* name;
    std::string before;  // "<none>": no file
    std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyTheKeyLine) {
    TempDir dir;
    const WriteCase& c = GetParam();
    if (c.before != "<none>") WriteFile(dir / "Tolvena.ini", c.before);
    // The write uses an all-caps section and the read a lowercase file name, so name matching that
    // ignores case is checked both ways.
    IniFile(dir / "Tolvena.ini").WriteString("TOLVENA", "ServidorCentral", "10.1.1.9");
    EXPECT_EQ(ReadFile(dir / "Tolvena.ini"), c.after);
    EXPECT_EQ(IniFile(dir / "tolvena.ini").ReadString("Tolvena", "ServidorCentral", ""), "10.1.1.9");
}

// Expected: an existing key line keeps its indent and key spelling, with only the value replaced
// and trailing blanks dropped. A new key goes after the section's last non-blank line. A new
// section uses the file's line ending, or CRLF for an empty or missing file. An unterminated last
// line gets its ending first.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWrite,
    ::testing::Values(
        WriteCase{"ReplacesValueKeepsEverythingElse",
                  "\xEF\xBB\xBF; loja\r\n[Tolvena]\r\n  servidorcentral = velho  \r\nSenha=x\r\n\r\n[Banco]\r\nServidorCentral=b\r\n",
                  "\xEF\xBB\xBF; loja\r\n[Tolvena]\r\n  servidorcentral = 10.1.1.9\r\nSenha=x\r\n\r\n[Banco]\r\nServidorCentral=b\r\n"},
        WriteCase{"AddsKeyAfterLastLineOfSection",
                  "[Tolvena]\r\nSenha=x\r\n;fim\r\n\r\n\r\n[Banco]\r\nServidor=b\r\n",
                  "[Tolvena]\r\nSenha=x\r\n;fim\r\nServidorCentral=10.1.1.9\r\n\r\n\r\n[Banco]\r\nServidor=b\r\n"},
        WriteCase{"AddsKeyToEmptySectionAtEnd", "[Banco]\nA=1\n[tolvena]",
                  "[Banco]\nA=1\n[tolvena]\nServidorCentral=10.1.1.9\n"},
        WriteCase{"AddsSectionWithTheFilesLineEnding", "[Banco]\nServidor=b\n",
                  "[Banco]\nServidor=b\n[TOLVENA]\nServidorCentral=10.1.1.9\n"},
        WriteCase{"TerminatesLastLineBeforeNewSection", "[Banco]\r\nServidor=b",
                  "[Banco]\r\nServidor=b\r\n[TOLVENA]\r\nServidorCentral=10.1.1.9\r\n"},
        WriteCase{"EmptyFile", "", "[TOLVENA]\r\nServidorCentral=10.1.1.9\r\n"},
        WriteCase{"MissingFile", "<none>", "[TOLVENA]\r\nServidorCentral=10.1.1.9\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, ReplacesAtomicallyKeepingMode) {
    TempDir dir;
    WriteFile(dir / "Central.ini", "[Banco]\r\nServidor=localhost\r\nCaminho=C:\\X\\CENTRAL.FDB\r\n");
    ::chmod((dir / "Central.ini").c_str(), 0640);
    IniFile(dir / "Central.ini").WriteString("Banco", "Servidor", "matriz");
    EXPECT_EQ(ReadFile(dir / "Central.ini"), "[Banco]\r\nServidor=matriz\r\nCaminho=C:\\X\\CENTRAL.FDB\r\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Central.ini").c_str(), &st), 0);
    // Mode 0640 must survive the write, and the single folder entry shows that no temporary file
    // is left.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()), 1);  // no temporary left
}

// Four threads write ten distinct keys each, K0 to K39, through separate IniFile objects. All 40
// must be present afterwards, so no writer's read-modify-write may overwrite another's key.
TEST(IniFile, ConcurrentWritersLoseNoKey) {
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                IniFile(dir / "t.ini").WriteString("S", "K" + std::to_string(t * 10 + i), "v");
        });
    for (auto& th : threads) th.join();
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(IniFile(dir / "t.ini").ReadString("S", "K" + std::to_string(k), ""), "v") << k;
}

TEST(IniFile, WriteIntoUnwritableFolderFailsAndKeepsTheFile) {
    TempDir dir;
    const std::string before = "[Tolvena]\r\nServidorCentral=antigo\r\n";
    WriteFile(dir / "tolvena.ini", before);
    ::chmod(dir.Path().c_str(), 0555);  // no new file may be made here
    int rc = RunUnprivileged([&] {
        try {
            IniFile(dir / "tolvena.ini").WriteString("TOLVENA", "ServidorCentral", "novo");
        } catch (const IniFileError& e) {
            return std::string(e.what()).find("Unable to write to") == 0 ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    // The failed write must leave the old content untouched.
    EXPECT_EQ(ReadFile(dir / "tolvena.ini"), before);
}

TEST(IniFile, UnreadableFileIsNotReplaced) {
    TempDir dir;
    const std::string before = "[Tolvena]\r\nSenha=segredo\r\n";
    WriteFile(dir / "tolvena.ini", before);
    ::chmod((dir / "tolvena.ini").c_str(), 0);
    ::chmod(dir.Path().c_str(), 0777);
    int rc = RunUnprivileged([&] {
        IniFile ini(dir / "tolvena.ini");
        if (ini.ReadString("Tolvena", "Senha", "def") != "def") return 3;
        try {
            ini.WriteString("Tolvena", "ServidorCentral", "novo");
        } catch (const IniFileError&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    ::chmod((dir / "tolvena.ini").c_str(), 0644);
    EXPECT_EQ(ReadFile(dir / "tolvena.ini"), before);
}

// A value with a line break, a section containing ']', a key containing '=' or an empty key must
// throw before any file is created.
TEST(IniFile, RejectsEntriesThatBreakTheLine) {
    TempDir dir;
    IniFile ini(dir / "t.ini");
    EXPECT_THROW(ini.WriteString("Tolvena", "ServidorCentral", "1.2.3.4\r\nSenha=x"), std::invalid_argument);
    EXPECT_THROW(ini.WriteString("Tol]vena", "K", "v"), std::invalid_argument);
    EXPECT_THROW(ini.WriteString("Tolvena", "K=x", "v"), std::invalid_argument);
    EXPECT_THROW(ini.WriteString("Tolvena", "", "v"), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(dir / "t.ini"));
}

}  // namespace
