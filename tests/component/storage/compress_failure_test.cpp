// Compacting fails halfway when the file system refuses to grow the new
// file: the original stays as it was and no new file is left behind. (The
// refusal comes from the process's file-size limit, a facility of this
// platform's system, so this test builds here only.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

TEST(CompressFailure, AFileThatCannotBeWrittenLeavesTheOriginalAndNoTemporaryFile) {
    Ref<IkvStorage> factory = CreateFactory();
    ASSERT_TRUE(factory);
    TempDir dir;
    std::string path = dir.file("big.cfs");
    Bstr name(path);
    const std::string payload(300000, 'x');
    {
        Ref<IkStorage> root;
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        for (int i = 0; i < 4; ++i) {
            Ref<IkStream> stream;
            Bstr sn("part" + std::to_string(i));
            ASSERT_EQ(S_OK, root->CreateStream(sn.get(), kExclusive, stream.out()));
            ASSERT_EQ(S_OK, stream->PutBlock(0, static_cast<LONG>(payload.size()),
                                             reinterpret_cast<LONG_PTR>(payload.data())));
        }
    }
    auto before = std::filesystem::file_size(path);

    // From here no file of this process may grow beyond 200 KiB.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 200 * 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    HRESULT hr = factory->CompressStorageFile(name.get());
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(before, std::filesystem::file_size(path));
    EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    Ref<IkStorage> root;
    ASSERT_EQ(S_OK, factory->OpenStorageFile(name.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, root.out()));
    Ref<IkStream> stream;
    Bstr last("part3");
    ASSERT_EQ(S_OK, root->OpenStream(last.get(), STGM_READ | STGM_SHARE_EXCLUSIVE, stream.out()));
    LONG size = 0;
    stream->GetSize(&size);
    EXPECT_EQ(static_cast<LONG>(payload.size()), size);
}

}  // namespace
}  // namespace kvtest
