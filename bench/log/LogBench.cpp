// One DoSaveLog call on a month file that already holds 100,000 lines, against one on an
// empty file (the baseline), measured alternately in the same run. For scale it also times
// the read-and-rewrite-everything way of appending that the writer avoids.
//
//   log_bench [folder]     (default: a new folder under $TMPDIR or /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/DoSaveLog.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each call appends one line to a file of this many lines; Truncate puts the file back to this
// size before every call, so the length stays fixed.
constexpr int kLines = 100000;
// Number of calls on each file, taken as alternating pairs.
constexpr int kCalls = 2000;
// Fewer rewrites than calls, because each one reads and writes the whole file, so 20 of them
// already show the order of magnitude.
constexpr int kRewrites = 20;

// Summary of one series of timings, all in microseconds.
struct Figures {
    double median, mean, p99;  // microseconds
};

// Takes the vector by value, so the sort leaves the caller's order alone. With 2,000 timings the
// median is sorted element 1000 (the upper of the two middle ones) and p99 is element 1980. The
// min keeps p99 inside the vector for short series: with 20 timings 20 * 99 / 100 = 19, the last
// one.
Figures Summarize(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    return {us[us.size() / 2], sum / double(us.size()), us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Cuts off the line the previous call appended. Stopping the program on failure means no timing is
// ever taken on a file that keeps growing.
void Truncate(const std::string& path, off_t size) {
    if (::truncate(path.c_str(), size) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// The folder is set before the clock starts, so only DoSaveLog itself is timed. Switching the
// folder is how the same text goes once to the full file and once to the empty one.
double TimeCall(const std::string& folder, const std::string& text) {
    common::SetLogFolder(folder);
    auto t0 = Clock::now();
    common::DoSaveLog(text);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// What a whole-file writer does per call: load every line, add one, write them all back.
double TimeRewrite(const std::string& path, const std::string& line) {
    auto t0 = Clock::now();
    std::vector<std::string> lines;
    {
        // Binary mode keeps the '\r' of each CRLF line at the end of the string getline returns.
        std::ifstream in(path, std::ios::binary);
        for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
    }
    // Each line carries its '\r' and gets '\n' on output, so the rewritten file keeps CRLF
    // endings. The file is not cut back between rewrites, so it grows by one line each time.
    lines.push_back(line + "\r");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string& l : lines) out << l << '\n';
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

// The exit status is 0 only when both targets are met.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string root;
    // A folder given on the command line is kept afterwards. Only the temporary one is removed at
    // the end.
    if (argc > 1) {
        root = argv[1];
        fs::create_directories(root);
    } else {
        std::string tmpl = (fs::temp_directory_path() / "log-bench.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer it is given. That is why it gets the string's
        // own writable data and root is taken from tmpl afterwards.
        if (!::mkdtemp(tmpl.data())) return 1;
        root = tmpl;
    }
    // The three folders hold files of the same name, so one prefix and one clock serve all of
    // them.
    const std::string full = root + "/full", empty = root + "/empty", rewrite = root + "/rewrite";
    for (const auto& d : {full, empty, rewrite}) fs::create_directories(d);

    std::tm t{};
    // tm_isdst = -1 lets mktime work out daylight saving itself. With the clock pinned, every call
    // writes to the same month file whatever the real time.
    t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 15, t.tm_hour = 8, t.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&t));
    common::SetLogClockForTesting([when] { return when; });
    common::SetLogPrefix("StockHub_");
    // The prepared files use this name, so it has to be the file DoSaveLog picks for the pinned
    // clock and prefix. Otherwise the calls would land in a new file and both series would time
    // the empty case.
    const std::string name = "/StockHub_032024.LOG";
    const std::string text = "Finalizou o envio de 50 registro(s)";

    {
        // CRLF lines, the same ending that TimeRewrite writes back.
        std::ofstream out(full + name, std::ios::binary);
        for (int i = 0; i < kLines; ++i)
            out << "15/03/2024 08:00:00 - Finalizou o envio de " << i % 1000 << " registro(s)\r\n";
    }
    // Size of the prepared file, which Truncate restores before each call.
    const off_t fullSize = off_t(fs::file_size(full + name));
    std::ofstream(empty + name).close();
    // A copy of its own, so the rewrites never change the file the DoSaveLog calls use.
    fs::copy_file(full + name, rewrite + name);

    std::vector<double> onFull, onEmpty, onRewrite;
    // The first call on each file is kept out of the figures.
    TimeCall(full, text), TimeCall(empty, text);  // warm up
    // Alternating full and empty calls makes drift in the machine's load weigh on both series
    // alike.
    for (int i = 0; i < kCalls; ++i) {
        Truncate(full + name, fullSize);
        // A new empty file each time: truncating to zero would make ext4 flush it at close.
        fs::remove(empty + name);
        std::ofstream(empty + name).close();
        onFull.push_back(TimeCall(full, text));
        onEmpty.push_back(TimeCall(empty, text));
    }
    for (int i = 0; i < kRewrites; ++i) onRewrite.push_back(TimeRewrite(rewrite + name, "x - " + text));

    const Figures f = Summarize(onFull), e = Summarize(onEmpty), r = Summarize(onRewrite);
    // Medians are compared rather than means, so a few slow outliers do not move the ratio.
    const double ratio = f.median / e.median;
    std::printf("DoSaveLog, %d calls each, alternating (microseconds):\n", kCalls);
    std::printf("  %-34s median %8.1f  mean %8.1f  p99 %8.1f\n", "file of 100,000 lines:", f.median,
                f.mean, f.p99);
    std::printf("  %-34s median %8.1f  mean %8.1f  p99 %8.1f\n", "empty file (baseline):", e.median, e.mean,
                e.p99);
    std::printf("  ratio 100,000 lines / empty (medians): %.2f\n", ratio);
    std::printf("  rewriting the whole file instead, %d calls: median %.1f\n", kRewrites, r.median);
    // Both conditions must hold. A fast call that still doubles the empty-file time fails.
    const bool ok = f.median < 1000.0 && ratio < 2.0;
    std::printf("targets: < 1000 us and < 2x the empty-file call: %s\n", ok ? "met" : "NOT met");

    if (argc <= 1) fs::remove_all(root);
    return ok ? 0 : 1;
}
