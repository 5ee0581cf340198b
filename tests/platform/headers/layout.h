// One fact of a layout, as both languages compute it. The C side
// (layout_c.c) hands out its table through these functions.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kv_layout_row {
    const char* kind;   // "slot", "integer", "type" or "field"
    const char* owner;  // the interface or the type
    const char* member; // the method or the field ("" for a type)
    size_t a;           // slot: index; integer, type: size; field: offset
    size_t b;           // slot: slots of the interface; integer, type: alignment; field: size
    size_t c;           // integer: 1 when signed; otherwise 0
};

// The call macro of one slot, expanded and as it should expand.
struct kv_call_macro {
    const char* interface_name;
    const char* method;
    const char* expanded;
    const char* expected;
};

const struct kv_layout_row* kv_c_layout(size_t* count);
const struct kv_call_macro* kv_c_call_macros(size_t* count);

#ifdef __cplusplus
}
#endif
