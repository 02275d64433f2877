#pragma once
// A temporary folder for one test, removed with everything in it at the end.

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace setup_test {

class TestFolder {
public:
    TestFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "stocklink-setup-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        std::filesystem::permissions(path_, std::filesystem::perms::all & ~std::filesystem::perms::others_write);
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    // The folder, ending in '/'.
    std::string Path() const { return path_.string() + "/"; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(File(name), std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

    // "tolvena.ini" with the test server's password as the primary one, so that the
    // procedures' connects fail only where the test wants them to (failed logins make the
    // server slow down).
    void WritePasswords(const std::string& alternative = "") const {
        const char* pw = std::getenv("FB_TEST_PASSWORD");
        Write("tolvena.ini", "[Tolvena]\r\nSenha=" + std::string(pw ? pw : "masterkey") +
                                 "\r\nSenhaAlternativa=" + alternative + "\r\n");
    }

private:
    std::filesystem::path path_;
};

}  // namespace setup_test
