// ReportError as a client observes it: the result code and the thread's
// error information.
#include <gtest/gtest.h>

#include <string>

#include "foundation/constants.h"
#include "foundation/report_error.h"
#include "kvStg.h"
#include "support/temp_dir.h"

namespace {

struct ErrorInfoText {
    HRESULT getResult = E_FAIL;
    GUID guid = GUID_NULL;
    std::string source, description;
    bool sourceSet = false;
};

ErrorInfoText TakeThreadError() {
    ErrorInfoText out;
    IErrorInfo* info = nullptr;
    out.getResult = GetErrorInfo(0, &info);
    if (out.getResult != S_OK || info == nullptr) return out;
    info->GetGUID(&out.guid);
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetSource(&text)) && text != nullptr) {
        out.sourceSet = true;
        out.source = kvtest::u8(text);
    }
    SysFreeString(text);
    text = nullptr;
    info->GetDescription(&text);
    out.description = kvtest::u8(text);
    SysFreeString(text);
    info->Release();
    return out;
}

void RegisterProgId(const char* clsidKey, const char* progId) {
    HKEY key = nullptr;
    std::string path = std::string("CLSID\\") + clsidKey + "\\ProgID";
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId),
                                            static_cast<DWORD>(std::string(progId).size() + 1)));
    RegCloseKey(key);
}

std::string RegistryForm(REFGUID guid) {
    OLECHAR text[40];
    StringFromGUID2(guid, text, 40);
    return kvtest::u8(text);
}

TEST(ReportError, ResultCodesAreTheInterfaceFacilityPlusTheNumber) {
    struct Case { LONG number; uint32_t code; };
    for (Case c : {Case{30008, 0x80047538u}, Case{31001, 0x80047919u}, Case{31002, 0x8004791Au},
                   Case{32111, 0x80047D6Fu}}) {
        EXPECT_EQ(static_cast<HRESULT>(c.code), ReportError(CLSID_kStream, c.number, IID_IkStream)) << c.number;
        SetErrorInfo(0, nullptr);
    }
}

TEST(ReportError, InstallsDescriptionAndInterfaceWithoutSourceWhenTheClassIsUnregistered) {
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(OwnErrorResult(kErrorObjectNotValid), ReportError(CLSID_kvStorage, kErrorObjectNotValid, IID_IkvStorage));
    ErrorInfoText info = TakeThreadError();
    ASSERT_EQ(S_OK, info.getResult);
    EXPECT_EQ(IID_IkvStorage, info.guid);
    EXPECT_EQ("This object is not valid.  An instance can only be created from other objects in the kvStg component.",
              info.description);
    EXPECT_TRUE(!info.sourceSet || info.source.empty());
    // Collected once: the slot is empty again.
    EXPECT_EQ(S_FALSE, TakeThreadError().getResult);
}

TEST(ReportError, TakesTheSourceFromTheRegisteredProgId) {
    RegisterProgId(RegistryForm(CLSID_kStorage).c_str(), "kStorage.kStorage.1");
    ReportError(CLSID_kStorage, kErrorInvalidIndex, IID_IkStorage);
    ErrorInfoText info = TakeThreadError();
    ASSERT_EQ(S_OK, info.getResult);
    EXPECT_EQ("kStorage.kStorage.1", info.source);
    EXPECT_EQ(IID_IkStorage, info.guid);
    EXPECT_EQ(std::string("The index value does not correspond to an existing item.  Check that you are not using a "
                          "value greater than the number of elements."),
              info.description);
}

TEST(ReportError, NumberWithoutMessageGetsUnknownError) {
    EXPECT_EQ(OwnErrorResult(KVSTG_STG_E_STRINGLEN), ReportError(CLSID_kStream, KVSTG_STG_E_STRINGLEN, IID_IkStream));
    EXPECT_EQ("Unknown Error", TakeThreadError().description);
}

}  // namespace
