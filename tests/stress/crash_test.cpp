// Crash safety of commits, transacted and direct (whose writes the sector
// cache holds until the commit): a writer process (kvcfb-crash-writer)
// commits known generations and is killed with a real SIGKILL at a chosen
// write-like call (counted by the writer itself) or, if the engine's writes
// cannot be counted, after a random delay. After every kill the file must
// open, pass the checker, and hold exactly the last generation the writer
// reported committed or the one it was committing: never a mix, never less.
//
// Trials run in chains: each writer continues from the file the previous
// one left, so writes land on files that survived crashes. Several chains
// run at once. KVSTG_CRASH_TRIALS sets the total number of trials per test
// (default below); a failing file is kept in the working folder.
#include "interop/cfb_util.h"
#include "stress/generations.h"
#include "stress/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace cfbtest;

struct Config {
    const char* name;
    ULONG sector_size;
    size_t bulk_size;
    int default_trials;
    bool direct = false;  // the writer opens the file in direct mode
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

struct Tally {
    std::mutex lock;
    int trials = 0, killed = 0, torn = 0, landed_new = 0, kept_old = 0, finished = 0, advanced = 0;
    long last_events = 0;
    std::vector<std::string> failures;
};

int trials_for(const Config& c) {
    const char* env = std::getenv("KVSTG_CRASH_TRIALS");
    return env ? std::max(1, std::atoi(env)) : c.default_trials;
}

HRESULT make_generation_zero(const std::string& path, const Config& c) {
    Ref<IStorage> root;
    std::u16string name = w(path);
    DWORD mode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    HRESULT hr;
    if (c.sector_size == 512) {
        hr = StgCreateDocfile(name.c_str(), mode, 0, root.put());
    } else {
        STGOPTIONS opt{};
        opt.usVersion = 1;
        opt.ulSectorSize = c.sector_size;
        hr = StgCreateStorageEx(name.c_str(), mode, STGFMT_DOCFILE, 0, &opt, nullptr, IID_IStorage,
                                reinterpret_cast<void**>(root.put()));
    }
    if (FAILED(hr)) return hr;
    std::string where;
    hr = apply_generation(root.get(), 0, GenerationShape{c.bulk_size}, &where);
    if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
    return hr;
}

// Opens, checks and reads the file: the generation it holds, or -1 and why.
int inspect(const std::string& path, const Config& c, std::string* why) {
    std::vector<std::string> problems;
    HRESULT check = check_file(path, &problems);
    if (check != S_OK) {
        *why = "checker: " + hr_name(check) + (problems.empty() ? "" : ": " + problems.front());
        return -1;
    }
    Ref<IStorage> root;
    std::u16string name = w(path);
    HRESULT hr = StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.put());
    if (FAILED(hr)) {
        *why = "StgOpenStorage: " + hr_name(hr);
        return -1;
    }
    return read_generation(root.get(), GenerationShape{c.bulk_size}, why);
}

struct RunResult {
    int held = -1;            // generation the writer found
    int last_committed = -1;  // last "committed N" line
    long events = -1;         // from a run that finished
    bool killed = false;
    std::string error;
};

RunResult run_writer(const std::string& path, const Config& c, int count, long kill_at, bool torn,
                     int delay_us = -1) {
    RunResult r;
    std::vector<std::string> args{binary_dir() + "/kvcfb-crash-writer", path, std::to_string(c.bulk_size),
                                  std::to_string(count), std::to_string(kill_at), torn ? "1" : "0"};
    if (c.direct) args.push_back("direct");
    Child writer(args);
    if (!writer.started()) {
        r.error = "cannot start kvcfb-crash-writer";
        return r;
    }
    if (delay_us >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        writer.kill_now();
    }
    std::vector<std::string> lines;
    int status = writer.finish(&lines);
    for (const auto& line : lines) {
        if (line.rfind("holds ", 0) == 0) r.held = std::atoi(line.c_str() + 6);
        if (line.rfind("committed ", 0) == 0) r.last_committed = std::atoi(line.c_str() + 10);
        if (line.rfind("events ", 0) == 0) r.events = std::atol(line.c_str() + 7);
        if (line.rfind("error", 0) == 0) r.error = line;
    }
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!r.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) && r.error.empty()) {
        r.error = "writer ended with status " + std::to_string(status);
    }
    return r;
}

void keep_failure(const std::string& path, const std::string& label) {
    std::error_code ec;
    std::filesystem::copy_file(path, "crash-failure-" + label + ".cfb",
                               std::filesystem::copy_options::overwrite_existing, ec);
}

void run_chain(const Config& c, const std::string& path, int trials, long events_per_run, int64_t run_us,
               unsigned seed, Tally* tally) {
    std::mt19937_64 rng(seed);
    const int count = 3;
    int prev = 0;  // the generation the file holds before each run
    for (int t = 0; t < trials; ++t) {
        if (events_per_run > 0 && t % 20 == 19) {
            // A run's calls change as the file grows: count them again on a copy.
            std::string copy = path + ".calibration";
            std::error_code ec;
            std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
            RunResult full = run_writer(copy, c, count, 0, false);
            if (full.events > 0) events_per_run = full.events;
            std::lock_guard<std::mutex> hold(tally->lock);
            tally->last_events = std::max(tally->last_events, events_per_run);
        }
        bool torn = rng() % 3 == 0;
        RunResult r;
        if (events_per_run > 0) {
            // Kill points over the whole run, a few beyond it (the run then finishes).
            long kill_at = 1 + long(rng() % uint64_t(events_per_run + events_per_run / 10 + 1));
            r = run_writer(path, c, count, kill_at, torn);
        } else {
            r = run_writer(path, c, count, 0, false, int(rng() % uint64_t(run_us + 1)));
        }
        std::string why;
        int found = inspect(path, c, &why);
        std::lock_guard<std::mutex> hold(tally->lock);
        ++tally->trials;
        std::string label = std::string(c.name) + "-" + std::to_string(seed) + "-" + std::to_string(t);
        if (!r.error.empty() && !r.killed) {
            tally->failures.push_back(label + ": writer failed: " + r.error);
            keep_failure(path, label);
            return;
        }
        if (found < 0) {
            tally->failures.push_back(label + ": after the kill the file is broken: " + why);
            keep_failure(path, label);
            return;
        }
        // The last generation known to be committed: the writer's last report, or
        // what the file held before this run.
        int before = r.last_committed >= 0 ? r.last_committed : prev;
        bool ok = (r.held < 0 || r.held == prev) &&
                  (found == before || (r.killed && found == before + 1 && found <= prev + count));
        if (!ok) {
            tally->failures.push_back(label + ": file holds generation " + std::to_string(found) + ", it held " +
                                      std::to_string(prev) + " and the writer found " + std::to_string(r.held) +
                                      " and reported " + std::to_string(r.last_committed) + " committed");
            keep_failure(path, label);
            return;
        }
        if (r.killed) ++tally->killed;
        else ++tally->finished;
        if (r.killed && torn) ++tally->torn;
        if (r.killed && found == before + 1) ++tally->landed_new;
        if (r.killed && found == before) ++tally->kept_old;
        tally->advanced += found - prev;
        prev = found;
    }
}

class CrashSafety : public testing::TestWithParam<Config> {};

TEST_P(CrashSafety, KilledCommitsLeaveTheOldOrTheNewGeneration) {
    const Config& c = GetParam();
    kvtest::TempDir dir;
    std::string base = dir.file("gen0.cfb");
    ASSERT_EQ(make_generation_zero(base, c), S_OK);
    std::string why;
    ASSERT_EQ(inspect(base, c, &why), 0) << why;

    // Calibration: one whole run, to learn how many calls a run makes.
    std::string calib = dir.file("calibration.cfb");
    std::filesystem::copy_file(base, calib);
    auto start = std::chrono::steady_clock::now();
    RunResult full = run_writer(calib, c, 3, 0, false);
    int64_t run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                         .count();
    ASSERT_TRUE(full.error.empty()) << full.error;
    ASSERT_EQ(inspect(calib, c, &why), 3) << why;
    if (full.events <= 0) {
        std::printf("the engine's writes are not counted (%ld events): killing after random delays\n", full.events);
    }

    const int chains = 4;
    int trials = trials_for(c);
    Tally tally;
    std::vector<std::thread> threads;
    for (int k = 0; k < chains; ++k) {
        std::string path = dir.file("chain" + std::to_string(k) + ".cfb");
        std::filesystem::copy_file(base, path);
        int share = trials / chains + (k < trials % chains ? 1 : 0);
        threads.emplace_back(run_chain, c, path, share, full.events, run_us, 1000u + unsigned(k), &tally);
    }
    for (auto& t : threads) t.join();
    std::printf("%s: %d trials, %d killed (%d in a torn write), %d finished; after a kill the file held the "
                "generation being committed %d times, the last reported one %d times; %d generations committed "
                "in all; %ld counted calls in a run of 3 commits at first, %ld at most later\n",
                c.name, tally.trials, tally.killed, tally.torn, tally.finished, tally.landed_new, tally.kept_old,
                tally.advanced, full.events, tally.last_events);
    EXPECT_TRUE(tally.failures.empty()) << testing::PrintToString(tally.failures);
    EXPECT_EQ(tally.trials, trials);
    EXPECT_GT(tally.killed, trials / 2);
}

INSTANTIATE_TEST_SUITE_P(Files, CrashSafety,
                         testing::Values(Config{"v3", 512, 0, 200}, Config{"v4", 4096, 0, 120},
                                         Config{"v3_difat", 512, 8 * 1024 * 1024 + 100, 80},
                                         Config{"v3_direct", 512, 0, 120, true},
                                         Config{"v4_direct", 4096, 0, 80, true},
                                         Config{"v3_difat_direct", 512, 8 * 1024 * 1024 + 100, 60, true}),
                         [](const testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
