// The central server's attachments between sessions: reused, left clean, dropped when the
// server pauses, and replaced when the database server dropped one.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "HubProcess.h"

using hubtest::HubProcess;
using hubtest::Session;
using namespace std::chrono_literals;

namespace {

class ConnectionPoolTest : public hubtest::HubSuite {
protected:
    // Attachments of the central database other than the test's own.
    int64_t ServerAttachments() {
        return Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                      "AND MON$SYSTEM_FLAG = 0");
    }
    // Waits until the server's attachments reach `count` (sessions end in the server's own time).
    int64_t AwaitAttachments(int64_t count) {
        int64_t n = ServerAttachments();
        for (int i = 0; i < 100 && n != count; ++i) {
            std::this_thread::sleep_for(50ms);
            n = ServerAttachments();
        }
        return n;
    }
    size_t RegisterRows(Session& s, int packet = 500) {
        auto cds = s.DataSet("DPCadFiliais", packet);
        cds->Open();
        cds->Last();
        return cds->RecordCount();
    }

};

TEST_F(ConnectionPoolTest, SessionsOneAfterAnotherShareOneAttachment) {
    for (int i = 0; i < 8; ++i) {
        Session s(hub_->Connect());
        EXPECT_EQ(RegisterRows(s), 3u);
    }
    EXPECT_EQ(AwaitAttachments(1), 1);
}

TEST_F(ConnectionPoolTest, ASessionEndingMidFetchLeavesNothingRunning) {
    {
        Session s(hub_->Connect());
        auto cds = s.DataSet("DPCadFiliais", 1);  // the fetch stays open after one row
        cds->Open();
        ASSERT_EQ(cds->RecordCount(), 1u);
    }
    EXPECT_EQ(AwaitAttachments(1), 1);
    for (int i = 0; i < 50 && Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID <> "
                                     "CURRENT_CONNECTION AND MON$STATE = 1") != 0;
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS T JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = "
                     "T.MON$ATTACHMENT_ID WHERE A.MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND A.MON$SYSTEM_FLAG = 0"),
              0);
    // The next session on that attachment reads the register from its start.
    Session next(hub_->Connect());
    EXPECT_EQ(RegisterRows(next, 1), 3u);
}

TEST_F(ConnectionPoolTest, PauseLetsGoOfEveryAttachment) {
    {
        Session a(hub_->Connect());
        Session b(hub_->Connect());
        RegisterRows(a);
        RegisterRows(b);
    }
    EXPECT_EQ(AwaitAttachments(2), 2);
    ASSERT_EQ(hub_->Net("pause").exitCode, 0);
    EXPECT_EQ(AwaitAttachments(0), 0);
    ASSERT_EQ(hub_->Net("continue").exitCode, 0);
    Session c(hub_->Connect());
    EXPECT_EQ(RegisterRows(c), 3u);
}

TEST_F(ConnectionPoolTest, AnAttachmentTheDatabaseServerDroppedIsReplaced) {
    {
        Session s(hub_->Connect());
        RegisterRows(s);
    }
    ASSERT_EQ(AwaitAttachments(1), 1);
    Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
    EXPECT_EQ(AwaitAttachments(0), 0);
    Session s(hub_->Connect());
    EXPECT_EQ(RegisterRows(s), 3u);
}

}  // namespace
