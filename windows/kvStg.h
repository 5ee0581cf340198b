// The interface declarations on the original platform: what the platform's
// IDL compiler derives from kvStg.idl (kvStg_widl.h), included behind the
// component's one door to the platform so that the platform headers' macros
// are settled first (the door undoes GetObject, a member name here).
#pragma once

#include "foundation/platform.h"
#include "kvStg_widl.h"
