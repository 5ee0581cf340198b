// Byte copies out of the compiler's sight (see bytes.h).
#include "propset/bytes.h"

namespace kvprop {

void copy_bytes(void* to, const void* from, size_t n) { std::memcpy(to, from, n); }

}  // namespace kvprop
