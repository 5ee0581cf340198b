// Test support for the component's behaviour tests: they use only platform
// names and the component's interfaces, as a client does.
#pragma once

#include <string>

#include "foundation/com_ptr.h"
#include "kvStg.h"
#include "kvStg_constants.h"

namespace kvtest {

// Holds one interface reference.
template <class T>
using Ref = KvComPtr<T>;

// Holds one BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& utf8);
    explicit Bstr(const char16_t* text) : b_(SysAllocString(reinterpret_cast<const OLECHAR*>(text))) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b_); }
    BSTR get() const { return b_; }
    BSTR* out() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    std::string utf8() const;

private:
    BSTR b_ = nullptr;
};

// The module under test, registered in this process's registry on first use.
const char* ModulePath();
void RegisterModuleOnce();
// The factory, created through the registry by its ProgID.
Ref<IkvStorage> CreateFactory();

// One of the component's own error codes.
constexpr HRESULT OwnError(LONG number) { return static_cast<HRESULT>(0x80040000u + static_cast<ULONG>(number)); }

// The description of the thread's error information (taken and cleared),
// or "<none>".
std::string TakeErrorDescription();

}  // namespace kvtest
