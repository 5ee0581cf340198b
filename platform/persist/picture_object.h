// The picture object (CLSID_StdPicture): IPicture and IPersistStream over the
// bytes of one image file.
//
// Invariant: `bytes` is exactly the image file the picture was loaded from
// (or empty for a picture of type PICTYPE_NONE), and type, size and
// attributes are those its header gives. Save writes the standard picture
// form: "lt\0\0", the byte count (32 bits, little-endian), the bytes.
// A failed Load leaves the picture as it was.
#pragma once

#include <kvplatform/persist.h>

namespace kv::picture {

// A new, empty picture (PICTYPE_NONE), one reference, as IUnknown.
HRESULT create_picture(IUnknown** out);

// The class object of CLSID_StdPicture, for in-process activation.
HRESULT get_class_object(REFIID riid, void** ppv);

}  // namespace kv::picture
