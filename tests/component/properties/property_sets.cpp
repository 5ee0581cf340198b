#include "properties/property_sets.h"

namespace kvtest {

PROPVARIANT I2(SHORT v) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_I2;
    p.iVal = v;
    return p;
}
PROPVARIANT I4(LONG v) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_I4;
    p.lVal = v;
    return p;
}
PROPVARIANT R8(double v) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_R8;
    p.dblVal = v;
    return p;
}
PROPVARIANT Bool(SHORT v) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_BOOL;
    p.boolVal = v;
    return p;
}
PROPVARIANT Text(const char* ansi) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_LPSTR;
    p.pszVal = const_cast<char*>(ansi);
    return p;
}
PROPVARIANT WideText(const OLECHAR* text) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_LPWSTR;
    p.pwszVal = const_cast<OLECHAR*>(text);
    return p;
}
PROPVARIANT Time(ULONGLONG units) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_FILETIME;
    p.filetime.dwLowDateTime = static_cast<DWORD>(units);
    p.filetime.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return p;
}
PROPVARIANT Blob(ULONG size, BYTE* data) {
    PROPVARIANT p;
    PropVariantInit(&p);
    p.vt = VT_BLOB;
    p.blob.cbSize = size;
    p.blob.pBlobData = data;
    return p;
}

std::string Utf8(BSTR text) { return text ? u8(reinterpret_cast<const char16_t*>(text)) : std::string("<null>"); }

void PropertyTest::SetUp() {
    factory = CreateFactory();
    ASSERT_TRUE(factory);
    path = dir.file("props.cfs");
    Bstr name(path);
    ASSERT_EQ(S_OK, factory->CreateStorageFile(name.get(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                               root.out()));
}

void PropertyTest::TearDown() {
    root.reset();
    factory.reset();
}

Ref<IkStorage> PropertyTest::Reopen(LONG mode) {
    root.reset();
    Ref<IkStorage> again;
    Bstr name(path);
    EXPECT_EQ(S_OK, factory->OpenStorageFile(name.get(), mode, again.out()));
    return again;
}

IStorage* PropertyTest::PlatformStorage(IkStorage* storage) const {
    LONG_PTR address = 0;
    EXPECT_EQ(S_OK, storage->GetIStorage(&address));
    return reinterpret_cast<IStorage*>(address);
}

Ref<IPropertyStorage> PropertyTest::OpenSet(IkStorage* storage, REFFMTID fmtid, bool create) {
    Ref<IPropertySetStorage> sets;
    EXPECT_EQ(S_OK, PlatformStorage(storage)->QueryInterface(IID_IPropertySetStorage, sets.out_void()));
    Ref<IPropertyStorage> set;
    if (!sets) return set;
    HRESULT hr = sets->Open(fmtid, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, set.out());
    if (FAILED(hr) && create) {
        EXPECT_EQ(S_OK, sets->Create(fmtid, nullptr, PROPSETFLAG_ANSI,
                                     STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, set.out()));
    }
    return set;
}

void PropertyTest::Write(IkStorage* storage, REFFMTID fmtid,
                         const std::vector<std::pair<PROPID, PROPVARIANT>>& values) {
    Ref<IPropertyStorage> set = OpenSet(storage, fmtid, true);
    ASSERT_TRUE(set);
    std::vector<PROPSPEC> specs;
    std::vector<PROPVARIANT> vals;
    for (const auto& [id, value] : values) {
        PROPSPEC spec = {};
        spec.ulKind = PRSPEC_PROPID;
        spec.propid = id;
        specs.push_back(spec);
        vals.push_back(value);
    }
    ASSERT_EQ(S_OK, set->WriteMultiple(static_cast<ULONG>(specs.size()), specs.data(), vals.data(), 2));
    ASSERT_EQ(S_OK, set->Commit(STGC_DEFAULT));
}

void PropertyTest::WriteNames(IkStorage* storage, REFFMTID fmtid, const std::map<PROPID, std::u16string>& names) {
    Ref<IPropertyStorage> set = OpenSet(storage, fmtid, true);
    ASSERT_TRUE(set);
    std::vector<PROPID> ids;
    std::vector<LPOLESTR> texts;
    for (const auto& [id, name] : names) {
        ids.push_back(id);
        texts.push_back(reinterpret_cast<LPOLESTR>(const_cast<char16_t*>(name.c_str())));
    }
    ASSERT_EQ(S_OK, set->WritePropertyNames(static_cast<ULONG>(ids.size()), ids.data(), texts.data()));
    ASSERT_EQ(S_OK, set->Commit(STGC_DEFAULT));
}

std::map<PROPID, VARTYPE> PropertyTest::Types(IkStorage* storage, REFFMTID fmtid) {
    std::map<PROPID, VARTYPE> out;
    Ref<IPropertyStorage> set = OpenSet(storage, fmtid);
    if (!set) return out;
    Ref<IEnumSTATPROPSTG> list;
    EXPECT_EQ(S_OK, set->Enum(list.out()));
    STATPROPSTG stat = {};
    ULONG fetched = 0;
    while (list && list->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
        out[stat.propid] = stat.vt;
        CoTaskMemFree(stat.lpwstrName);
    }
    return out;
}

std::map<PROPID, std::u16string> PropertyTest::Names(IkStorage* storage, REFFMTID fmtid) {
    std::map<PROPID, std::u16string> out;
    Ref<IPropertyStorage> set = OpenSet(storage, fmtid);
    if (!set) return out;
    Ref<IEnumSTATPROPSTG> list;
    EXPECT_EQ(S_OK, set->Enum(list.out()));
    STATPROPSTG stat = {};
    ULONG fetched = 0;
    while (list && list->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
        if (stat.lpwstrName) out[stat.propid] = reinterpret_cast<const char16_t*>(stat.lpwstrName);
        CoTaskMemFree(stat.lpwstrName);
    }
    return out;
}

void PropertyTest::Read(IkStorage* storage, REFFMTID fmtid, PROPID id, Prop* out) {
    Ref<IPropertyStorage> set = OpenSet(storage, fmtid);
    ASSERT_TRUE(set);
    PROPSPEC spec = {};
    spec.ulKind = PRSPEC_PROPID;
    spec.propid = id;
    ASSERT_TRUE(SUCCEEDED(set->ReadMultiple(1, &spec, &out->v)));
}

}  // namespace kvtest
