// StockHubService under load, running as a service with clients over TCP on loopback.
//
//   hub_bench [apply|sessions|all] [seconds] [sessions] [warm-up seconds]
//             (default: all, 30 s, 200 sessions, 10 s)
//
// apply:    10 stores send 10,000 rows each at the same time, in applies of 50 through
//           "DPLogEstoqueRec" (serialized in the server). Baselines, in the same run, on the
//           same kind of fresh central database: the same inserts made directly on Firebird
//           by 10 connections at once with a commit every 50 rows, and the same again one
//           batch at a time across the 10 connections (the order the server imposes).
// sessions: 200 sessions (or as many as given), each running one idle send cycle and one idle receive cycle per
//           second (a new connection for each cycle, as the store services do): p50 and p99
//           of the call latency, connects included, and the error count, measured once the
//           server has warmed up (its pool holds the attachments the load needs); the
//           warm-up's own figures are printed apart.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HubProcess.h"
#include "platform/db/Query.h"

using hubtest::HubProcess;
using hubtest::Session;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStores = 10;
constexpr int kRows = 10000;
constexpr int kBatch = 50;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Register(const db::ConnectionParams& p, int stores) {
    db::Connection c(p);
    c.Open();
    c.ExecSQL("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(stores) +
              ") DO BEGIN INSERT INTO FILIAIS (CODIGO, ATIVA) VALUES (:I, 'Y'); I = I + 1; END END");
}

std::string Product(int i) { return "P" + std::to_string(i % 2000); }

// The same rows as the channel run, inserted straight into a central database.
double DirectInserts(bool oneBatchAtATime) {
    testdb::TestDatabase central(testdb::Kind::Central);
    Register(central.Params(), kStores);
    std::mutex turn;
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int store = 1; store <= kStores; ++store) {
        threads.emplace_back([&, store] {
            db::Connection c(central.Params());
            db::Transaction tx(c);
            db::Query q(c, &tx);
            q.SetSQL(
                "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
                "VALUES (:O, :L, :P, :E)");
            for (int b = 0; b < kRows / kBatch; ++b) {
                std::unique_lock<std::mutex> lock(turn, std::defer_lock);
                if (oneBatchAtATime) lock.lock();
                tx.StartTransaction();
                for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
                    q.ParamByName("O").AsLargeInt(i + 1);
                    q.ParamByName("L").AsInteger(store);
                    q.ParamByName("P").AsString(Product(i));
                    q.ParamByName("E").AsDecimal(db::Decimal{int64_t(i) * 1000, 3});
                    q.ExecSQL();
                }
                tx.Commit();
            }
        });
    }
    for (auto& t : threads) t.join();
    return Seconds(t0, Clock::now());
}

void ApplyBench() {
    std::printf("== %d stores x %d rows, applies of %d\n", kStores, kRows, kBatch);
    double channel = 0;
    int failed = 0;
    {
        HubProcess hub;
        Register(hub.Central().Params(), kStores);
        hub.Start();
        std::atomic<int> errors{0};
        std::vector<std::thread> threads;
        auto t0 = Clock::now();
        for (int store = 1; store <= kStores; ++store) {
            threads.emplace_back([&, store] {
                try {
                    Session s(hub.Connect());
                    auto cds = s.DataSet("DPLogEstoqueRec");
                    cds->Open();
                    for (int i = 0; i < kRows; ++i) {
                        cds->Append();
                        cds->FieldByName("SEQUENCIALLOJAORIGEM").AsLargeInt(i + 1);
                        cds->FieldByName("CODIGOLOJA").AsInteger(store);
                        cds->FieldByName("CODIGOPRODUTO").AsString(Product(i));
                        cds->FieldByName("ESTOQUEATUAL").AsCurrency(db::Currency{int64_t(i) * 10000});
                        cds->Post();
                        if ((i + 1) % kBatch == 0) {
                            errors += cds->ApplyUpdates(0);
                            cds->ReleaseAppliedRows();
                        }
                    }
                    errors += cds->ApplyUpdates(0);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "store %d: %s\n", store, e.what());
                    ++errors;
                }
            });
        }
        for (auto& t : threads) t.join();
        channel = Seconds(t0, Clock::now());
        failed = errors;
        int64_t stored = hubtest::Scalar(hub.Central().Params(), "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC");
        std::printf("through StockHub (serialized applies): %.2f s, %.0f rows/s, %lld rows stored, %d errors\n",
                    channel, kStores * kRows / channel, static_cast<long long>(stored), failed);
    }
    double direct = DirectInserts(false);
    std::printf("baseline, direct on Firebird, 10 connections at once: %.2f s, %.0f rows/s (channel / direct = %.2f)\n",
                direct, kStores * kRows / direct, channel / direct);
    double serial = DirectInserts(true);
    std::printf("baseline, direct on Firebird, one batch at a time: %.2f s, %.0f rows/s (channel / direct = %.2f)\n",
                serial, kStores * kRows / serial, channel / serial);
}

// Call latencies of the measured window; the warm-up's are kept apart.
struct Latencies {
    std::mutex mutex;
    Clock::time_point measureFrom;
    std::vector<double> ms, warmUp;
    std::map<std::string, std::vector<double>> byCall;
    std::atomic<int> errors{0}, warmUpErrors{0};
    std::string firstError;
    bool Measuring() const { return Clock::now() >= measureFrom; }
    void Add(const char* call, double v) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!Measuring()) {
            warmUp.push_back(v);
            return;
        }
        ms.push_back(v);
        byCall[call].push_back(v);
    }
    void Error(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (firstError.empty()) firstError = e;
        ++(Measuring() ? errors : warmUpErrors);
    }
};

// One call, timed.
template <class F>
void Timed(Latencies& l, const char* call, F&& f) {
    auto t0 = Clock::now();
    f();
    l.Add(call, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

void IdleSendCycle(HubProcess& hub, Latencies& l, int store) {
    Session s(hub.Connect());
    Timed(l, "send: connect", [&] { s.conn->Open(); });
    auto indice = s.DataSet("DPIndice");
    indice->Params().CreateParam("CODIGO").AsInteger(store);
    Timed(l, "send: DPIndice", [&] { indice->Open(); });
    auto log = s.DataSet("DPLogEstoqueRec");
    Timed(l, "send: DPLogEstoqueRec", [&] { log->Open(); });
    auto filiais = s.DataSet("DPFiliais");
    filiais->Params().CreateParam("CODIGO").AsInteger(store);
    Timed(l, "send: DPFiliais", [&] { filiais->Open(); });
    filiais->Edit();
    filiais->FieldByName("RPL_ULTIMAATUALIZACAO").AsDateTime(filiais->FieldByName("DATAHORA").AsDateTime());
    filiais->Post();
    int failed = 0;
    Timed(l, "send: DPFiliais apply", [&] { failed = filiais->ApplyUpdates(0); });
    if (failed) l.Error("stamp of store " + std::to_string(store) + " failed");
    s.conn->Close();
}

void IdleReceiveCycle(HubProcess& hub, Latencies& l, int store) {
    Session s(hub.Connect());
    Timed(l, "receive: connect", [&] { s.conn->Open(); });
    auto filiais = s.DataSet("DPCadFiliais");
    Timed(l, "receive: DPCadFiliais", [&] { filiais->Open(); });
    auto log = s.DataSet("DPCadLogEstoqueREC");
    log->Params().CreateParam("SEQUENCIAL").AsString("0");
    log->Params().CreateParam("CODIGOLOJA").AsInteger(store);
    Timed(l, "receive: DPCadLogEstoqueREC", [&] { log->Open(); });
    s.conn->Close();
}

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// "N calls: p50, p99, max" of call latencies.
std::string Summary(std::vector<double>& v) {
    char text[160];
    double p50 = Percentile(v, 0.50), p99 = Percentile(v, 0.99);  // sorts v
    std::snprintf(text, sizeof text, "%zu calls: p50 %.2f ms, p99 %.2f ms, max %.2f ms", v.size(), p50, p99,
                  v.empty() ? 0.0 : v.back());
    return text;
}

void SessionsBench(int seconds, int kSessions, int warmUpSeconds) {
    std::printf("== %d sessions, one idle send and one idle receive cycle per second each, %d s measured after "
                "%d s of warm-up\n",
                kSessions, seconds, warmUpSeconds);
    HubProcess hub;
    Register(hub.Central().Params(), kSessions);
    hub.Start();
    Latencies l;
    std::atomic<int> cycles{0};
    auto start = Clock::now();
    l.measureFrom = start + std::chrono::seconds(warmUpSeconds);
    auto end = l.measureFrom + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
            int store = i + 1;
            // Spread the sessions over the second, as independent timers would be.
            auto next = start + std::chrono::milliseconds(i * 1000 / kSessions);
            while (next < end) {
                std::this_thread::sleep_until(next);
                for (bool send : {true, false}) {
                    try {
                        if (send)
                            IdleSendCycle(hub, l, store);
                        else
                            IdleReceiveCycle(hub, l, store);
                        if (l.Measuring()) ++cycles;
                    } catch (const std::exception& e) {
                        l.Error(e.what());
                    }
                }
                // A timer's ticks do not pile up while its handler runs: a late cycle is
                // followed by the next one at once, not by every tick it missed.
                next = std::max(next + std::chrono::seconds(1), Clock::now());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::printf("warm-up (a fresh server, every session arriving within its first second): %s, %d errors\n",
                Summary(l.warmUp).c_str(), l.warmUpErrors.load());
    std::printf("measured: %d cycles (%d due), %s, %d errors%s%s\n", cycles.load(), 2 * kSessions * seconds,
                Summary(l.ms).c_str(), l.errors.load(), l.firstError.empty() ? "" : "; first: ",
                l.firstError.c_str());
    for (auto& [call, v] : l.byCall)
        std::printf("  %-28s p50 %7.2f ms, p99 %7.2f ms\n", call.c_str(), Percentile(v, 0.5), Percentile(v, 0.99));
    std::printf("target: no errors, p99 under 100 ms: %s\n",
                l.errors == 0 && Percentile(l.ms, 0.99) < 100 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "all";
    int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    int sessions = argc > 3 ? std::atoi(argv[3]) : 200;
    int warmUp = argc > 4 ? std::atoi(argv[4]) : 10;
    try {
        if (what == "apply" || what == "all") ApplyBench();
        if (what == "sessions" || what == "all") SessionsBench(seconds, sessions, warmUp);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hub_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
