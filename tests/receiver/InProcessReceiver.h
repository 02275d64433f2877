#pragma once
// TStockPullClient made inside the test process (see InProcessModule).

#include <exception>
#include <string>

#include "store/receiver/UStockPullClient.h"
#include "tests/store/InProcessModule.h"

namespace receivertest {

using IniKeys = storetest::IniKeys;

class InProcessReceiver : public storetest::InProcessModule<TStockPullClient> {
public:
    InProcessReceiver() : InProcessModule("StockPull_") {}

    // One cycle; what escapes it (the event log's part) comes back as its message.
    std::string Cycle() {
        try {
            module_->Timer1Timer(&module_->Timer1);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace receivertest
