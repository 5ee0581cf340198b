// The component's one door to the platform. On the original platform it
// includes that platform's own headers; on Linux it includes ours, which
// declare the same names with the same shapes. Nothing else in component/
// includes a system or platform header directly.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>
// The GDI header maps GetObject to GetObjectA/W; the stream interface has a
// member of that name.
#undef GetObject
// A file that a storage holds open cannot be replaced here (ReplaceFileA
// fails with a sharing violation and leaves a file of its own behind).
#define KV_PLATFORM_CANNOT_REPLACE_OPEN_FILES 1
#else
#include <kvplatform/platform.h>
#endif
