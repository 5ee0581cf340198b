// OpenFile, DeleteFileA, GetTempPathA and the temporary files of
// GetTempFileNameA with ReplaceFileA and MoveFileA.
#include <kvplatform/platform.h>

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

// A temporary file has no name in its folder until it is moved or replaces
// a file, so a process that dies first leaves nothing behind.
TEST(Files, TempFileIsUnnamedUntilItIsMovedOrReplacesAFile) {
    kvtest::TempDir dir;
    char temp[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
    std::ofstream(temp) << "first";
    ASSERT_TRUE(MoveFileA(temp, dir.file("a").c_str()));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
    EXPECT_EQ(contents(dir.file("a")), "first");

    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    std::ofstream(temp) << "second";
    SetLastError(0);
    EXPECT_FALSE(MoveFileA(temp, dir.file("a").c_str()));  // never over a file
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(contents(dir.file("a")), "first");
    ASSERT_TRUE(ReplaceFileA(dir.file("a").c_str(), temp, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(contents(dir.file("a")), "second");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});

    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    EXPECT_TRUE(DeleteFileA(temp));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a"});
}

// Where a temporary file had to be named, its process holds a lock on it;
// the next call in that folder removes those nobody holds any more.
TEST(Files, NamedTempFilesOfDeadProcessesGoAtTheNextCall) {
    kvtest::TempDir dir;
    std::ofstream(dir.file("kvsABCDEF.tmp")) << "left by a killed process";
    std::ofstream(dir.file("kvsGHIJKL.tmp")) << "in use";
    std::ofstream(dir.file("kvsother.txt")) << "not a temporary file";
    int held = open(dir.file("kvsGHIJKL.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    char temp[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(dir.path().c_str(), "kvs", 0, temp), 0u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"kvsGHIJKL.tmp", "kvsother.txt"}));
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
