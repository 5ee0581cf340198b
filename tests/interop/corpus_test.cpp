// The malformed-input corpus (corpus/, built by make_corpus.py) against its
// table of expectations: each file, opened from disk and from memory and
// read entirely, ends in one of the allowed outcomes, the checker gives the
// expected verdict and names the problem, and nothing crashes, hangs or
// allocates beyond reason. Each case runs in a child process with a time
// limit, so a hang or crash is reported as such for that file alone.
#include "fuzz/cfb_walk.h"
#include "interop/cfb_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KVCFB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVCFB_ASAN 1
#endif
#endif

#ifdef KVCFB_ASAN
// No corpus file justifies a single allocation of this size: abort on one.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "max_allocation_size_mb=256";
}
#endif

namespace {

using namespace cfbtest;

struct Row {
    std::string file, result, check, about;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.file; }

std::vector<Row> load_table() {
    std::vector<Row> rows;
    std::ifstream in(std::string(KVCFB_CORPUS_DIR) + "/expectations.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Row r;
        std::getline(fields, r.file, '\t');
        std::getline(fields, r.result, '\t');
        std::getline(fields, r.check, '\t');
        std::getline(fields, r.about, '\t');
        rows.push_back(r);
    }
    return rows;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// What the child reports back, one "key value" line each.
std::string run_case(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, &bytes)) return "error cannot read " + path + "\n";
    std::ostringstream rep;
    WalkOutcome mem = walk_bytes(bytes.data(), bytes.size());
    rep << "memory_result " << hr_name(mem.result) << "\n";
    rep << "memory_where " << mem.where << "\n";
    rep << "memory_check " << hr_name(mem.check) << "\n";
    for (auto& p : mem.problems) rep << "memory_problem " << p << "\n";
    for (auto& v : mem.violations) rep << "violation " << v << "\n";

    std::u16string name = w(path);
    Ref<IStorage> stg;
    HRESULT hr = StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, stg.put());
    std::string where = "StgOpenStorage";
    if (SUCCEEDED(hr)) {
        std::vector<Element> elements;
        hr = list_tree(stg.get(), &elements, &where);
        if (SUCCEEDED(hr)) where.clear();
    }
    stg.reset();
    rep << "file_result " << hr_name(hr) << "\n";
    rep << "file_where " << where << "\n";
    std::vector<std::string> problems;
    HRESULT check = check_file(path, &problems);
    rep << "file_check " << hr_name(check) << "\n";
    for (auto& p : problems) rep << "file_problem " << p << "\n";
    return rep.str();
}

// Runs run_case in a child; returns its report, or a line saying how it died.
std::string run_isolated(const std::string& path, int seconds) {
    int fds[2];
    if (pipe(fds) != 0) return "error pipe\n";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
#ifndef KVCFB_ASAN
        rlimit limit{size_t(2) << 30, size_t(2) << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        alarm(unsigned(seconds));  // a hang ends the child with SIGALRM
        std::string rep = run_case(path);
        ssize_t ignored = write(fds[1], rep.data(), rep.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string rep;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) rep.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        rep += sig == SIGALRM ? "died hang: no answer within " + std::to_string(seconds) + " s\n"
                              : "died signal " + std::to_string(sig) + "\n";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        rep += "died exit status " + std::to_string(WEXITSTATUS(status)) + " (sanitizer report above)\n";
    }
    return rep;
}

std::vector<std::string> values(const std::string& report, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& line : split(report, '\n')) {
        if (line.compare(0, key.size() + 1, key + " ") == 0) out.push_back(line.substr(key.size() + 1));
        else if (line == key) out.push_back("");
    }
    return out;
}

std::string value(const std::string& report, const std::string& key) {
    auto v = values(report, key);
    return v.empty() ? std::string("<missing>") : v.front();
}

class CorpusCase : public testing::TestWithParam<Row> {};

TEST_P(CorpusCase, EndsAsTheTableSays) {
    const Row& row = GetParam();
    std::string report = run_isolated(std::string(KVCFB_CORPUS_DIR) + "/" + row.file, 20);
    SCOPED_TRACE(row.file + ": " + row.about + "\n" + report);
    ASSERT_TRUE(values(report, "died").empty()) << value(report, "died");
    ASSERT_TRUE(values(report, "error").empty()) << value(report, "error");
    EXPECT_TRUE(values(report, "violation").empty());

    std::vector<std::string> allowed = split(row.result, '|');
    auto allowed_result = [&](const std::string& got) {
        return std::find(allowed.begin(), allowed.end(), got == "S_OK" ? "OK" : got) != allowed.end();
    };
    for (const char* side : {"memory", "file"}) {
        std::string got = value(report, std::string(side) + "_result");
        EXPECT_TRUE(allowed_result(got)) << side << ": " << got << " at " << value(report, std::string(side) + "_where")
                                         << ", expected " << row.result;

        std::string check = value(report, std::string(side) + "_check");
        auto problems = values(report, std::string(side) + "_problem");
        if (row.check == "clean") {
            EXPECT_EQ(check, "S_OK") << side << " checker";
        } else if (row.check.rfind("warning:", 0) == 0) {
            EXPECT_EQ(check, "S_OK") << side << " checker: a tree other writers leave is no fault";
            std::regex re(row.check.substr(8), std::regex::icase);
            bool warned = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
                return p.rfind("warning: ", 0) == 0 && std::regex_search(p, re);
            });
            EXPECT_TRUE(warned) << side << ": no warning line matches /" << row.check.substr(8) << "/";
        } else if (row.check.rfind("problem:", 0) == 0) {
            std::string pattern = row.check.substr(8);
            if (check == "S_FALSE") {
                ASSERT_FALSE(problems.empty()) << side << ": S_FALSE without a problem line";
                if (!pattern.empty()) {
                    std::regex re(pattern, std::regex::icase);
                    bool named = std::any_of(problems.begin(), problems.end(),
                                             [&](const std::string& p) { return std::regex_search(p, re); });
                    EXPECT_TRUE(named) << side << ": no problem line matches /" << pattern << "/";
                }
            } else {
                // A file the checker cannot read at all: its error must be one the table allows.
                EXPECT_TRUE(check != "S_OK" && allowed_result(check))
                    << side << " checker: " << check << ", expected S_FALSE naming /" << pattern << "/";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusCase, testing::ValuesIn(load_table()),
                         [](const testing::TestParamInfo<Row>& info) {
                             std::string n = info.param.file.substr(0, info.param.file.find('.'));
                             return n;
                         });

TEST(CorpusTable, ListsEveryCorpusFile) {
    auto rows = load_table();
    ASSERT_FALSE(rows.empty()) << "no expectations table in " << KVCFB_CORPUS_DIR;
    for (const auto& r : rows) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(read_file(std::string(KVCFB_CORPUS_DIR) + "/" + r.file, &bytes)) << r.file;
        for (const auto& code : split(r.result, '|')) {
            HRESULT hr;
            EXPECT_TRUE(code == "OK" || hr_from_name(code, &hr)) << r.file << ": unknown code " << code;
        }
    }
}

}  // namespace
