// OpenFile, DeleteFileA, GetTempPathA and the temporary files of
// GetTempFileNameA with ReplaceFileA and MoveFileA.
#include <kvplatform/platform.h>

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// GetTempFileNameA as the platform's: "<path>/<pre><hex>.tmp" with up to three
// characters of the prefix; with a number of the caller's the name only,
// otherwise a new empty file anyone may open by that name.
TEST(Files, TempFileNamesAndFilesAreThePlatforms) {
    kvtest::TempDir dir;
    const std::string folder = dir.path();
    char temp[MAX_PATH];
    const struct {
        const char* prefix;
        UINT unique;
        UINT answer;
        const char* name;
    } given[] = {
        {"abc", 0x1234, 0x1234, "abc1234.tmp"},
        {"abcdef", 0xABCDE, 0xBCDE, "abcbcde.tmp"},
        {"", 1, 1, "1.tmp"},
        {nullptr, 7, 7, "7.tmp"},
        {"k", 0xFFFF, 0xFFFF, "kffff.tmp"},
    };
    for (const auto& c : given) {
        EXPECT_EQ(GetTempFileNameA(folder.c_str(), c.prefix, c.unique, temp), c.answer) << c.name;
        EXPECT_EQ(std::string(temp), folder + "/" + c.name);
        EXPECT_FALSE(exists(temp)) << c.name;
    }
    // The folder's own slash is not doubled.
    ASSERT_EQ(GetTempFileNameA((folder + "/").c_str(), "s", 5, temp), 5u);
    EXPECT_EQ(std::string(temp), folder + "/s5.tmp");

    // Number 0 (and a number whose low 16 bits are 0): a new file.
    std::set<std::string> made;
    for (UINT unique : {0u, 0x10000u}) {
        UINT n = GetTempFileNameA(folder.c_str(), "kvs", unique, temp);
        ASSERT_NE(n, 0u);
        char hex[16];
        std::snprintf(hex, sizeof hex, "kvs%x.tmp", n);
        EXPECT_EQ(std::string(temp), folder + "/" + hex);
        EXPECT_TRUE(exists(temp));
        made.insert(hex);
        std::ofstream(temp) << "written by name";
        EXPECT_EQ(contents(temp), "written by name");
    }
    EXPECT_EQ(names_in(folder), made);
    SetLastError(0);
    EXPECT_EQ(GetTempFileNameA(dir.file("no folder").c_str(), "kvs", 0, temp), 0u);
    EXPECT_EQ(GetLastError(), 267u);  // ERROR_DIRECTORY
    for (const std::string& n : made) EXPECT_TRUE(DeleteFileA((folder + "/" + n).c_str()));
    EXPECT_EQ(names_in(folder), std::set<std::string>{});
}

// Moves and replacements finish with a temporary file, whether the engine
// holds it or not; while the engine makes a compound file in it and holds
// it exclusively it has no name, so a killed process would leave nothing.
TEST(Files, TempFilesMoveReplaceAndHideWhileTheEngineWritesThem) {
    kvtest::TempDir dir;
    char temp[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    std::ofstream(temp) << "first";
    ASSERT_TRUE(MoveFileA(temp, dir.file("a").c_str()));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
    EXPECT_EQ(contents(dir.file("a")), "first");

    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    const std::string temp_name = temp;
    const std::string leaf = temp_name.substr(temp_name.find_last_of('/') + 1);
    const std::u16string wide(temp_name.begin(), temp_name.end());
    IStorage* stg = nullptr;
    ASSERT_EQ(StgCreateDocfile(wide.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stg), S_OK);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});  // hidden while it is written
    IStream* s = nullptr;
    ASSERT_EQ(stg->CreateStream(u"x", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s), S_OK);
    s->Release();
    STATSTG st{};
    ASSERT_EQ(stg->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(std::u16string(st.pwcsName), wide);
    CoTaskMemFree(st.pwcsName);
    ASSERT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
    stg->Release();
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a", leaf}));  // named again once let go
    EXPECT_EQ(StgIsStorageFile(wide.c_str()), S_OK);

    SetLastError(0);
    EXPECT_FALSE(MoveFileA(temp, dir.file("a").c_str()));  // never over a file
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(ReplaceFileA(dir.file("a").c_str(), temp, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
    const std::string a = dir.file("a");
    EXPECT_EQ(StgIsStorageFile(std::u16string(a.begin(), a.end()).c_str()), S_OK);

    // Moved while the engine still holds it: the new name reaches it.
    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    const std::u16string wide2(temp, temp + std::strlen(temp));
    ASSERT_EQ(StgCreateDocfile(wide2.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stg), S_OK);
    ASSERT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
    ASSERT_TRUE(MoveFileA(temp, dir.file("b").c_str()));
    stg->Release();
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a", "b"}));
    const std::string b = dir.file("b");
    EXPECT_EQ(StgIsStorageFile(std::u16string(b.begin(), b.end()).c_str()), S_OK);

    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    EXPECT_TRUE(DeleteFileA(temp));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a", "b"}));
}

// An empty temporary file that no process holds (its maker was killed before
// it used it) goes at the next call in that folder; a file with contents, a
// file some process holds, and other names stay.
TEST(Files, EmptyTempFilesOfDeadProcessesGoAtTheNextCall) {
    kvtest::TempDir dir;
    std::ofstream(dir.file("kvs1a2b.tmp")).flush();
    std::ofstream(dir.file("kvs3c.tmp")) << "kept by its owner";
    std::ofstream(dir.file("kvsbeef.tmp")).flush();
    std::ofstream(dir.file("kvsother.txt")).flush();
    int held = open(dir.file("kvsbeef.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    char temp[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    std::string mine = temp;
    mine = mine.substr(mine.find_last_of('/') + 1);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"kvs3c.tmp", "kvsbeef.tmp", "kvsother.txt", mine}));
    DeleteFileA(temp);
    close(held);
}

TEST(Files, DeleteFileReportsWhyItCouldNot) {
    kvtest::TempDir dir;
    std::string file = dir.file("a file.txt");
    std::ofstream(file) << "x";
    ASSERT_TRUE(DeleteFileA(file.c_str()));
    EXPECT_FALSE(exists(file));

    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {file, ERROR_FILE_NOT_FOUND},
        {dir.file("no folder/x"), ERROR_PATH_NOT_FOUND},
        {dir.path(), ERROR_ACCESS_DENIED},  // a folder is not a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SetLastError(0);
        EXPECT_FALSE(DeleteFileA(c.path.c_str()));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(exists(dir.path()));
}

TEST(Files, OpenFileTestsAndDeletesOnly) {
    kvtest::TempDir dir;
    std::string file = dir.file("doc.stg");
    std::ofstream(file) << "x";
    OFSTRUCT ofs;
    EXPECT_NE(OpenFile(file.c_str(), &ofs, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(ofs.cBytes, sizeof ofs);
    EXPECT_EQ(ofs.nErrCode, 0);
    EXPECT_EQ(OpenFile(file.c_str(), &ofs, OF_READ), HFILE_ERROR);  // not provided
    EXPECT_TRUE(exists(file));
    EXPECT_NE(OpenFile(file.c_str(), &ofs, OF_DELETE), HFILE_ERROR);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(OpenFile(file.c_str(), &ofs, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(ofs.nErrCode, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenFile(file.c_str(), &ofs, OF_DELETE), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(Files, TempPathFollowsTMPDIRWithATrailingSlash) {
    std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    struct Case {
        const char* tmpdir;
        std::string expected;
    } cases[] = {{"/var/tmp/kv", "/var/tmp/kv/"}, {"/var/tmp/kv/", "/var/tmp/kv/"}, {nullptr, "/tmp/"}, {"", "/tmp/"}};
    for (const Case& c : cases) {
        if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1); else unsetenv("TMPDIR");
        char buf[MAX_PATH];
        EXPECT_EQ(GetTempPathA(sizeof buf, buf), c.expected.size());
        EXPECT_EQ(std::string(buf), c.expected);
        // Too small: the size needed, terminator included.
        EXPECT_EQ(GetTempPathA(3, buf), c.expected.size() + 1);
    }
    setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
