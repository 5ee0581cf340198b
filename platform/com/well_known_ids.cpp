// The published identifiers of the platform's own interfaces.
#include <kvplatform/platform.h>

namespace {
// The platform's interfaces share the base {xxxxxxxx-0000-0000-C000-000000000046}.
constexpr GUID ole_iid(DWORD data1) { return GUID{data1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }
}  // namespace

extern "C" {
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

const IID IID_IUnknown = ole_iid(0x00000000);
const IID IID_IClassFactory = ole_iid(0x00000001);
const IID IID_IMalloc = ole_iid(0x00000002);
const IID IID_ILockBytes = ole_iid(0x0000000A);
const IID IID_IStorage = ole_iid(0x0000000B);
const IID IID_IStream = ole_iid(0x0000000C);
const IID IID_IEnumSTATSTG = ole_iid(0x0000000D);
const IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

const IID IID_IDispatch = ole_iid(0x00020400);
const IID IID_ITypeInfo = ole_iid(0x00020401);
const IID IID_ITypeLib = ole_iid(0x00020402);
const IID IID_ITypeComp = ole_iid(0x00020403);
const IID IID_IEnumVARIANT = ole_iid(0x00020404);

const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ICreateErrorInfo = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
}
