// The archive that StockLinkSetup carries, and its extraction.

#include <gtest/gtest.h>

#include <zip.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestFolder.h"
#include "setup/EmbeddedArchive.h"
#include "setup/FileUtil.h"
#include "setup/Resources.h"

using setup_test::TestFolder;

namespace {

// Splits on commas and drops empty items, so "a,,b," yields {"a", "b"}.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which the
// first archive test asserts against.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One archive entry as libzip reports it: the name, the compression and encryption methods, and
// the uncompressed content.
struct Entry {
    std::string name;
    uint16_t method;
    uint16_t encryption;
    std::string data;
};

// Opens the bytes in memory with consistency checks and reads each entry in full; an archive
// libzip cannot open throws with libzip's error text. When comment is given, it receives the
// archive comment, or an empty string if there is none.
std::vector<Entry> Entries(const std::string& bytes, std::string* comment = nullptr) {
    zip_error_t error;
    zip_error_init(&error);
    // Flag 0 means the source does not take ownership of the buffer, so bytes must stay alive
    // until zip_discard, which it does.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!z) throw std::runtime_error(zip_error_strerror(&error));
    std::vector<Entry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        // The buffer is sized from the uncompressed size in the stat record before the read fills
        // it.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out.push_back({st.name, st.comp_method, st.encryption_method, data});
    }
    if (comment) {
        int len = 0;
        const char* c = zip_get_archive_comment(z, &len, 0);
        *comment = c ? std::string(c, len) : "";
    }
    // Discards the handle without writing anything back, since the archive was only read.
    zip_discard(z);
    return out;
}

// The exact Central.ini content expected in the archive: CRLF between lines and no line end after
// the last one.
const std::string kCentralIni =
    "[Banco]\r\nServidor=localhost\r\nCaminho=C:\\VELDO SYSTEM\\BRESTOVIA\\CENTRAL.FDB";

// Zip with the given entries, as bytes.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& files) {
    // libzip writes archives to a file, so the zip is built in a temporary folder and then read
    // back as bytes.
    TestFolder folder;
    const std::string path = folder.File("t.zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE, &err);
    for (const auto& [name, content] : files) {
        // With the last argument 1, libzip frees each buffer itself, so the copy must come from
        // malloc; the allocation is at least one byte even for empty content.
        void* copy = malloc(content.size() + 1);
        memcpy(copy, content.data(), content.size());
        zip_source_t* s = zip_source_buffer(z, copy, content.size(), 1);
        zip_file_add(z, name.c_str(), s, 0);
    }
    // The archive is only written out at zip_close, so the file is read after it.
    zip_close(z);
    return ReadFile(path);
}

}  // namespace

TEST(Archive, ShippedEntriesAtTheRootDeflatedInOrder) {
    // SETUP_ARCHIVE_ZIP names the archive file and SETUP_ARCHIVE_NAMES lists its expected entries,
    // comma-separated; every entry must be deflated and unencrypted.
    const std::string bytes = ReadFile(SETUP_ARCHIVE_ZIP);
    ASSERT_FALSE(bytes.empty()) << SETUP_ARCHIVE_ZIP;
    std::string comment;
    const auto entries = Entries(bytes, &comment);
    const std::vector<std::string> expected = Split(SETUP_ARCHIVE_NAMES);
    const std::vector<std::string> order = {"StockHubService.exe", "StockPushService.exe", "CENTRAL.FDB",
                                            "Central.ini", "StockPullService.exe"};
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        EXPECT_EQ(e.encryption, ZIP_EM_NONE) << e.name;
    }
    EXPECT_EQ(names, expected);
    // Whatever this build leaves out, the rest keep the shipped order.
    std::vector<std::string> inOrder;
    // Filters the fixed shipped order down to the names present. If Central.ini came before
    // CENTRAL.FDB in the archive, inOrder would still list CENTRAL.FDB first, and the comparison
    // would fail.
    for (const auto& n : order)
        if (std::find(names.begin(), names.end(), n) != names.end()) inOrder.push_back(n);
    EXPECT_EQ(names, inOrder);
    // The archive must carry no comment at all.
    EXPECT_TRUE(comment.empty());
    for (const auto& e : entries)
        if (e.name == "Central.ini") {
            EXPECT_EQ(e.data, kCentralIni);
        }
}

TEST(Archive, TheProgramCarriesItAsAResourceFoundWithoutRegardToCase) {
    // The resource is found by name in any letter case, with its type given either as the text
    // "rcdata" or as RT_RCDATA. Both lookups must point at the very same bytes.
    auto data = setup::FindResource("qCjkrytlXauxkb", "rcdata");
    ASSERT_TRUE(data.has_value());
    auto same = setup::FindResource("QCJKRYTLXAUXKB", setup::RT_RCDATA);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(data->data(), same->data());
    const std::string bytes(reinterpret_cast<const char*>(data->data()), data->size());
    const auto entries = Entries(bytes);
    // Central.ini is the fourth of the five entries.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[3].name, "Central.ini");
    EXPECT_EQ(entries[3].data, kCentralIni);

    // A missing resource yields an empty optional from FindResource but an exception from
    // LoadResource.
    EXPECT_FALSE(setup::FindResource("IZIRAVIVUZODIZ", setup::RT_RCDATA).has_value());
    EXPECT_THROW(setup::LoadResource("nothing", setup::RT_RCDATA), std::runtime_error);
}

TEST(Archive, ExtractionWritesEveryEntryWithItsModes) {
    TestFolder folder;
    // A lower-case central.ini is already there. Extraction must overwrite it under that name
    // rather than create Central.ini beside it.
    folder.Write("central.ini", "old");  // replaced in place, whatever its case
    auto data = setup::LoadResource(setup::ARCHIVE_RESOURCE, setup::RT_RCDATA);
    const auto written = setup::ExtractArchive(data, folder.Path());
    EXPECT_EQ(written, (std::vector<std::string>{"StockHubService.exe", "StockPushService.exe", "CENTRAL.FDB",
                                                 "Central.ini", "StockPullService.exe"}));
    EXPECT_EQ(folder.Read("central.ini"), kCentralIni);
    EXPECT_FALSE(folder.Exists("Central.ini"));
    // The three programs must get mode 0755 and the database 0660. Ownership of the database is
    // checked only when running as root and a matching system user exists.
    for (const char* exe : {"StockHubService.exe", "StockPushService.exe", "StockPullService.exe"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.File(exe).c_str(), &st), 0) << exe;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << exe;
    }
    struct stat st {};
    ASSERT_EQ(stat(folder.File("CENTRAL.FDB").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    if (geteuid() == 0)
        if (const passwd* pw = getpwnam("firebird")) {
            EXPECT_EQ(st.st_uid, pw->pw_uid);
        }
}

TEST(Archive, AProgramInUseStopsTheExtractionThere) {
    TestFolder folder;
    // Copies sleep under the name b.exe and runs it for 30 seconds so the file is busy; the loop
    // waits up to about a second (100 × 10 ms) for FileInUse to notice.
    std::filesystem::copy_file("/bin/sleep", folder.File("b.exe"));
    pid_t pid = fork();
    if (pid == 0) {
        execl(folder.File("b.exe").c_str(), "b.exe", "30", nullptr);
        // Reached only if exec fails; _exit keeps the child from running the parent's test
        // cleanup.
        _exit(127);
    }
    for (int i = 0; i < 100 && !setup::FileInUse(folder.File("b.exe")); ++i) usleep(10000);
    // a.txt comes before b.exe and c.txt after it, so the outcome shows that extraction stops at
    // the first file it cannot create.
    const std::string zip = MakeZip({{"a.txt", "A"}, {"b.exe", "B"}, {"c.txt", "C"}});
    std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(zip.data()), zip.size());
    try {
        setup::ExtractArchive(data, folder.Path());
        ADD_FAILURE() << "extraction over a running program succeeded";
    } catch (const std::runtime_error& e) {
        // rfind at position 0 checks that the message begins with the quoted path and a full stop.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + folder.File("b.exe") + "\".", 0), 0u)
            << e.what();
    }
    // The child is killed and reaped first, so b.exe is free for the deletion checks below.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(folder.Read("a.txt"), "A");
    EXPECT_FALSE(folder.Exists("c.txt"));
    // DeleteFile returns true when it removed the file and false the second time, when nothing is
    // left to remove.
    EXPECT_TRUE(setup::DeleteFile(folder.File("b.exe")));
    EXPECT_FALSE(setup::DeleteFile(folder.File("b.exe")));
}

TEST(Archive, EntriesOutsideTheRootAreRefused) {
    TestFolder folder;
    // An entry whose name climbs out with ".." must throw and leave nothing beside the target
    // folder.
    const std::string zip = MakeZip({{"../escape.txt", "x"}});
    std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(zip.data()), zip.size());
    EXPECT_THROW(setup::ExtractArchive(data, folder.Path()), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(folder.File("../escape.txt")));
}
