#pragma once
// TStockPullClient made inside the test process, with its program folder (tolvena.ini, the
// monthly log) in a temporary folder. Handlers and cycles are called directly, in the
// test's thread, which stands in for both the main and the service thread.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/DoSaveLog.h"
#include "platform/settings/ProgramFolder.h"
#include "store/receiver/UStockPullClient.h"
#include "tests/store/StoreTestSupport.h"

namespace receivertest {

using IniKeys = std::vector<std::pair<std::string, std::string>>;

class InProcessReceiver {
public:
    InProcessReceiver() {
        settings::SetProgramFolderForTesting(folder_.Path());
        common::SetLogFolder(folder_.Path());
        common::SetLogPrefix("StockPull_");
    }
    ~InProcessReceiver() {
        module_.reset();
        settings::SetProgramFolderForTesting("");
        common::SetLogFolder("");
    }

    // Section "Tolvena" of tolvena.ini, replacing the file.
    void WriteIni(const IniKeys& keys) {
        std::string text = "[Tolvena]\r\n";
        for (const auto& [k, v] : keys) text += k + "=" + v + "\r\n";
        storetest::WriteFile(IniPath(), text);
    }
    std::string IniPath() const { return folder_.File("tolvena.ini"); }

    TStockPullClient& Create(uint16_t centralPort) {
        ::setenv("STOCKLINK_HUB_PORT", std::to_string(centralPort).c_str(), 1);
        ::unsetenv("STOCKLINK_STORE_TIMER_MS");
        module_ = std::make_unique<TStockPullClient>();
        return *module_;
    }

    TStockPullClient& Module() { return *module_; }
    void Start() {
        bool started = true;
        module_->ServiceStart(module_.get(), started);
    }
    // One cycle; what escapes it (the event log's part) comes back as its message.
    std::string Cycle() {
        try {
            module_->Timer1Timer(&module_->Timer1);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::vector<std::string> Log() const { return storetest::LogLines(folder_.Path(), "StockPull_"); }
    const std::string& Folder() const { return folder_.Path(); }

private:
    testdb::TempDir folder_;
    std::unique_ptr<TStockPullClient> module_;
};

}  // namespace receivertest
