// The layouts of the public headers as a C compiler reads them, and the
// expansions of their call macros.
#define COBJMACROS
#include <kvplatform/platform.h>

#include "layout.h"
#include "layout_lists.h"

#define SLOT(I, type, name, params) \
    {"slot", #I, #name, offsetof(I##Vtbl, name) / sizeof(void*), sizeof(I##Vtbl) / sizeof(void*), 0},
#define SLOT0(I, type, name) SLOT(I, type, name, ())
#define INTERFACE_SLOTS(I) KV_##I##_SLOTS(SLOT, SLOT0, I)
#define INTEGER(T) {"integer", #T, "", sizeof(T), __alignof__(T), (T)-1 < (T)1},
#define TYPE(T) {"type", #T, "", sizeof(T), __alignof__(T), 0},
#define FIELD(T, f) {"field", #T, #f, offsetof(T, f), sizeof(((T*)0)->f), 0},

static const struct kv_layout_row rows[] = {KV_LAYOUT_INTERFACES(INTERFACE_SLOTS) KV_LAYOUT_INTEGERS(INTEGER)
                                                KV_LAYOUT_TYPES(TYPE) KV_LAYOUT_FIELDS(FIELD)};

const struct kv_layout_row* kv_c_layout(size_t* count) {
    *count = sizeof rows / sizeof rows[0];
    return rows;
}

#define TEXT(...) TEXT_(__VA_ARGS__)
#define TEXT_(...) #__VA_ARGS__
#define CALL(I, type, name, params) {#I, #name, TEXT(I##_##name(p, a)), "((p)->lpVtbl->" #name "(p, a))"},
#define CALL0(I, type, name) {#I, #name, TEXT(I##_##name(p)), "((p)->lpVtbl->" #name "(p))"},
#define INTERFACE_CALLS(I) KV_##I##_SLOTS(CALL, CALL0, I)

static const struct kv_call_macro calls[] = {KV_LAYOUT_INTERFACES(INTERFACE_CALLS)};

const struct kv_call_macro* kv_c_call_macros(size_t* count) {
    *count = sizeof calls / sizeof calls[0];
    return calls;
}
