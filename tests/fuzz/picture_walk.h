// The picture readers' promises on arbitrary bytes, shared by the libFuzzer
// target and its plain replay test: the image header readers, and pictures
// loaded from the bytes bare and in the standard picture form.
//
// Promises: a header that reads says where the image ends (within the bytes)
// and reads the same from exactly those bytes; a picture loads from the bytes
// exactly when their header reads, with its kind and size, leaves the seek
// pointer after the image, gives back the image's bytes unchanged and saves a
// standard form that loads again the same; anything else is refused with
// CTL_E_INVALIDPICTURE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace picturetest {

// Empty when every promise held, else what broke.
std::string walk_picture(const uint8_t* data, size_t size);

}  // namespace picturetest
