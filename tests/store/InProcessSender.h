#pragma once
// TStockHubClient made inside the test process, with its program folder (tolvena.ini, the
// monthly log) in a temporary folder. Handlers and cycles are called directly, in the
// test's thread, which stands in for both the main and the service thread.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/DoSaveLog.h"
#include "platform/settings/ProgramFolder.h"
#include "store/sender/UStockHubClient.h"
#include "tests/store/StoreTestSupport.h"

namespace storetest {

class InProcessSender {
public:
    InProcessSender() {
        settings::SetProgramFolderForTesting(folder_.Path());
        common::SetLogFolder(folder_.Path());
        common::SetLogPrefix("StockHub_");
    }
    ~InProcessSender() {
        module_.reset();
        settings::SetProgramFolderForTesting("");
        common::SetLogFolder("");
    }

    // Section "Tolvena" of tolvena.ini, replacing the file.
    void WriteIni(const IniKeys& keys) {
        std::string text = "[Tolvena]\r\n";
        for (const auto& [k, v] : keys) text += k + "=" + v + "\r\n";
        WriteFile(folder_.File("tolvena.ini"), text);
    }

    // The module; centralPort 0 leaves STOCKLINK_HUB_PORT unset (the product's 2507).
    TStockHubClient& Create(uint16_t centralPort) {
        if (centralPort)
            ::setenv("STOCKLINK_HUB_PORT", std::to_string(centralPort).c_str(), 1);
        else
            ::unsetenv("STOCKLINK_HUB_PORT");
        ::unsetenv("STOCKLINK_STORE_TIMER_MS");
        module_ = std::make_unique<TStockHubClient>();
        return *module_;
    }

    TStockHubClient& Module() { return *module_; }
    void Start() {
        bool started = true;
        module_->ServiceStart(module_.get(), started);
    }
    void Continue() {
        bool continued = true;
        module_->ServiceContinue(module_.get(), continued);
    }
    void Cycle() { module_->Timer1Timer(&module_->Timer1); }

    std::vector<std::string> Log() const { return LogLines(folder_.Path()); }
    const std::string& Folder() const { return folder_.Path(); }

private:
    testdb::TempDir folder_;
    std::unique_ptr<TStockHubClient> module_;
};

}  // namespace storetest
