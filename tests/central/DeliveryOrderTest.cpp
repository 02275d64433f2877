// Every central row reaches a receiver exactly once and in order, while stores apply at
// the same time: applies of "DPLogEstoqueRec" are serialized in the server, and
// "DPCadLogEstoqueREC" returns its rows in ascending SEQUENCIAL.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "HubProcess.h"
#include "platform/db/Query.h"

using hubtest::HubProcess;
using hubtest::Session;
using namespace std::chrono_literals;

namespace {

class DeliveryOrderTest : public hubtest::HubSuite {
protected:
    // A receiver's pass: the rows above its watermark, which moves to the last one read.
    void Receive(Session& reader, int64_t& watermark, std::vector<int64_t>& seen) {
        for (int64_t seq : reader.ReadLogAbove(watermark, 1)) {
            seen.push_back(seq);
            watermark = seq;
        }
    }

    std::vector<int64_t> CentralNumbers() {
        db::Connection c(hub_->Central().Params());
        db::Query q(c);
        q.SetSQL("SELECT SEQUENCIAL FROM RPL_LOGESTOQUE_REC ORDER BY SEQUENCIAL");
        std::vector<int64_t> all;
        for (q.Open(); !q.Eof(); q.Next()) all.push_back(q.Fields(0).AsLargeInt());
        return all;
    }
};

// Store 2's apply draws the lower number and then waits on a lock of its register row,
// while store 3 applies after it and a receiver reads: store 3's row must not reach the
// receiver before store 2's.
TEST_F(DeliveryOrderTest, ALaterApplyDoesNotOvertakeOneThatDrewALowerNumber) {
    db::Connection blocker(hub_->Central().Params());
    db::Transaction tx(blocker);
    tx.StartTransaction();
    db::Query lock(blocker, &tx);
    lock.SetSQL("UPDATE FILIAIS SET NUMERO = 1 WHERE CODIGO = 2");
    lock.ExecSQL();

    auto storeA = std::async(std::launch::async, [&] {
        Session s(hub_->Connect());
        return s.SendLog(2, {{"A", "1.000"}}, 1);
    });
    // Store 2's insert has drawn number 1 once the generator moved.
    for (int i = 0; i < 500 && Scalar("SELECT GEN_ID(GEN_RPL_LOGESTOQUE_REC_ID, 0) FROM RDB$DATABASE") < 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Scalar("SELECT GEN_ID(GEN_RPL_LOGESTOQUE_REC_ID, 0) FROM RDB$DATABASE"), 1);

    auto storeB = std::async(std::launch::async, [&] {
        Session s(hub_->Connect());
        return s.SendLog(3, {{"B", "2.000"}}, 1);
    });
    storeB.wait_for(1000ms);

    Session reader(hub_->Connect());
    int64_t watermark = 0;
    std::vector<int64_t> seen;
    auto firstPass = std::async(std::launch::async, [&] { Receive(reader, watermark, seen); });
    firstPass.wait_for(1000ms);

    tx.Rollback();  // store 2's apply goes on
    firstPass.get();
    EXPECT_EQ(storeA.get(), 0);
    EXPECT_EQ(storeB.get(), 0);
    Receive(reader, watermark, seen);
    EXPECT_EQ(CentralNumbers(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

// A fetch of the same session that keeps the write transaction open does not hold the
// applied rows back: they are committed when the apply returns.
TEST_F(DeliveryOrderTest, AnApplyCommitsAtOnceWhileAFetchOfItsSessionIsOpen) {
    Session s(hub_->Connect());
    auto filiais = s.DataSet("DPCadFiliais", 1);
    filiais->Open();
    ASSERT_EQ(filiais->RecordCount(), 1u);
    ASSERT_EQ(s.SendLog(2, {{"A", "1.000"}, {"B", "2.000"}}, 1), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), 2);
    Session reader(hub_->Connect());
    EXPECT_EQ(reader.ReadLogAbove(0, 1), (std::vector<int64_t>{1, 2}));
    filiais->Last();
    EXPECT_EQ(filiais->RecordCount(), 3u);
}

// Two stores send batches of 50 at once while a receiver keeps reading above its watermark.
TEST_F(DeliveryOrderTest, TwoStoresApplyingWhileAReaderFetches) {
    constexpr int kBatches = 40;
    std::atomic<bool> done{false};
    auto sender = [&](int store) {
        Session s(hub_->Connect());
        int failed = 0;
        for (int b = 0; b < kBatches; ++b) {
            std::vector<std::pair<std::string, std::string>> rows;
            for (int i = 0; i < 50; ++i) rows.push_back({"P" + std::to_string(i), std::to_string(b) + ".000"});
            failed += s.SendLog(store, rows, int64_t(b) * 50 + 1);
        }
        return failed;
    };
    auto a = std::async(std::launch::async, sender, 2);
    auto b = std::async(std::launch::async, sender, 3);
    auto watcher = std::async(std::launch::async, [&] {
        a.wait();
        b.wait();
        done = true;
    });

    Session reader(hub_->Connect());
    int64_t watermark = 0;
    std::vector<int64_t> seen;
    int passes = 0;
    while (!done) {
        Receive(reader, watermark, seen);
        ++passes;
    }
    Receive(reader, watermark, seen);
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    watcher.get();

    std::vector<int64_t> all = CentralNumbers();
    ASSERT_EQ(all.size(), size_t(2 * kBatches * 50));
    std::string missing;
    for (int64_t n : all)
        if (std::find(seen.begin(), seen.end(), n) == seen.end()) missing += " " + std::to_string(n);
    EXPECT_EQ(seen, all) << "after " << passes << " passes, " << seen.size() << " rows seen; missing:" << missing;
    EXPECT_EQ(Scalar("SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 2"), kBatches * 50);
    EXPECT_EQ(Scalar("SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 3"), kBatches * 50);
}

}  // namespace
