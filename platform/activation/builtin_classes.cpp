// The table of the platform's own in-process classes (see builtin_classes.h).
#include "activation/builtin_classes.h"

#include "persist/picture_object.h"

#include <kvplatform/persist.h>

namespace kv::activation {
namespace {

struct BuiltinClass {
    const CLSID* clsid;
    HRESULT (*get_class_object)(REFIID riid, void** ppv);
};

constexpr BuiltinClass kBuiltinClasses[] = {
    {&CLSID_StdPicture, kv::picture::get_class_object},
};

}  // namespace

HRESULT get_builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    *ppv = nullptr;
    for (const BuiltinClass& entry : kBuiltinClasses)
        if (*entry.clsid == clsid) return entry.get_class_object(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace kv::activation
