/*
 * Checks that the vendor client library is settled by the first load that succeeds. A failing path
 * appears in the error and loads nothing. An empty setting loads the default library. Setting a
 * path afterwards changes neither the loaded library nor a reopen.
 */
#include <gtest/gtest.h>

#include "platform/db/Client.h"
#include "platform/db/Connection.h"
#include "platform/db/Error.h"
#include "tests/support/TestDb.h"

namespace {

// Alone in its executable: the library must not be loaded before it runs.
TEST(VendorLib, FirstLoadCountsLaterValuesDoNot) {
    db::SetVendorLib("/nonexistent/libfbclient.so");
    try {
        db::Connection c(testdb::ParamsFor("/nonexistent.fdb"));
        c.Open();
        FAIL() << "opened";
    } catch (const db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libfbclient.so"), std::string::npos);
    }
    // The failed load leaves nothing recorded, so the next setting still takes effect.
    EXPECT_EQ(db::LoadedVendorLib(), "");
    db::SetVendorLib("");
    testdb::TempDir dir;
    auto params = testdb::ParamsFor(dir.File("V.FDB"));
    db::Connection c(params);
    c.CreateDatabase();
    EXPECT_EQ(db::LoadedVendorLib(), "libfbclient.so.2");
    c.Close();
    db::SetVendorLib("/nonexistent/libfbclient.so");
    c.Open();  // the library loaded first stays
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(db::LoadedVendorLib(), "libfbclient.so.2");
}

}  // namespace
