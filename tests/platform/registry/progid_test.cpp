// ProgIDs and class ids through the registry.
#include "registry_fixture.h"

namespace {

using ProgID = RegistryTest;

const GUID kClass = {0xA1B2C3D4, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
const char kClassKey[] = "CLSID\\{A1B2C3D4-0001-0002-0102-030405060708}";

TEST_F(ProgID, ProgIDFromCLSIDReadsTheClassesProgIDKey) {
    LPOLESTR text = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(ProgIDFromCLSID(kClass, &text), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(set(kClassKey, nullptr, "kStorage Class"), 0);
    EXPECT_EQ(ProgIDFromCLSID(kClass, &text), REGDB_E_CLASSNOTREG);  // a class without a ProgID
    ASSERT_EQ(set((std::string(kClassKey) + "\\ProgID").c_str(), nullptr, "kStorage.kStorage.1"), 0);
    ASSERT_EQ(ProgIDFromCLSID(kClass, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"kStorage.kStorage.1");
    IMalloc* m;
    CoGetMalloc(1, &m);
    EXPECT_EQ(m->DidAlloc(text), 1);  // the caller frees it with the task allocator
    CoTaskMemFree(text);
    EXPECT_EQ(ProgIDFromCLSID(kClass, nullptr), E_INVALIDARG);
}

TEST_F(ProgID, CLSIDFromProgIDFollowsCurVer) {
    ASSERT_EQ(set("Thing.Thing.1\\CLSID", nullptr, "{A1B2C3D4-0001-0002-0102-030405060708}"), 0);
    ASSERT_EQ(set("Thing.Thing\\CurVer", nullptr, "Thing.Thing.1"), 0);
    ASSERT_EQ(set("Loop.A\\CurVer", nullptr, "Loop.B"), 0);
    ASSERT_EQ(set("Loop.B\\CurVer", nullptr, "Loop.A"), 0);
    ASSERT_EQ(set("Broken\\CLSID", nullptr, "not a guid"), 0);
    ASSERT_EQ(set("Dangling\\CurVer", nullptr, "Nowhere.1"), 0);
    struct Case {
        const char16_t* progid;
        HRESULT hr;
    } cases[] = {
        {u"Thing.Thing.1", S_OK}, {u"thing.thing", S_OK},  // through CurVer, any case
        {u"Unknown", CO_E_CLASSSTRING}, {u"", CO_E_CLASSSTRING}, {u"Loop.A", CO_E_CLASSSTRING},
        {u"Broken", CO_E_CLASSSTRING}, {u"Dangling", CO_E_CLASSSTRING},
        {u"Thing.Thing.1\\CLSID", CO_E_CLASSSTRING},  // one key name, not a path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kvtest::u8(c.progid));
        GUID g = kClass;
        EXPECT_EQ(CLSIDFromProgID(c.progid, &g), c.hr);
        EXPECT_EQ(g, c.hr == S_OK ? kClass : GUID_NULL);
    }
    GUID g;
    EXPECT_EQ(CLSIDFromProgID(nullptr, &g), E_INVALIDARG);
}

}  // namespace
