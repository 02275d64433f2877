// The send cycle's throughput and memory on an initial load of 100,000 products, beside the
// same rows inserted straight into the central log with a commit every 50 (the floor the
// sender stands on), and the cost of an idle cycle.
//
//   FB_TEST_HOST=127.0.0.1 FB_TEST_PORT=3054 FB_TEST_PASSWORD=masterkey send_bench [rows]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "tests/store/InProcessSender.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady_clock duration to seconds as a double; all timings below use it.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Scans /proc/self/status for the first line starting with `key` (rfind at 0 is a prefix test) and
// parses the number after it. "VmRSS:   12345 kB" gives 12345, because atol skips the spaces and
// stops at " kB". Returns -1 when no line matches or the file cannot be read.
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

// Resets the process's peak resident size, so the VmHWM read after the cycle reflects that cycle
// alone.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// SET TERM lets the block's inner semicolons pass. The block inserts PRODUTO1 to PRODUTOn with
// ESTOQUEATUAL i*1.5, so rows <= 0 inserts nothing. It then gives the store code 3, the branch
// Register creates.
void Products(const testdb::TestDatabase& store, int rows) {
    testdb::RunIsql(store.Path(),
                    "SET TERM ^ ;\n"
                    "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN\n"
                    "  WHILE (I <= " + std::to_string(rows) + ") DO BEGIN\n"
                    "    INSERT INTO PRODUTOS (CODIGO, ESTOQUEATUAL) VALUES ('PRODUTO' || :I, :I * 1.5);\n"
                    "    I = I + 1;\n"
                    "  END\n"
                    "END^\n"
                    "SET TERM ; ^\n"
                    "UPDATE PADRAO SET CODIGOLOJA = 3;\n"
                    "COMMIT;\n");
}

void Register(const testdb::TestDatabase& central) {
    testdb::RunIsql(central.Path(), "INSERT INTO FILIAIS (CODIGO, CNPJ, ATIVA) VALUES (3, '10000000000003', 'Y');\nCOMMIT;\n");
}

// The same rows straight into the central log, one prepared insert per row, a commit every 50.
double RawInserts(const testdb::TestDatabase& central, int rows) {
    // The clock starts only after the attach, so connect time is not part of the baseline.
    db::Connection conn(central.Params());
    conn.Open();
    db::Transaction tx(conn);
    db::Query q(conn, &tx);
    q.SetSQL("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
             "VALUES (:S, :L, :P, :E)");
    auto t0 = Clock::now();
    for (int i = 1; i <= rows; ++i) {
        // The first iteration starts the transaction, and each commit at 69 makes the next
        // iteration start a new one.
        if (!tx.Active()) tx.StartTransaction();
        q.ParamByName("S").AsLargeInt(i);
        q.ParamByName("L").AsInteger(3);
        q.ParamByName("P").AsString("PRODUTO" + std::to_string(i));
        // The int64_t cast keeps i*15000 from overflowing int once i passes about 143,000.
        q.ParamByName("E").AsCurrency(db::Currency{int64_t(i) * 15000});
        q.ExecSQL();
        if (i % 50 == 0) tx.Commit();
    }
    // The final commit covers the remainder: with 120 rows, commits come at 50 and 100, and this
    // one commits rows 101 to 120.
    if (tx.Active()) tx.Commit();
    return Seconds(Clock::now() - t0);
}

// What an idle cycle cannot do without, made directly: attach the store database and read
// PADRAO, attach the central database and stamp the register row (one forced-write commit),
// detach both.
double IdleFloorMs(const testdb::TestDatabase& store, const testdb::TestDatabase& central) {
    auto s = Clock::now();
    db::Connection local(store.Params());
    local.Open();
    storetest::QueryInt(local, "SELECT CODIGOLOJA FROM PADRAO");
    db::Connection hub(central.Params());
    hub.Open();
    hub.ExecSQL("UPDATE FILIAIS SET RPL_ULTIMAATUALIZACAO = CURRENT_TIMESTAMP WHERE CODIGO = 3");
    hub.Close();
    local.Close();
    return Seconds(Clock::now() - s) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 through atoi.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    try {
        storetest::ServiceRegistry registry;
        storetest::CentralServer hub(registry.Dir());

        // The baseline uses its own central database, so its rows never enter the count checked at
        // 128.
        testdb::TestDatabase rawCentral(testdb::Kind::Central);
        Register(rawCentral);
        testdb::TestDatabase central(testdb::Kind::Central);
        Register(central);
        hub.UseDatabase(central.Path());
        testdb::TestDatabase store(testdb::Kind::Store);
        // The store is filled before any timing starts.
        Products(store, rows);

        const double raw = RawInserts(rawCentral, rows);

        // The store's application and the other stores' sessions keep both databases
        // attached all day: the cycle's attaches do not open the files afresh.
        db::Connection application(store.Params());
        application.Open();
        db::Connection c(central.Params());
        c.Open();

        // The ini is written before Create, and Start comes before any Cycle.
        storetest::InProcessSender sender;
        sender.WriteIni(storetest::StoreIniKeys(store.Path()));
        sender.Create(hub.Port());
        sender.Start();

        // The resident size is read before the peak reset, and the peak is read right after the
        // timed cycle.
        const long rssBefore = StatusKb("VmRSS:");
        ResetPeak();
        auto t0 = Clock::now();
        // This first cycle carries the whole initial load.
        sender.Cycle();
        const double send = Seconds(Clock::now() - t0);
        const long peak = StatusKb("VmHWM:");

        // Results are read through `c`, the central attachment kept open above.
        const int64_t stored = storetest::QueryInt(c, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC");
        const int64_t mark = storetest::Watermark(c, 3);

        // Fifty more cycles run with no products added since the load.
        std::vector<double> idle;
        for (int i = 0; i < 50; ++i) {
            auto s = Clock::now();
            sender.Cycle();
            idle.push_back(Seconds(Clock::now() - s) * 1000);
        }
        // The samples are sorted so percentiles can be read by index: with 50 samples, the median
        // is index 25, p90 is index 45 and the maximum is index 49.
        std::sort(idle.begin(), idle.end());
        std::vector<double> floor;
        for (int i = 0; i < 50; ++i) floor.push_back(IdleFloorMs(store, central));
        std::sort(floor.begin(), floor.end());

        std::printf("rows: %d (stored centrally: %lld, watermark %lld)\n", rows, (long long)stored, (long long)mark);
        std::printf("baseline, straight inserts into the central log, commit every 50: %.2f s (%.0f rows/s)\n", raw,
                    rows / raw);
        std::printf("send cycle, initial load and send through StockHubService:        %.2f s (%.0f rows/s)\n", send,
                    rows / send);
        std::printf("ratio send/baseline: %.2f (target <= 1.25)\n", send / raw);
        std::printf("resident memory: %.1f MB before the cycle, peak %.1f MB during it (target < 64 MB)\n",
                    rssBefore / 1024.0, peak / 1024.0);
        std::printf("idle cycle: median %.1f ms, p90 %.1f ms, max %.1f ms (target < 20 ms)\n", idle[idle.size() / 2],
                    idle[idle.size() * 9 / 10], idle.back());
        std::printf("floor of an idle cycle (two attaches, one register stamp, two detaches, made directly): "
                    "median %.1f ms, p90 %.1f ms\n",
                    floor[floor.size() / 2], floor[floor.size() * 9 / 10]);
        // The exit code is 0 only when every row reached the central log, 1 when any is missing,
        // and 2 on an exception.
        return stored == rows ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "send_bench: %s\n", e.what());
        return 2;
    }
}
