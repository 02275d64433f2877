#pragma once
// TStockHubClient made inside the test process (see InProcessModule).

#include "store/sender/UStockHubClient.h"
#include "tests/store/InProcessModule.h"

namespace storetest {

class InProcessSender : public InProcessModule<TStockHubClient> {
public:
    InProcessSender() : InProcessModule("StockHub_") {}

    void Continue() {
        bool continued = true;
        module_->ServiceContinue(module_.get(), continued);
    }
    void Cycle() { module_->Timer1Timer(&module_->Timer1); }
};

}  // namespace storetest
