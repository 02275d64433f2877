#pragma once
// A fixture whose tests share one StockHubService, started once per suite in a service
// registry of its own, and get fresh central and store databases on the test server.
// A test fails at its SetUp when the server did not start: ASSERT_NE(hub_, nullptr) << hubError_.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/store/StoreTestSupport.h"

namespace storetest {

class CentralServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            registry_ = new ServiceRegistry();
            hub_ = new CentralServer(registry_->Dir());
        } catch (const std::exception& e) {
            hubError_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
        delete registry_;
        registry_ = nullptr;
    }

    using Prepare = std::function<void(const testdb::TestDatabase& central, const testdb::TestDatabase& store)>;

    // A central database the server reads from now on, and a store database whose PADRAO
    // holds `storeCode` (nullopt: NULL, logging off); `prepare` runs on both before they are
    // connected.
    void NewDatabases(std::optional<int> storeCode, const Prepare& prepare = {}) {
        centralConn_.reset();
        storeConn_.reset();
        central_ = std::make_unique<testdb::TestDatabase>(testdb::Kind::Central);
        hub_->UseDatabase(central_->Path());
        store_ = std::make_unique<testdb::TestDatabase>(testdb::Kind::Store, testdb::StoreOptions{{}, storeCode});
        if (prepare) prepare(*central_, *store_);
        centralConn_ = Connect(*central_);
        storeConn_ = Connect(*store_);
    }

    // The module's tolvena.ini keys for this test's store database.
    IniKeys Keys(const IniKeys& extra = {}) const { return StoreIniKeys(store_->Path(), extra); }

    static inline ServiceRegistry* registry_ = nullptr;
    static inline CentralServer* hub_ = nullptr;
    static inline std::string hubError_;

    std::unique_ptr<testdb::TestDatabase> central_, store_;
    std::unique_ptr<db::Connection> centralConn_, storeConn_;
};

}  // namespace storetest
