// Property values as the tool shows them: as text for people and as JSON,
// each type as it is stored (a VT_LPSTR stays a VT_LPSTR whatever the ANSI
// code page holds; its characters come decoded through the set's own code
// page), times to the 100 ns, the edit time in minutes.
#pragma once

#include <string>

#include "session.h"

namespace kvstg {

struct Shown {
    std::string text;
    std::string json;
};

// "VT_LPSTR", "VT_VECTOR|VT_VARIANT", "0x0049" for a type without a name.
std::string VarTypeName(VARTYPE vt);
// `duration`: the value is the edit time (a VT_FILETIME holding a duration).
Shown Show(const PROPVARIANT& v, bool duration);
// Numbers as the shortest text that reads back the same.
Shown Number(double value);

}  // namespace kvstg
