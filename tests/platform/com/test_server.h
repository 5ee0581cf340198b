// The test server module's class and interface, shared with the tests.
#pragma once

#include <kvplatform/platform.h>

// {6B7A0001-5A3C-4C1E-9D2F-00000000C0DE}
constexpr CLSID CLSID_KvTestObject = {0x6B7A0001, 0x5A3C, 0x4C1E, {0x9D, 0x2F, 0, 0, 0, 0, 0xC0, 0xDE}};
constexpr char kTestObjectKey[] = "CLSID\\{6B7A0001-5A3C-4C1E-9D2F-00000000C0DE}";
constexpr char16_t kTestProgID[] = u"KvTest.Object.1";
// {6B7A0002-5A3C-4C1E-9D2F-00000000C0DE}
constexpr IID IID_IKvTestValue = {0x6B7A0002, 0x5A3C, 0x4C1E, {0x9D, 0x2F, 0, 0, 0, 0, 0xC0, 0xDE}};

// The one interface of the test object: GetValue answers 42.
struct IKvTestValue : IUnknown {
    STDMETHOD(GetValue)(LONG* value) PURE;
};
