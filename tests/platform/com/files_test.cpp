// OpenFile, DeleteFileA and GetTempPathA.
#include <kvplatform/platform.h>

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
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
