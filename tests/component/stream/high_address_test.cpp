// Client memory above 4 GiB on a 64-bit target: every member that takes or
// gives an address (PutRecord, GetRecord, PutBlock, GetBlock, GetIStream,
// GetIStorage, SetClass, GetClass) or a global memory handle
// (AllocateMemoryHandle, DeallocateMemoryHandle, IsStorageMemory,
// CreateStorageMemory, OpenStorageMemory) carries all of its bits.
//
// The client's memory is placed at an address above 4 GiB and, where the
// address space allows, a second page at the same address cut to its low 32
// bits, holding other bytes: an address that loses its high half then reads
// or writes the wrong page (and the test says so) instead of faulting. The
// platform's own memory (GetBlock's block, the platform objects) lies where
// the process's heap does: above 4 GiB on Linux, and on 64-bit Windows when
// the program runs with the address space below 4 GiB reserved
// (windows/checks/high_memory.exe, which sets KVSTG_HIGH_MEMORY=1; the test
// then insists on it). A global memory handle is an address there too; our
// platform's handles are small indexes into its handle table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "support/client.h"
#include "support/late_bound.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr LONG kExclusive = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr size_t kPage = 64 * 1024;  // the allocation granularity of Windows
constexpr uint64_t kLow32 = 0xFFFFFFFFu;

// One page of read-write memory at exactly `address`, or none.
class FixedPage {
public:
    explicit FixedPage(uint64_t address) {
#if defined(_WIN32)
        void* p = VirtualAlloc(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), kPage,
                               MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
        void* p = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) p = nullptr;
#endif
        if (p != nullptr && reinterpret_cast<uintptr_t>(p) != address) {
            Release(p);  // a kernel that took the address as a hint only
            p = nullptr;
        }
        bytes_ = static_cast<unsigned char*>(p);
    }
    FixedPage(const FixedPage&) = delete;
    FixedPage& operator=(const FixedPage&) = delete;
    ~FixedPage() {
        if (bytes_ != nullptr) Release(bytes_);
    }
    unsigned char* get() const { return bytes_; }

private:
    static void Release(void* p) {
#if defined(_WIN32)
        VirtualFree(p, 0, MEM_RELEASE);
#else
        munmap(p, kPage);
#endif
    }
    unsigned char* bytes_ = nullptr;
};

LONG_PTR AddressOf(const void* p) { return reinterpret_cast<LONG_PTR>(p); }
bool Above4GiB(LONG_PTR address) { return static_cast<uint64_t>(address) > kLow32; }
bool HighMemoryAsked() { return std::getenv("KVSTG_HIGH_MEMORY") != nullptr; }

class HighAddresses : public testing::Test {
protected:
    void SetUp() override {
        if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit target has no address above 4 GiB";
        // Candidates that every 64-bit user address space of the targets
        // holds (Linux with and without the address sanitizer's shadow,
        // Windows from 8 TiB of user space on), each with its low twin.
        for (uint64_t address : {0x5A5A20000000ull, 0x00071A20000000ull, 0x00001220000000ull}) {
            high_ = std::make_unique<FixedPage>(address);
            if (high_->get() == nullptr) continue;
            twin_ = std::make_unique<FixedPage>(address & kLow32);
            break;
        }
        ASSERT_NE(nullptr, high_->get()) << "no page could be placed above 4 GiB";
        std::memset(high_->get(), 'H', kPage);
        if (twin_->get() != nullptr) std::memset(twin_->get(), 't', kPage);

        factory = CreateFactory();
        ASSERT_TRUE(factory);
        Bstr name(dir.file("high.cfs"));
        ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), kExclusive | STGM_CREATE, root.out()));
        ASSERT_EQ(S_OK, root->CreateStream(Bstr("data").get(), kExclusive, stream.out()));
    }

    // The twin page, untouched: no write went to the address cut short.
    void ExpectTwinUntouched() {
        if (twin_->get() == nullptr) return;  // a cut address would have faulted
        for (size_t i = 0; i < kPage; ++i) {
            if (twin_->get()[i] != 't') {
                ADD_FAILURE() << "the page at the low 32 bits of the address was written at " << i;
                return;
            }
        }
    }

    unsigned char* high() { return high_->get(); }

    TempDir dir;
    std::unique_ptr<FixedPage> high_, twin_;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
    Ref<IkStream> stream;
};

TEST_F(HighAddresses, RecordsAndBlocksMoveThroughEveryBitOfTheAddress) {
    std::memcpy(high(), "block from above four gibibytes", 32);
    std::memcpy(high() + 100, "RECORD01", 8);
    ASSERT_EQ(S_OK, stream->PutBlock(0, 32, AddressOf(high())));
    ASSERT_EQ(S_OK, stream->PutRecord(5, 8, AddressOf(high() + 100)));  // bytes 40..47

    ASSERT_EQ(S_OK, stream->GetRecord(5, 8, AddressOf(high() + 200)));
    EXPECT_EQ("RECORD01", std::string(reinterpret_cast<char*>(high() + 200), 8));
    ASSERT_EQ(S_OK, stream->GetRecord(0, 32, AddressOf(high() + 300)));
    EXPECT_EQ("block from above four gibibytes", std::string(reinterpret_cast<char*>(high() + 300)));

    LONG_PTR block = 0;
    ASSERT_EQ(S_OK, stream->GetBlock(0, 48, &block));
    ASSERT_NE(0, block);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(high()), 32), std::string(reinterpret_cast<char*>(block), 32));
    EXPECT_EQ("RECORD01", std::string(reinterpret_cast<char*>(block) + 40, 8));
    if (HighMemoryAsked()) {
        EXPECT_TRUE(Above4GiB(block)) << std::hex << block;
    }
    ExpectTwinUntouched();
}

TEST_F(HighAddresses, ClassIdsAreReadAndWrittenAtTheAddressGiven) {
    const CLSID id = {0x6B76A1E2, 0x42C3, 0x4D0A, {0x91, 0x22, 0x7E, 0x30, 0x55, 0xC1, 0x0F, 0x8B}};
    std::memcpy(high() + 16, &id, sizeof id);
    ASSERT_EQ(S_OK, root->SetClass(AddressOf(high() + 16)));
    ASSERT_EQ(S_OK, root->GetClass(AddressOf(high() + 64)));
    EXPECT_EQ(0, std::memcmp(&id, high() + 64, sizeof id));
    ExpectTwinUntouched();
}

TEST_F(HighAddresses, ThePlatformObjectsAreHandedOutWhole) {
    ASSERT_EQ(S_OK, stream->PutBlock(0, 5, AddressOf("12345")));
    LONG_PTR streamAddress = 0, storageAddress = 0;
    ASSERT_EQ(S_OK, stream->GetIStream(&streamAddress));
    ASSERT_EQ(S_OK, root->GetIStorage(&storageAddress));
    if (HighMemoryAsked()) {
        EXPECT_TRUE(Above4GiB(streamAddress)) << std::hex << streamAddress;
        EXPECT_TRUE(Above4GiB(storageAddress)) << std::hex << storageAddress;
    }
    // Used as the client would: the same objects as their counted forms.
    STATSTG stat = {};
    ASSERT_EQ(S_OK, reinterpret_cast<IStream*>(streamAddress)->Stat(&stat, STATFLAG_NONAME));
    EXPECT_EQ(5u, stat.cbSize.QuadPart);
    Ref<IUnknown> counted;
    ASSERT_EQ(S_OK, stream->GetMIStream(counted.out()));
    Ref<IUnknown> identity;
    ASSERT_EQ(S_OK, reinterpret_cast<IStream*>(streamAddress)->QueryInterface(IID_IUnknown,
                                                                               reinterpret_cast<void**>(identity.out())));
    EXPECT_EQ(counted.get(), identity.get());
    ASSERT_EQ(S_OK, reinterpret_cast<IStorage*>(storageAddress)->Stat(&stat, STATFLAG_NONAME));
    EXPECT_EQ(static_cast<DWORD>(STGTY_STORAGE), stat.type);
}

// As a script passes them: the type library describes the address members as
// 64-bit integers (VT_I8) on a 64-bit target, and dispatch carries them whole.
TEST_F(HighAddresses, LateBoundCallsCarryTheWholeAddress) {
    std::memcpy(high() + 512, "late-bound bytes", 16);
    IDispatch* object = stream.get();
    LateResult put = CallLate(object, "PutBlock", DISPATCH_METHOD, {I4(0), I4(16), Address(high() + 512)});
    ASSERT_EQ(S_OK, put.hr) << put.Description();
    LateResult record = CallLate(object, "GetRecord", DISPATCH_METHOD, {I4(1), I4(8), Address(high() + 600)});
    ASSERT_EQ(S_OK, record.hr) << record.Description();
    EXPECT_EQ("nd bytes", std::string(reinterpret_cast<char*>(high() + 600), 8));

    LateResult block = CallLate(object, "GetBlock", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {I4(0), I4(16)});
    ASSERT_EQ(S_OK, block.hr) << block.Description();
    ASSERT_EQ(VT_I8, block.result.vt);
    const LONG_PTR address = static_cast<LONG_PTR>(block.result.llVal);
    EXPECT_EQ("late-bound bytes", std::string(reinterpret_cast<char*>(address), 16));
    if (HighMemoryAsked()) {
        EXPECT_TRUE(Above4GiB(address)) << std::hex << address;
    }
    ExpectTwinUntouched();
}

// Memory storages over blocks whose handles lie above 4 GiB on 64-bit
// Windows, early and late bound: a block is written through a storage made on
// it, found to hold a compound file, opened again and read, then freed.
TEST_F(HighAddresses, MemoryStoragesTakeTheWholeHandle) {
    const LONG kCreate = kExclusive | STGM_CREATE;
    auto expectHighOnWindows = [](LONG_PTR handle) {
#if defined(_WIN32)
        if (HighMemoryAsked()) {
            EXPECT_TRUE(Above4GiB(handle)) << std::hex << handle;
        }
#else
        (void)handle;  // here a handle indexes the platform's handle table
#endif
    };

    std::memcpy(high() + 1024, "early", 5);
    LONG_PTR early = 0;
    ASSERT_EQ(S_OK, factory->AllocateMemoryHandle(&early));
    expectHighOnWindows(early);
    {
        Ref<IkStorage> memory;
        ASSERT_EQ(S_OK, factory->CreateStorageMemory(Bstr("early").get(), kCreate, early, memory.out()));
        Ref<IkStream> written;
        ASSERT_EQ(S_OK, memory->CreateStream(Bstr("s").get(), kExclusive, written.out()));
        ASSERT_EQ(S_OK, written->PutBlock(0, 5, AddressOf(high() + 1024)));
        written.reset();
        ASSERT_EQ(S_OK, memory->Commit(STGC_DEFAULT));
    }
    LONG answer = 0;
    EXPECT_EQ(S_OK, factory->IsStorageMemory(early, &answer));
    EXPECT_EQ(1, answer);
    {
        Ref<IkStorage> memory;
        ASSERT_EQ(S_OK, factory->OpenStorageMemory(Bstr("again").get(), kExclusive, early, memory.out()));
        Ref<IkStream> read;
        ASSERT_EQ(S_OK, memory->OpenStream(Bstr("s").get(), kExclusive, read.out()));
        ASSERT_EQ(S_OK, read->GetRecord(0, 5, AddressOf(high() + 1100)));
        EXPECT_EQ("early", std::string(reinterpret_cast<char*>(high() + 1100), 5));
    }
    EXPECT_EQ(S_OK, factory->DeallocateMemoryHandle(early));

    // As a script: the handle comes and goes as a 64-bit integer.
    IDispatch* kv = factory.get();
    LateResult allocated = CallLate(kv, "AllocateMemoryHandle", DISPATCH_METHOD);
    ASSERT_EQ(S_OK, allocated.hr) << allocated.Description();
    ASSERT_EQ(VT_I8, allocated.result.vt);
    const LONG_PTR late = static_cast<LONG_PTR>(allocated.result.llVal);
    expectHighOnWindows(late);
    {
        LateResult memory =
            CallLate(kv, "CreateStorageMemory", DISPATCH_METHOD, {Text("late"), I4(kCreate), Handle(late)});
        ASSERT_EQ(S_OK, memory.hr) << memory.Description();
        ASSERT_EQ(VT_DISPATCH, memory.result.vt);
        LateResult written =
            CallLate(memory.result.pdispVal, "CreateStream", DISPATCH_METHOD, {Text("s"), I4(kExclusive)});
        ASSERT_EQ(S_OK, written.hr) << written.Description();
        ASSERT_EQ(VT_DISPATCH, written.result.vt);
        LateResult put =
            CallLate(written.result.pdispVal, "PutBlock", DISPATCH_METHOD, {I4(0), I4(4), Address("late")});
        ASSERT_EQ(S_OK, put.hr) << put.Description();
        ASSERT_EQ(S_OK, CallLate(memory.result.pdispVal, "Commit", DISPATCH_METHOD, {I4(STGC_DEFAULT)}).hr);
    }
    LateResult holds = CallLate(kv, "IsStorageMemory", DISPATCH_METHOD, {Handle(late)});
    ASSERT_EQ(S_OK, holds.hr) << holds.Description();
    ASSERT_EQ(VT_I4, holds.result.vt);
    EXPECT_EQ(1, holds.result.lVal);
    {
        // A storage object made by its class, opened on the block by its own member.
        Ref<IkStorage> memory;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_kStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IkStorage,
                                         memory.out_void()));
        LateResult opened = CallLate(memory.get(), "OpenStorageMemory", DISPATCH_METHOD,
                                     {Text("late"), I4(kExclusive), Handle(late)});
        ASSERT_EQ(S_OK, opened.hr) << opened.Description();
        Ref<IkStream> read;
        ASSERT_EQ(S_OK, memory->OpenStream(Bstr("s").get(), kExclusive, read.out()));
        ASSERT_EQ(S_OK, read->GetRecord(0, 4, AddressOf(high() + 1200)));
        EXPECT_EQ("late", std::string(reinterpret_cast<char*>(high() + 1200), 4));
    }
    LateResult freed = CallLate(kv, "DeallocateMemoryHandle", DISPATCH_METHOD, {Handle(late)});
    EXPECT_EQ(S_OK, freed.hr) << freed.Description();
    ExpectTwinUntouched();
}

}  // namespace
}  // namespace kvtest
