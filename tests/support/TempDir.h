#pragma once
// A temporary folder per test, removed with everything in it, and whole-file reads and
// writes. Needs no database: the log, settings and service tests use it as well.
//
//   testsupport::TempDir dir;                    // $TMPDIR (or /tmp)/stocklink-test-XXXXXX
//   testsupport::WriteFile(dir / "tolvena.ini", "[Tolvena]\r\n");

#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();  // gives the folder back to its owner first, should a test have locked it
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }

private:
    std::string path_;
};

// Replaces the file with `bytes`; throws std::runtime_error when it cannot be written.
void WriteFile(const std::string& path, const std::string& bytes);
// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testsupport
