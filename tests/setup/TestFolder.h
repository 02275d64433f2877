#pragma once
// A temporary folder for one test, removed with everything in it at the end; its path ends
// in '/', as the setup program's folders do.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace setup_test {

class TestFolder {
public:
    TestFolder() {
        std::filesystem::permissions(dir_.Path(), std::filesystem::perms::all & ~std::filesystem::perms::others_write);
    }

    // The folder, ending in '/'.
    std::string Path() const { return dir_.Path() + "/"; }
    std::string File(const std::string& name) const { return dir_.File(name); }

    void Write(const std::string& name, const std::string& content) const { testsupport::WriteFile(File(name), content); }
    std::string Read(const std::string& name) const { return testsupport::ReadFile(File(name)); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

    // "tolvena.ini" with the test server's password as the primary one, so that the
    // procedures' connects fail only where the test wants them to (failed logins make the
    // server slow down).
    void WritePasswords(const std::string& alternative = "") const {
        const char* pw = std::getenv("FB_TEST_PASSWORD");
        Write("tolvena.ini", "[Tolvena]\r\nSenha=" + std::string(pw ? pw : "masterkey") +
                                 "\r\nSenhaAlternativa=" + alternative + "\r\n");
    }

private:
    testsupport::TempDir dir_;
};

}  // namespace setup_test
