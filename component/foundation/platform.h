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
#else
#include <kvplatform/platform.h>
#endif
