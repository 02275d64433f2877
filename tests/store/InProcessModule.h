#pragma once
// A store service module made inside the test process, with its program folder
// (tolvena.ini, the monthly log) in a temporary folder. Handlers and cycles are called
// directly, in the test's thread, which stands in for both the main and the service thread.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/DoSaveLog.h"
#include "platform/settings/ProgramFolder.h"
#include "tests/store/StoreTestSupport.h"

namespace storetest {

template <class ServiceModule>
class InProcessModule {
public:
    explicit InProcessModule(std::string logPrefix) : logPrefix_(std::move(logPrefix)) {
        settings::SetProgramFolderForTesting(folder_.Path());
        common::SetLogFolder(folder_.Path());
        common::SetLogPrefix(logPrefix_);
    }
    ~InProcessModule() {
        module_.reset();
        settings::SetProgramFolderForTesting("");
        common::SetLogFolder("");
    }
    InProcessModule(const InProcessModule&) = delete;
    InProcessModule& operator=(const InProcessModule&) = delete;

    // Section "Tolvena" of tolvena.ini, replacing the file.
    void WriteIni(const IniKeys& keys) { storetest::WriteIni(IniPath(), keys); }
    std::string IniPath() const { return folder_.File("tolvena.ini"); }

    // The module; centralPort 0 leaves STOCKLINK_HUB_PORT unset (the product's 2507).
    ServiceModule& Create(uint16_t centralPort) {
        if (centralPort)
            ::setenv("STOCKLINK_HUB_PORT", std::to_string(centralPort).c_str(), 1);
        else
            ::unsetenv("STOCKLINK_HUB_PORT");
        ::unsetenv("STOCKLINK_STORE_TIMER_MS");
        module_ = std::make_unique<ServiceModule>();
        return *module_;
    }

    ServiceModule& Module() { return *module_; }
    void Start() {
        bool started = true;
        module_->ServiceStart(module_.get(), started);
    }

    std::vector<std::string> Log() const { return LogLines(folder_.Path(), logPrefix_); }
    const std::string& Folder() const { return folder_.Path(); }

protected:
    std::string logPrefix_;
    testdb::TempDir folder_;
    std::unique_ptr<ServiceModule> module_;
};

}  // namespace storetest
