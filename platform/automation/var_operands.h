// The operands of the variant operators (var_arith.cpp, var_logic.cpp): their
// classes, fetching them, converting them, and handing back the result.
//
// An operand is read through one reference and through an object's default
// member. Its class decides the operator's result type by the platform's
// promotion tables; the types beyond those the Basic languages have (VT_I1,
// VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT) form one class, which some
// operators refuse as the platform does.
#pragma once

#include <kvplatform/automation.h>

namespace kv::automation {

enum class Cls { Empty, Null, I2, I4, R4, R8, Cy, Date, Str, Error, Bool, Dec, UI1, I8, Other, Bad };

Cls class_of(VARTYPE vt);

class Operand {
public:
    Operand() { VariantInit(&v_); }
    ~Operand() {
        if (owned_) VariantClear(&v_);
    }
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;

    // E_INVALIDARG for no VARIANT; the failure of reading a reference or an
    // object's value; DISP_E_BADVARTYPE for a type no operator takes.
    HRESULT fetch(const VARIANT* in);
    const VARIANT& value() const { return v_; }
    Cls cls() const { return cls_; }

private:
    VARIANT v_;
    bool owned_ = false;
    Cls cls_ = Cls::Bad;
};

// The operand as `vt` in `out` (uninitialised; the caller clears it).
HRESULT operand_as(const Operand& op, VARTYPE vt, VARIANT* out);
// The operand as a 64-bit integer of type `vt` (an integer type or
// VT_BOOL): text reads as a number, else as the words True and False.
HRESULT operand_integer(const Operand& op, VARTYPE vt, LONGLONG* out);
// Stores `value` in an integer VARIANT of type `vt` (no range check).
void put_integer(VARIANT* out, VARTYPE vt, LONGLONG value);

}  // namespace kv::automation
