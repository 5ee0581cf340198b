// The property-set objects and what the engine's storage needs of them.
//
// A PropertyStorage works on one section of one property-set stream, which
// it holds open for its lifetime (with the storage of a non-simple set). It keeps the whole stream parsed in memory
// and changes only its own section, so the other section of a two-section
// stream is written back byte for byte. Direct mode writes the stream at each
// change; transacted mode (STGM_TRANSACTED) writes it at Commit, and Revert
// goes back to what it holds. A write that fails half way puts the stream's
// old bytes back: a request that fails leaves the stream as it was. All
// methods take the object's lock.
#pragma once

#include "propset/set_format.h"
#include "propset/set_text.h"

#include <kvplatform/codepage.h>

#include <kvplatform/propset.h>

namespace kvprop {

// Where a set lives: its stream, and the storage that holds the stream under
// `name`. A simple set's stream is an element of `parent`; a non-simple set
// is a storage of that name (`own`, held open as long as the set) whose
// "CONTENTS" stream holds the set.
struct SetPlace {
    IStream* stream = nullptr;
    IStorage* parent = nullptr;
    IStorage* own = nullptr;
    std::u16string name;
};

// A property storage over the place's stream, already parsed into `image`
// from `stored` (the stream's bytes), for the section `section` of it. It
// takes references of its own.
HRESULT make_property_storage(const SetPlace& place, SetImage image, size_t section, DWORD mode, Bytes stored,
                              IPropertyStorage** out);

// The property-set storage of `storage`. With `tear_off`, it is a face of the
// storage: QueryInterface for anything but IID_IPropertySetStorage, the
// identity (IID_IUnknown) included, is the storage's own.
HRESULT make_property_set_storage(IStorage* storage, bool tear_off, void** out);

// Reads a whole property-set stream (at most kMaxSetBytes) and writes one.
// Writing puts `bytes` at the stream's start and leaves it `size` bytes long
// (by default as long as `bytes`; longer when a start is put back over a set).
HRESULT read_set_stream(IStream* stream, Bytes* out);
HRESULT write_set_stream(IStream* stream, const Bytes& bytes);
HRESULT write_set_stream(IStream* stream, const Bytes& bytes, ULONGLONG size);

// Whether a reference argument (REFCLSID, REFFMTID) arrived as a null
// pointer, as a C caller may pass it: the compiler may not assume a
// reference's address is never null.
inline bool null_reference(const void* p) {
    asm volatile("" : "+r"(p));
    return p == nullptr;
}

// The system id written into new sets: the platform's code for its family
// (2) in the high word and a version in the low word.
constexpr DWORD kOsVersion = 0x00020006;

}  // namespace kvprop
