// Test support for the property caches: a storage object on a new file, and
// the property sets of its storage read and written directly through the
// platform, to build what another program would have written and to see
// what a save stored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/temp_dir.h"

namespace kvtest {

// One property value, cleared on destruction.
struct Prop {
    Prop() { PropVariantInit(&v); }
    ~Prop() { PropVariantClear(&v); }
    Prop(const Prop&) = delete;
    Prop& operator=(const Prop&) = delete;
    PROPVARIANT v;
};

// Values to write: each owns nothing it points to (literals and locals of the caller).
PROPVARIANT I2(SHORT v);
PROPVARIANT I4(LONG v);
PROPVARIANT R8(double v);
PROPVARIANT Bool(SHORT v);
PROPVARIANT Text(const char* ansi);
PROPVARIANT WideText(const OLECHAR* text);
PROPVARIANT Time(ULONGLONG units);
PROPVARIANT Blob(ULONG size, BYTE* data);

class PropertyTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A second storage object on the same file (the first one is released,
    // so the file is open once).
    Ref<IkStorage> Reopen(LONG mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
    IStorage* PlatformStorage(IkStorage* storage) const;
    // The set `fmtid` of `storage`, opened for reading and writing
    // (created with `create`); null when absent.
    Ref<IPropertyStorage> OpenSet(IkStorage* storage, REFFMTID fmtid, bool create = false);
    void Write(IkStorage* storage, REFFMTID fmtid, const std::vector<std::pair<PROPID, PROPVARIANT>>& values);
    void WriteNames(IkStorage* storage, REFFMTID fmtid, const std::map<PROPID, std::u16string>& names);
    // Every property of the set with its type (PROPID -> VARTYPE).
    std::map<PROPID, VARTYPE> Types(IkStorage* storage, REFFMTID fmtid);
    std::map<PROPID, std::u16string> Names(IkStorage* storage, REFFMTID fmtid);
    void Read(IkStorage* storage, REFFMTID fmtid, PROPID id, Prop* out);

    TempDir dir;
    std::string path;
    Ref<IkvStorage> factory;
    Ref<IkStorage> root;
};

std::string Utf8(BSTR text);

}  // namespace kvtest
