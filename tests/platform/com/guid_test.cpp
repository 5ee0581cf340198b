// GUID string forms, new GUIDs and task-allocator ownership of the strings.
#include <kvplatform/platform.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

const GUID kSample = {0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
const char16_t kSampleText[] = u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}";

TEST(Guid, StringFromGUID2WritesUpperCaseBracedFormOrNothing) {
    OLECHAR buf[39];
    EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), kSampleText);
    OLECHAR small[38] = {u'x'};
    EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);
    EXPECT_EQ(small[0], u'x');
}

TEST(Guid, ParsesEitherCaseAndRefusesEverythingElse) {
    GUID g;
    ASSERT_EQ(CLSIDFromString(u"{1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809}", &g), S_OK);
    EXPECT_EQ(g, kSample);
    ASSERT_EQ(IIDFromString(kSampleText, &g), S_OK);
    EXPECT_EQ(g, kSample);

    const char16_t* bad[] = {
        u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F80}",    // short
        u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F8099}",  // long
        u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809",     // no closing brace
        u"{1A2B3C4D-5E6F-7081-92A3B-4C5D6E7F809}",   // dash moved
        u"{1A2B3C4D-5E6F-7081-92G3-B4C5D6E7F809}",   // not a digit
        u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}x",  // trailing text
        u"{}",
    };
    for (size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        const char16_t* text = bad[i];
        g = kSample;
        EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
        EXPECT_EQ(g, GUID_NULL);
        EXPECT_EQ(IIDFromString(text, &g), E_INVALIDARG);
    }
    // Unbraced text is a ProgID to CLSIDFromString; none is registered here.
    EXPECT_EQ(CLSIDFromString(u"1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809", &g), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(u"", &g), CO_E_CLASSSTRING);
    // A null string is the null id, as on the platform.
    g = kSample;
    EXPECT_EQ(CLSIDFromString(nullptr, &g), S_OK);
    EXPECT_EQ(g, GUID_NULL);
    EXPECT_EQ(CLSIDFromString(kSampleText, nullptr), E_INVALIDARG);
}

TEST(Guid, CLSIDFromStringAcceptsARegisteredProgID) {
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, u"Guid.Test\\CLSID", REG_SZ, kSampleText, 0), ERROR_SUCCESS);
    GUID g;
    ASSERT_EQ(CLSIDFromString(u"Guid.Test", &g), S_OK);
    EXPECT_EQ(g, kSample);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "Guid.Test");
}

TEST(Guid, StringFromCLSIDReturnsTaskAllocatorMemory) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
    EXPECT_EQ(std::u16string(text), kSampleText);
    IMalloc* malloc = nullptr;
    ASSERT_EQ(CoGetMalloc(1, &malloc), S_OK);
    EXPECT_EQ(malloc->DidAlloc(text), 1);
    EXPECT_EQ(malloc->GetSize(text), 39 * sizeof(OLECHAR));
    CoTaskMemFree(text);
    ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-C000-000000000046}");
    CoTaskMemFree(text);
}

TEST(Guid, CoCreateGuidMakesDistinctRandomIdentifiers) {
    GUID a, b;
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.Data3 >> 12, 4);           // random version
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);   // standard variant
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
