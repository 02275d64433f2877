// Build-time tool: writes a zip archive whose entries lie at its root, each deflated, in
// the order given on the command line.
//   MakeArchive OUT.zip ENTRY=FILE [ENTRY=FILE ...]
// Entry times are fixed so that the same inputs give the same archive.

#include <zip.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fail(const std::string& what) {
    std::fprintf(stderr, "MakeArchive: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1] names the output, and each further argument is one entry.
    if (argc < 2) return Fail("usage: MakeArchive OUT.zip ENTRY=FILE...");
    const std::string out = argv[1];
    // The archive is built under a name unique to this process and renamed into place at the end,
    // so a failed run leaves OUT.zip as it was.
    const std::string tmp = out + ".tmp" + std::to_string(getpid());
    // Removes a leftover temporary file, so that ZIP_EXCL does not refuse it.
    std::remove(tmp.c_str());

    int err = 0;
    zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return Fail(tmp + ": " + msg);
    }
    const time_t fixedTime = 1262304000;  // 2010-01-01 00:00:00 UTC
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        // An argument without '=', or with an empty entry name, ends the run. zip_discard drops
        // the archive without writing it.
        if (eq == std::string::npos || eq == 0) {
            zip_discard(z);
            return Fail("bad entry: " + arg);
        }
        std::string name = arg.substr(0, eq), file = arg.substr(eq + 1);
        // A name containing '/' or '\' would place the entry in a folder, so it is refused.
        if (name.find_first_of("/\\") != std::string::npos) {
            zip_discard(z);
            return Fail("entry not at the root: " + name);
        }
        struct stat st {};
        // stat supplies the mode bits used below and fails early when the file is missing.
        if (stat(file.c_str(), &st) != 0) {
            zip_discard(z);
            return Fail("cannot read " + file);
        }

        zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
        if (!src) {
            std::string msg = zip_strerror(z);
            zip_discard(z);
            return Fail(file + ": " + msg);
        }
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // zip_file_add did not take the source, so it is freed here.
            zip_source_free(src);
            std::string msg = zip_strerror(z);
            zip_discard(z);
            return Fail(name + ": " + msg);
        }
        // Only the owner's execute bit is checked. 0100755 or 0100644 is a regular file's type and
        // permissions, shifted by 16 into the high half of the external attributes, where Unix
        // modes are kept.
        const zip_uint32_t mode = (st.st_mode & S_IXUSR) ? 0100755 : 0100644;
        if (zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, 9) != 0 ||
            zip_file_set_mtime(z, idx, fixedTime, 0) != 0 ||
            zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
            std::string msg = zip_strerror(z);
            zip_discard(z);
            return Fail(name + ": " + msg);
        }
    }
    // zip_close writes the temporary file; a failure is reported under OUT's name.
    if (zip_close(z) != 0) {
        std::string msg = zip_strerror(z);
        zip_discard(z);
        return Fail(out + ": " + msg);
    }
    // rename replaces OUT.zip in one step. If it fails, the temporary file is left behind.
    if (std::rename(tmp.c_str(), out.c_str()) != 0) return Fail("cannot write " + out);
    return 0;
}
