#include "support/client.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvtest {

Bstr::Bstr(const std::string& utf8) {
    std::u16string wide = u16(utf8);
    b_ = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size()));
}

std::string Bstr::utf8() const {
    return b_ ? u8(std::u16string(reinterpret_cast<const char16_t*>(b_), SysStringLen(b_))) : std::string();
}

const char* ModulePath() { return KVSTG_MODULE_PATH; }

void RegisterModuleOnce() {
    static bool registered = [] {
        CoInitialize(nullptr);
        HMODULE module = LoadLibraryA(ModulePath());
        if (module == nullptr) return false;
        auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
        bool ok = registerServer != nullptr && SUCCEEDED(registerServer());
        FreeLibrary(module);
        return ok;
    }();
    ASSERT_TRUE(registered) << "cannot register " << ModulePath();
}

Ref<IkvStorage> CreateFactory() {
    RegisterModuleOnce();
    CLSID clsid;
    EXPECT_EQ(S_OK, CLSIDFromProgID(OLESTR("kvStorage.kvStorage"), &clsid));
    Ref<IkvStorage> factory;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IkvStorage, factory.out_void()));
    return factory;
}

std::string TakeErrorDescription() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return "<none>";
    BSTR text = nullptr;
    info->GetDescription(&text);
    info->Release();
    std::string out = text ? u8(std::u16string(reinterpret_cast<const char16_t*>(text))) : std::string();
    SysFreeString(text);
    return out;
}

}  // namespace kvtest
