// What the build derives from the interface definition: the interface
// declarations in slot order and the constants module.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "kvStg.h"
#include "kvStg_constants.h"

namespace {

// The table slot of a virtual member (Itanium C++ ABI: a pointer to a virtual
// member holds 1 + the byte offset of its slot).
template <typename Member>
size_t SlotOf(Member member) {
    struct {
        uintptr_t ptr;
        ptrdiff_t adjust;
    } raw;
    static_assert(sizeof(raw) == sizeof(member));
    std::memcpy(&raw, &member, sizeof raw);
    EXPECT_EQ(1u, raw.ptr % sizeof(void*)) << "not a virtual member";
    return (raw.ptr - 1) / sizeof(void*);
}

TEST(InterfaceDefinition, StreamMembersFollowTheDispatchSlots) {
    EXPECT_EQ(6u, SlotOf(&IkStream::Invoke));
    EXPECT_EQ(7u, SlotOf(&IkStream::get_Name));
    EXPECT_EQ(8u, SlotOf(&IkStream::put_Name));
    EXPECT_EQ(9u, SlotOf(&IkStream::get_EOF));
    EXPECT_EQ(10u, SlotOf(&IkStream::get_IsValid));
    EXPECT_EQ(11u, SlotOf(&IkStream::SetSize));
    EXPECT_EQ(23u, SlotOf(&IkStream::GetBlock));
    EXPECT_EQ(30u, SlotOf(&IkStream::GetObject));
    EXPECT_EQ(31u, SlotOf(&IkStream::PutObject));
}

TEST(InterfaceDefinition, StorageAndFactoryMembersFollowTheDispatchSlots) {
    EXPECT_EQ(7u, SlotOf(&IkStorage::OpenStorage));
    EXPECT_EQ(28u, SlotOf(&IkStorage::IsValid));
    EXPECT_EQ(94u, SlotOf(&IkStorage::dsiOpenDocSummaryInfo));
    EXPECT_EQ(96u, SlotOf(&IkStorage::get_Name));
    EXPECT_EQ(97u, SlotOf(&IkStorage::put_Name));
    EXPECT_EQ(101u, SlotOf(&IkStorage::InitializeStorage));
    EXPECT_EQ(110u, SlotOf(&IkStorage::dsiSaveUserSummaryInfo));
    EXPECT_EQ(7u, SlotOf(&IkvStorage::OpenStorageFile));
    EXPECT_EQ(16u, SlotOf(&IkvStorage::ConvertToLocalTime));
}

TEST(InterfaceDefinition, AddressesArePointerSized) {
    // Members that carry client addresses must hold a whole pointer here.
    using GetBlock = HRESULT (STDMETHODCALLTYPE IkStream::*)(LONG, LONG, LONG_PTR*);
    using GetIStorage = HRESULT (STDMETHODCALLTYPE IkStorage::*)(LONG_PTR*);
    GetBlock getBlock = &IkStream::GetBlock;
    GetIStorage getIStorage = &IkStorage::GetIStorage;
    EXPECT_NE(nullptr, getBlock);
    EXPECT_NE(nullptr, getIStorage);
    static_assert(sizeof(LONG_PTR) == sizeof(void*));
}

TEST(InterfaceDefinition, ConstantsModuleHoldsEveryConstantWithItsValue) {
    const std::map<std::string, long long> expected = {
        {"STG_TYPE_STORAGE", 1}, {"STG_TYPE_STREAM", 2}, {"STG_TYPE_NONE", 0}, {"STG_ENUM_START", 0},
        {"STG_ENUM_NEXT", 1}, {"STG_DEFAULT", 0}, {"STG_OVERWRITE", 1}, {"STG_ONLYIFCURRENT", 2},
        {"STG_DANGEROUSLYCOMMITMERELYTODISKCACHE", 4}, {"STG_MOVE_MOVE", 0}, {"STG_MOVE_COPY", 1},
        {"STG_STREAM_SEEK_DONTMOVE", -1}, {"STG_SEEK_DONTMOVE", -1}, {"STG_STREAM_SEEK_SET", 0},
        {"STG_STREAM_SEEK_CUR", 1}, {"STG_STREAM_SEEK_END", 2}, {"STG_READ", 0}, {"STG_WRITE", 1},
        {"STG_READWRITE", 2}, {"STG_SHARE_DENY_READ", 48}, {"STG_SHARE_DENY_WRITE", 32},
        {"STG_SHARE_EXCLUSIVE", 16}, {"STG_SHARE_DENY_NONE", 64}, {"STG_DIRECT", 0}, {"STG_TRANSACTED", 65536},
        {"STG_CREATE", 4096}, {"STG_FAILIFTHERE", 0}, {"STG_DELETEONRELEASE", 67108864}, {"STG_CONVERT", 131072},
        {"STG_PRIORITY", 262144}, {"STG_E_INVALIDFUNCTION", -2147287039}, {"STG_E_FILENOTFOUND", -2147287038},
        {"STG_E_PATHNOTFOUND", -2147287037}, {"STG_E_TOOMANYOPENFILES", -2147287036},
        {"STG_E_ACCESSDENIED", -2147287035}, {"STG_E_INVALIDHANDLE", -2147287034},
        {"STG_E_INSUFFICIENTMEMORY", -2147287032}, {"STG_E_INVALIDPOINTER", -2147287031},
        {"STG_E_NOMOREFILES", -2147287022}, {"STG_E_DISKISWRITEPROTECTED", -2147287021},
        {"STG_E_SEEKERROR", -2147287015}, {"STG_E_WRITEFAULT", -2147287011}, {"STG_E_READFAULT", -2147287010},
        {"STG_E_SHAREVIOLATION", -2147287008}, {"STG_E_LOCKVIOLATION", -2147287007},
        {"STG_E_FILEALREADYEXISTS", -2147286960}, {"STG_E_INVALIDPARAMETER", -2147286953},
        {"STG_E_MEDIUMFULL", -2147286928}, {"STG_E_PROPSETMISMATCHED", -2147286800},
        {"STG_E_ABNORMALAPIEXIT", -2147286790}, {"STG_E_INVALIDHEADER", -2147286789},
        {"STG_E_INVALIDNAME", -2147286788}, {"STG_E_UNKNOWN", -2147286787},
        {"STG_E_UNIMPLEMENTEDFUNCTION", -2147286786}, {"STG_E_INVALIDFLAG", -2147286785},
        {"STG_E_INUSE", -2147286784}, {"STG_E_NOTCURRENT", -2147286783}, {"STG_E_REVERTED", -2147286782},
        {"STG_E_CANTSAVE", -2147286781}, {"STG_E_OLDFORMAT", -2147286780}, {"STG_E_OLDDLL", -2147286779},
        {"STG_E_SHAREREQUIRED", -2147286778}, {"STG_E_NOTFILEBASEDSTORAGE", -2147286777},
        {"STG_E_EXTANTMARSHALLINGS", -2147286776}, {"STG_E_DOCFILECORRUPT", -2147286775},
        {"STG_E_BADBASEADDRESS", -2147286768}, {"STG_E_INCOMPLETE", -2147286527},
        {"STG_E_TERMINATED", -2147286526}, {"STG_E_STRINGLEN", 14}, {"STG_E_INVALIDINDEX", 31001},
        {"STG_E_OBJECTNOTVALID", 31002}, {"STG_E_INVALIDTYPE", 32111}, {"STG_E_OUTOFMEMORY", 30008},
    };
    ASSERT_EQ(73u, expected.size());
    ASSERT_EQ(73u, std::size(kvstg_constants));
    for (const KvConstant& c : kvstg_constants) {
        auto it = expected.find(c.name);
        ASSERT_NE(it, expected.end()) << c.name;
        EXPECT_EQ(it->second, c.value) << c.name;
        EXPECT_NE(nullptr, c.helpstring) << c.name;
    }
    EXPECT_STREQ("Commit Only If Curent", kvstg_constants[7].helpstring);
}

TEST(InterfaceDefinition, ConstantsEqualThePlatformValues) {
    EXPECT_EQ(65554, KVSTG_STG_READWRITE + KVSTG_STG_SHARE_EXCLUSIVE + KVSTG_STG_TRANSACTED);
    EXPECT_EQ(STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED,
              KVSTG_STG_READWRITE + KVSTG_STG_SHARE_EXCLUSIVE + KVSTG_STG_TRANSACTED);
    EXPECT_EQ(STGM_SHARE_DENY_NONE, KVSTG_STG_SHARE_DENY_NONE);
    EXPECT_EQ(STGM_DELETEONRELEASE, KVSTG_STG_DELETEONRELEASE);
    EXPECT_EQ(STGM_PRIORITY, KVSTG_STG_PRIORITY);
    EXPECT_EQ(STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE, KVSTG_STG_DANGEROUSLYCOMMITMERELYTODISKCACHE);
    EXPECT_EQ(STG_E_DOCFILECORRUPT, KVSTG_STG_E_DOCFILECORRUPT);
    EXPECT_EQ(STG_E_TERMINATED, KVSTG_STG_E_TERMINATED);
    EXPECT_EQ(STGTY_STREAM, KVSTG_STG_TYPE_STREAM);
    EXPECT_EQ(KVSTG_STG_SEEK_DONTMOVE, KVSTG_STG_STREAM_SEEK_DONTMOVE);
}

}  // namespace
