// Variant arithmetic, logic and comparison: the promotion tables of every
// operator, and the values at the edges (overflow into the next type,
// VT_NULL and VT_EMPTY, text, currency and decimal precision).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "support/utf.h"
#include "test_objects.h"

namespace {

using kvtest::text_of;
using kvtest::Var;

// The operand types of the tables, in the order of their rows and columns.
const VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4,  VT_R4,  VT_R8,  VT_CY, VT_DATE, VT_BSTR, VT_ERROR,
                          VT_BOOL,  VT_DECIMAL, VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT};
const char* const kCodes[] = {"E ", "N ", "I2", "I4", "R4", "R8", "CY", "DT", "S ", "ER",
                              "B ", "DC", "I1", "U1", "U2", "U4", "I8", "U8", "IN", "UI"};

// A value of `vt` made from a number (text is its digits, a boolean true
// for any non-zero number, an error its code).
void make(VARIANT* v, VARTYPE vt, double x) {
    VariantInit(v);
    if (vt == VT_EMPTY || vt == VT_NULL) {
        v->vt = vt;
    } else if (vt == VT_ERROR) {
        v->vt = VT_ERROR;
        v->scode = static_cast<SCODE>(x);
    } else if (vt == VT_BOOL) {
        v->vt = VT_BOOL;
        v->boolVal = x != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        VARIANT real;
        VariantInit(&real);
        real.vt = VT_R8;
        real.dblVal = x;
        ASSERT_EQ(S_OK, VariantChangeTypeEx(v, &real, LANG_ENGLISH_US, 0, vt));
    }
}

// What an operator answered, as the tables write it: the result's type, or
// xb (DISP_E_BADVARTYPE), xt (DISP_E_TYPEMISMATCH), x0 (DISP_E_DIVBYZERO),
// xo (DISP_E_OVERFLOW); LT, EQ, GT, NU for a comparison.
std::string code_of(HRESULT hr, const VARIANT& v) {
    switch (hr) {
        case DISP_E_BADVARTYPE: return "xb";
        case DISP_E_TYPEMISMATCH: return "xt";
        case DISP_E_DIVBYZERO: return "x0";
        case DISP_E_OVERFLOW: return "xo";
        default: break;
    }
    if (FAILED(hr)) return "??";
    for (size_t i = 0; i < std::size(kTypes); ++i)
        if (kTypes[i] == v.vt) return kCodes[i];
    return "??";
}

std::string comparison_code(HRESULT hr) {
    switch (hr) {
        case VARCMP_LT: return "LT";
        case VARCMP_EQ: return "EQ";
        case VARCMP_GT: return "GT";
        case VARCMP_NULL: return "NU";
        default: return code_of(hr, VARIANT{});
    }
}

using Binary = HRESULT (*)(LPVARIANT, LPVARIANT, LPVARIANT);
using UnaryFn = HRESULT (*)(LPVARIANT, LPVARIANT);

HRESULT Compare(LPVARIANT l, LPVARIANT r, LPVARIANT) { return VarCmp(l, r, LANG_ENGLISH_US, 0); }
HRESULT RoundOne(LPVARIANT in, LPVARIANT out) { return VarRound(in, 1, out); }

const std::map<std::string, Binary> kBinary = {
    {"Add", VarAdd}, {"Sub", VarSub}, {"Mul", VarMul}, {"Div", VarDiv}, {"Idiv", VarIdiv},
    {"Mod", VarMod}, {"Pow", VarPow}, {"And", VarAnd}, {"Or", VarOr},   {"Xor", VarXor},
    {"Eqv", VarEqv}, {"Imp", VarImp}, {"Cat", VarCat}, {"Cmp", Compare},
};

struct Table {
    const char* op;
    const char* rows[20];
};

// The result of `left op right` for 3 and 2 of every pair of types, as the
// platform answers (rows are the left operand, columns the right one).
const Table kTables[] = {
    {"Add", {
        "I2 N  I2 I4 R4 R8 CY DT S  xb I2 DC xb U1 xb xb I8 xb xb xb",
        "N  N  N  N  N  N  N  N  N  xb N  N  xb N  xb xb N  xb xb xb",
        "I2 N  I2 I4 R4 R8 CY DT R8 xb I2 DC xb I2 xb xb I8 xb xb xb",
        "I4 N  I4 I4 R8 R8 CY DT R8 xb I4 DC xb I4 xb xb I8 xb xb xb",
        "R4 N  R4 R8 R4 R8 CY DT R8 xb R4 DC xb R4 xb xb R8 xb xb xb",
        "R8 N  R8 R8 R8 R8 CY DT R8 xb R8 DC xb R8 xb xb R8 xb xb xb",
        "CY N  CY CY CY CY CY DT CY xb CY DC xb CY xb xb CY xb xb xb",
        "DT N  DT DT DT DT DT DT DT xb DT DC xb DT xb xb DT xb xb xb",
        "S  N  R8 R8 R8 R8 CY DT S  xb R8 DC xb R8 xb xb R8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "I2 N  I2 I4 R4 R8 CY DT R8 xb I2 DC xb I2 xb xb I8 xb xb xb",
        "DC N  DC DC DC DC DC DC DC xb DC DC xb DC xb xb DC xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "U1 N  I2 I4 R4 R8 CY DT R8 xb I2 DC xb U1 xb xb I8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "I8 N  I8 I8 R8 R8 CY DT R8 xb I8 DC xb I8 xb xb I8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
    }},
    {"Sub", {
        "I2 N  I2 I4 R4 R8 CY DT R8 xt I2 DC xb I2 xb xb I8 xb xb xb",
        "N  N  N  N  N  N  N  N  N  xt N  N  xb N  xb xb N  xb xb xb",
        "I2 N  I2 I4 R4 R8 CY DT R8 xt I2 DC xb I2 xb xb I8 xb xb xb",
        "I4 N  I4 I4 R8 R8 CY DT R8 xt I4 DC xb I4 xb xb I8 xb xb xb",
        "R4 N  R4 R8 R4 R8 CY DT R8 xt R4 DC xb R4 xb xb R8 xb xb xb",
        "R8 N  R8 R8 R8 R8 CY DT R8 xt R8 DC xb R8 xb xb R8 xb xb xb",
        "CY N  CY CY CY CY CY DT CY xt CY DC xb CY xb xb CY xb xb xb",
        "DT N  DT DT DT DT DT R8 DT xt DT DC xb DT xb xb DT xb xb xb",
        "R8 N  R8 R8 R8 R8 CY DT R8 xt R8 DC xb R8 xb xb R8 xb xb xb",
        "xt xt xt xt xt xt xt xt xt xt xt xt xb xt xb xb xt xb xb xb",
        "I2 N  I2 I4 R4 R8 CY DT R8 xt I2 DC xb I2 xb xb I8 xb xb xb",
        "DC N  DC DC DC DC DC DC DC xt DC DC xb DC xb xb DC xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "U1 N  I2 I4 R4 R8 CY DT R8 xt I2 DC xb U1 xb xb I8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "I8 N  I8 I8 R8 R8 CY DT R8 xt I8 DC xb I8 xb xb I8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
    }},
    {"Mul", {
        "I2 N  I2 I4 R4 R8 CY R8 R8 xb I2 DC xb U1 xb xb I8 xb xb xb",
        "N  N  N  N  N  N  N  N  N  xb N  N  xb N  xb xb N  xb xb xb",
        "I2 N  I2 I4 R4 R8 CY R8 R8 xb I2 DC xb I2 xb xb I8 xb xb xb",
        "I4 N  I4 I4 R8 R8 CY R8 R8 xb I4 DC xb I4 xb xb I8 xb xb xb",
        "R4 N  R4 R8 R4 R8 R8 R8 R8 xb R4 DC xb R4 xb xb R8 xb xb xb",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 DC xb R8 xb xb R8 xb xb xb",
        "CY N  CY CY R8 R8 CY R8 R8 xb CY DC xb CY xb xb CY xb xb xb",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 DC xb R8 xb xb R8 xb xb xb",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 DC xb R8 xb xb R8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "I2 N  I2 I4 R4 R8 CY R8 R8 xb I2 DC xb I2 xb xb I8 xb xb xb",
        "DC N  DC DC DC DC DC DC DC xb DC DC xb DC xb xb DC xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "U1 N  I2 I4 R4 R8 CY R8 R8 xb I2 DC xb U1 xb xb I8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "I8 N  I8 I8 R8 R8 CY R8 R8 xb I8 DC xb I8 xb xb I8 xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
    }},
    {"Div", {
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N ",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R8 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R4 R8 R4 R8 R8 R8 R8 xt R4 DC R4 R4 R4 R4 R8 R4 R4 R4",
        "xb N  R8 R8 R8 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R8 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R8 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R8 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  DC DC DC DC DC DC DC xt DC DC DC DC DC DC DC DC DC DC",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R8 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  R8 R8 R4 R8 R8 R8 R8 xt R8 DC R8 R8 R8 R8 R8 R8 R8 R8",
    }},
    {"Idiv", {
        "xb N  I2 I4 I4 I4 I4 I4 I4 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N ",
        "xb N  I2 I4 I4 I4 I4 I4 I4 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  xt xt xt xt xt xt xt xb xt xt xt xt xt xt xt xt xt xt",
        "xb N  I2 I4 I4 I4 I4 I4 I4 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I2 I4 I4 I4 I4 I4 I4 xt I2 I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I8 I8 I8 I8 I8 I8 I8 xt I8 I8 I8 I8 I8 I8 I8 I8 I8 I8",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
    }},
    {"Mod", {
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I4 I4 I4 I4",
        "N  N  N  N  N  N  N  N  N  xt N  N  N  N  N  N  N  N  N  N ",
        "x0 N  I2 I4 I4 I4 I4 I4 I4 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt",
        "x0 N  I2 I4 I4 I4 I4 I4 I4 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I2 I4 I4 I4 I4 I4 I4 xt I2 I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I8 I8 I8 I8 I8 I8 I8 xt I8 I8 I8 I8 I8 I8 I8 I8 I8 I8",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "x0 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
    }},
    {"Pow", {
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb xo R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N ",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "xb N  xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
        "R8 N  R8 R8 R8 R8 R8 R8 R8 xb R8 R8 R8 R8 R8 R8 R8 R8 R8 R8",
    }},
    {"And", {
        "I2 I2 I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I2 N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N  N ",
        "I2 N  I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 N  I2 I4 I4 I4 I4 I4 B  xt B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "xt N  xt xt xt xt xt xt xt xb xt xt xt xt xt xt xt xt xt xt",
        "I2 N  I2 I4 I4 I4 I4 I4 B  xt B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 N  I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I8 N  I8 I8 I8 I8 I8 I8 I8 xt I8 I8 I8 I8 I8 I8 I8 I8 I8 I8",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
    }},
    {"Or", {
        "I2 N  I2 I4 I4 I4 I4 I4 I2 xb I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "N  N  I2 I4 I4 I4 I4 I4 B  xb B  I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "I2 I2 I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 B  I2 I4 I4 I4 I4 I4 B  xt B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "xb xb xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt",
        "I2 B  I2 I4 I4 I4 I4 I4 B  xt B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 U1 I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I8 I8 I8 I8 I8 I8 I8 I8 I8 xt I8 I8 I8 I8 I8 I8 I8 I8 I8 I8",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
    }},
    {"Xor", {
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "N  N  N  N  N  N  N  N  N  xb N  N  N  N  N  N  N  N  N  N ",
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb I2 I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I8 N  I8 I8 I8 I8 I8 I8 I8 xb I8 I8 I8 I8 I8 I8 I8 I8 I8 I8",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
    }},
    {"Eqv", {
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "N  N  N  N  N  N  N  N  N  xb N  N  N  N  N  N  N  N  N  N ",
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 N  I2 I4 I4 I4 I4 I4 I4 xb I2 I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I8 N  I8 I8 I8 I8 I8 I8 I8 xb I8 I8 I8 I8 I8 I8 I8 I8 I8 I8",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 N  I4 I4 I4 I4 I4 I4 I4 xb I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
    }},
    {"Imp", {
        "I2 I2 I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "N  N  I2 I4 I4 I4 I4 I4 B  xt B  I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "I2 I2 I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 N  I2 I4 I4 I4 I4 I4 B  xt B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt",
        "I2 N  I2 I4 I4 I4 I4 I4 B  xt B  I4 I4 I2 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I2 U1 I2 I4 I4 I4 I4 I4 I2 xt I2 I4 I4 U1 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I8 I8 I8 I8 I8 I8 I8 I8 I8 xt I8 I8 I8 I8 I8 I8 I8 I8 I8 I8",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
        "I4 I4 I4 I4 I4 I4 I4 I4 I4 xt I4 I4 I4 I4 I4 I4 I8 I4 I4 I4",
    }},
    {"Cat", {
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  N  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
        "S  S  S  S  S  S  S  S  S  xt S  S  S  S  S  S  S  S  S  S ",
    }},
    {"Cmp", {
        "EQ NU LT LT LT LT LT LT LT xt GT LT xt LT xt xt LT xb xb xb",
        "NU NU NU NU NU NU NU NU NU xt NU NU xt NU xt xt NU xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "GT NU GT GT GT GT GT GT GT xt GT GT xt GT xt xt GT xb xb xb",
        "xt xt xt xt xt xt xt xt xt EQ xt xt xt xt xt xt xt xb xb xb",
        "LT NU LT LT LT LT LT LT LT xt EQ LT xt LT xt xt LT xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xb xb xb",
        "xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xt xb xb xb",
        "GT NU GT GT GT GT GT GT LT xt GT GT xt GT xt xt GT xb xb xb",
        "xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb xb",
    }},
};

TEST(VarArithmetic, PromotionTablesOfEveryOperator) {
    for (const Table& t : kTables) {
        Binary f = kBinary.at(t.op);
        for (size_t i = 0; i < std::size(kTypes); ++i) {
            std::string row;
            for (size_t j = 0; j < std::size(kTypes); ++j) {
                VARIANT l, r, result;
                make(&l, kTypes[i], 3);
                make(&r, kTypes[j], 2);
                VariantInit(&result);
                HRESULT hr = f(&l, &r, &result);
                if (!row.empty()) row += ' ';
                row += std::string(t.op) == "Cmp" ? comparison_code(hr) : code_of(hr, result);
                if (SUCCEEDED(hr) && std::string(t.op) != "Cmp") VariantClear(&result);
                VariantClear(&l);
                VariantClear(&r);
            }
            EXPECT_EQ(t.rows[i], row) << t.op << " with a left " << kCodes[i];
        }
    }
}

struct UnaryTable {
    const char* op;
    const char* row;
};

const UnaryTable kUnary[] = {
    {"Neg", "I2 N  I2 I4 R4 R8 CY DT R8 xt I2 DC xt I2 xt xt I8 xt xt xt"},
    {"Not", "I2 N  I2 I4 I4 I4 I4 I4 I4 xt B  I4 I4 U1 I4 I4 I8 I4 I4 I4"},
    {"Abs", "I2 N  I2 I4 R4 R8 CY DT R8 xt I2 DC I1 U1 U2 U4 I8 U8 IN UI"},
    {"Fix", "I2 N  I2 I4 R4 R8 CY DT R8 xt I2 DC xt U1 xt xt I8 xt xt xt"},
    {"Int", "I2 N  I2 I4 R4 R8 CY DT R8 xt I2 DC xt U1 xt xt I8 xt xt xt"},
    {"Round", "I2 N  I2 I4 R4 R8 CY DT R8 xb I2 DC xb U1 xb xb xb xb xb xb"},
};

TEST(VarArithmetic, PromotionOfTheUnaryOperators) {
    const std::map<std::string, UnaryFn> functions = {{"Neg", VarNeg}, {"Not", VarNot}, {"Abs", VarAbs},
                                                      {"Fix", VarFix}, {"Int", VarInt}, {"Round", RoundOne}};
    for (const UnaryTable& t : kUnary) {
        std::string row;
        for (VARTYPE vt : kTypes) {
            VARIANT in, result;
            make(&in, vt, 3);
            VariantInit(&result);
            HRESULT hr = functions.at(t.op)(&in, &result);
            if (!row.empty()) row += ' ';
            row += code_of(hr, result);
            if (SUCCEEDED(hr)) VariantClear(&result);
            VariantClear(&in);
        }
        EXPECT_EQ(t.row, row) << t.op;
    }
}

// Builders for the value tables.
VARIANT I2(SHORT v) { VARIANT x; VariantInit(&x); x.vt = VT_I2; x.iVal = v; return x; }
VARIANT I4(LONG v) { VARIANT x; VariantInit(&x); x.vt = VT_I4; x.lVal = v; return x; }
VARIANT I8(LONGLONG v) { VARIANT x; VariantInit(&x); x.vt = VT_I8; x.llVal = v; return x; }
VARIANT UI1(BYTE v) { VARIANT x; VariantInit(&x); x.vt = VT_UI1; x.bVal = v; return x; }
VARIANT R4(float v) { VARIANT x; VariantInit(&x); x.vt = VT_R4; x.fltVal = v; return x; }
VARIANT R8(double v) { VARIANT x; VariantInit(&x); x.vt = VT_R8; x.dblVal = v; return x; }
VARIANT Date(double v) { VARIANT x; VariantInit(&x); x.vt = VT_DATE; x.date = v; return x; }
VARIANT Cy(LONGLONG scaled) { VARIANT x; VariantInit(&x); x.vt = VT_CY; x.cyVal.int64 = scaled; return x; }
VARIANT Bool(bool v) { VARIANT x; VariantInit(&x); x.vt = VT_BOOL; x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return x; }
VARIANT Empty() { VARIANT x; VariantInit(&x); return x; }
VARIANT Null() { VARIANT x; VariantInit(&x); x.vt = VT_NULL; return x; }
VARIANT Str(const char16_t* s) { VARIANT x; VariantInit(&x); x.vt = VT_BSTR; x.bstrVal = SysAllocString(s); return x; }
VARIANT Dec(const char16_t* text) {
    VARIANT x;
    VariantInit(&x);
    EXPECT_EQ(S_OK, VarDecFromStr(text, LANG_ENGLISH_US, 0, &x.decVal));
    x.vt = VT_DECIMAL;
    return x;
}

// A result as "CODE:text" (its type and its value in US English).
std::string shown(HRESULT hr, VARIANT& v) {
    std::string code = code_of(hr, v);
    if (FAILED(hr) || v.vt == VT_NULL) return code;
    Var text;
    if (FAILED(VariantChangeTypeEx(&text, &v, LANG_ENGLISH_US, VARIANT_ALPHABOOL, VT_BSTR))) return code + ":?";
    return code + ":" + kvtest::u8(text_of(text.bstrVal));
}

struct Case {
    const char* op;
    VARIANT left, right;
    const char* expected;
};

void run(std::initializer_list<Case> cases) {
    for (Case c : cases) {
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = kBinary.at(c.op)(&c.left, &c.right, &result);
        std::string got = std::string(c.op) == "Cmp" ? comparison_code(hr) : shown(hr, result);
        EXPECT_EQ(c.expected, got) << c.op << " " << shown(S_OK, c.left) << ", " << shown(S_OK, c.right);
        if (SUCCEEDED(hr) && std::string(c.op) != "Cmp") VariantClear(&result);
        VariantClear(&c.left);
        VariantClear(&c.right);
    }
}

TEST(VarArithmetic, AnIntegerThatOverflowsMovesOnToTheNextType) {
    run({
        {"Add", I2(32767), I2(1), "I4:32768"},
        {"Add", I2(-32768), I2(-1), "I4:-32769"},
        {"Add", UI1(255), UI1(1), "I2:256"},
        {"Sub", UI1(0), UI1(1), "I2:-1"},
        {"Sub", I2(-32768), I2(1), "I4:-32769"},
        {"Add", I4(2147483647), I4(1), "R8:2147483648"},
        {"Sub", I4(-2147483647 - 1), I4(1), "R8:-2147483649"},
        {"Add", I8(9223372036854775807LL), I8(1), "R8:9.22337203685478E+18"},
        {"Mul", I2(200), I2(200), "I4:40000"},
        {"Mul", UI1(16), UI1(16), "I2:256"},
        {"Mul", I4(100000), I4(100000), "R8:10000000000"},
        {"Add", I2(32767), UI1(1), "I4:32768"},
        {"Add", Bool(true), I2(-32768), "I4:-32769"},
        {"Add", R4(3e38f), R4(3e38f), "R8:6.00000001099551E+38"},  // a single overflows into a double
        {"Add", R8(1e308), R8(1e308), "xo"},
        {"Add", Cy(9000000000000000000LL), Cy(900000000000000000LL), "xo"},
        {"Add", Date(2958465), Date(10), "xo"},
        {"Idiv", I2(-32768), I2(-1), "I4:32768"},
        {"Idiv", I4(-2147483647 - 1), I4(-1), "I8:2147483648"},
        {"Mod", I2(-32768), I2(-1), "I2:0"},
    });
    VARIANT in = I2(-32768), out;
    ASSERT_EQ(S_OK, VarNeg(&in, &out));
    EXPECT_EQ("I4:32768", shown(S_OK, out));
    in = I4(-2147483647 - 1);
    ASSERT_EQ(S_OK, VarNeg(&in, &out));
    EXPECT_EQ("R8:2147483648", shown(S_OK, out));
    in = UI1(5);
    ASSERT_EQ(S_OK, VarNeg(&in, &out));
    EXPECT_EQ("I2:-5", shown(S_OK, out));
    in = I2(-32768);
    EXPECT_EQ(DISP_E_OVERFLOW, VarAbs(&in, &out));  // no type is chosen for an absolute value
    in = Cy(-9223372036854775807LL - 1);
    EXPECT_EQ(DISP_E_OVERFLOW, VarNeg(&in, &out));
}

TEST(VarArithmetic, NullAndEmptyOperands) {
    run({
        {"Add", Null(), I4(5), "N "},
        {"Add", Empty(), Empty(), "I2:0"},
        {"Add", Empty(), UI1(7), "U1:7"},
        {"Add", Empty(), Str(u"x"), "S :x"},  // beside text, an empty operand is ""
        {"Sub", Empty(), Str(u"4"), "R8:-4"},
        {"Mul", Empty(), Date(2), "R8:0"},
        {"Div", I4(1), Empty(), "xb"},
        {"Mod", I4(1), Empty(), "x0"},
        {"Mod", Empty(), I2(3), "I4:0"},
        {"Pow", Empty(), Empty(), "R8:1"},
        {"And", Null(), I4(0), "I4:0"},        // unknown And 0 is 0
        {"And", I4(5), Null(), "N "},
        {"And", Null(), Bool(false), "B :False"},
        {"And", Null(), Bool(true), "N "},
        {"And", Null(), Str(u"0"), "B :False"},
        {"Or", Null(), Bool(true), "B :True"},  // unknown Or True is True
        {"Or", I4(0), Null(), "N "},
        {"Or", Null(), I4(5), "I4:5"},
        {"Imp", Null(), I4(-1), "I4:-1"},
        {"Imp", I4(0), Null(), "I4:-1"},
        {"Imp", I4(-1), Null(), "N "},
        {"Imp", Bool(false), Null(), "B :True"},
        {"Xor", Null(), I4(1), "N "},
        {"Cat", Null(), Null(), "N "},
        {"Cat", Null(), I4(5), "S :5"},
        {"Cat", Empty(), Empty(), "S :"},
        {"Cmp", Null(), Null(), "NU"},
        {"Cmp", Empty(), Str(u""), "EQ"},
        {"Cmp", Empty(), I4(-1), "GT"},
    });
}

TEST(VarArithmetic, TextOperandsAreReadInTheUsersLocale) {
    run({
        {"Add", Str(u"3"), Str(u"2"), "S :32"},  // two texts concatenate
        {"Add", Str(u"1,5"), I2(1), "R8:16"},    // US English groups thousands with the comma
        {"Sub", Str(u"3"), Str(u"2"), "R8:1"},
        {"Mul", Str(u"1.5"), Cy(20000), "R8:3"},
        {"Add", Str(u"1.5"), Cy(20000), "CY:3.5"},
        {"Add", Str(u"$2"), Date(1), "DT:1/2/1900"},
        {"Add", Str(u"abc"), I2(1), "xt"},
        {"And", Str(u"3"), I2(6), "I2:2"},
        {"And", Str(u"True"), I2(6), "I2:6"},   // the words are booleans
        {"And", Str(u"3"), Str(u"6"), "B :True"},
        {"Xor", Str(u"3"), I2(6), "I4:5"},
        {"Cat", Bool(true), R8(1.5), "S :True1.5"},
        {"Cat", R8(1.5), Date(45429.75), "S :1.55/17/2024 6:00:00 PM"},
        {"Cmp", I4(9), Str(u"10"), "LT"},       // numbers sort below text
        {"Cmp", Str(u"9"), Str(u"10"), "GT"},   // texts compare as text
    });
    VARIANT text = Str(u"True"), out;
    ASSERT_EQ(S_OK, VarNot(&text, &out));
    EXPECT_EQ("B :False", shown(S_OK, out));
    VariantClear(&text);
    text = Str(u"3");
    ASSERT_EQ(S_OK, VarNot(&text, &out));
    EXPECT_EQ("I4:-4", shown(S_OK, out));
    VariantClear(&text);
}

TEST(VarArithmetic, CurrencyAndDecimalsAreExact) {
    run({
        {"Mul", Cy(12345), Cy(12345), "CY:1.524"},   // 1.52399025 to four places, half to even
        {"Mul", Cy(15000), I4(3), "CY:4.5"},
        {"Add", Cy(1), Cy(2), "CY:0.0003"},
        {"Div", Cy(10000), Cy(30000), "R8:0.333333333333333"},
        {"Add", Dec(u"0.1"), Dec(u"0.2"), "DC:0.3"},
        {"Sub", Dec(u"1"), Dec(u"0.0000000000000000000000000001"), "DC:0.9999999999999999999999999999"},
        {"Mul", Dec(u"1.5"), Dec(u"1.5"), "DC:2.25"},
        {"Div", Dec(u"1"), Dec(u"3"), "DC:0.3333333333333333333333333333"},
        {"Div", Dec(u"2"), Dec(u"3"), "DC:0.6666666666666666666666666667"},
        {"Div", Dec(u"1"), Dec(u"4"), "DC:0.25"},
        {"Div", Dec(u"1"), Dec(u"0"), "x0"},
        {"Mul", Dec(u"79228162514264337593543950335"), Dec(u"2"), "xo"},
        {"Add", Dec(u"79228162514264337593543950335"), Dec(u"0.5"), "xo"},
        {"Mul", Dec(u"0.0000000000000001"), Dec(u"0.0000000000000001"), "DC:0"},  // below 28 places
        {"Add", Dec(u"2.5"), R8(0.1), "DC:2.6"},
        {"Cmp", Dec(u"0.1"), R8(0.1), "EQ"},
        {"Cmp", R4(0.1f), R8(0.1), "EQ"},  // a single beside a double compares as a single
        {"Cmp", Cy(10000), I4(1), "EQ"},
        {"Cmp", I8(9007199254740993LL), R8(9007199254740992.0), "EQ"},
    });
}

TEST(VarArithmetic, DivisionsAndTheirRoundings) {
    run({
        {"Div", I4(1), I4(0), "x0"},
        {"Div", I4(0), I4(0), "xo"},
        {"Div", R4(1), R4(3), "R4:0.3333333"},
        {"Idiv", I4(-7), I4(2), "I4:-3"},    // towards zero
        {"Idiv", R8(7.5), R8(2.5), "I4:4"},  // 8 \ 2: operands rounded half to even first
        {"Idiv", I4(7), I4(0), "x0"},
        {"Idiv", R8(1e20), I4(1), "xo"},
        {"Mod", I4(-7), I4(2), "I4:-1"},     // the sign of the dividend
        {"Mod", I4(7), I4(-2), "I4:1"},
        {"Mod", R8(6.5), R8(2), "I4:0"},
        {"Pow", I4(2), I4(10), "R8:1024"},
        {"Pow", R8(10), R8(400), "xo"},
        {"And", R8(2.5), I4(3), "I4:2"},
        {"And", R8(3e9), I4(7), "xo"},
    });
    const struct {
        VARIANT in;
        int places;
        const char* expected;
    } rounds[] = {
        {R8(2.5), 0, "R8:2"},      // half to even
        {R8(3.5), 0, "R8:4"},
        {R8(-2.5), 0, "R8:-2"},
        {R8(0.125), 2, "R8:0.12"},
        {R8(0.135), 2, "R8:0.14"},  // 0.135 is a little above 0.135 as a double
        {R8(1.005), 2, "R8:1"},     // and 1.005 a little below
        {Cy(12350), 2, "CY:1.24"},
        {Cy(12250), 2, "CY:1.22"},
        {Dec(u"1.2345"), 3, "DC:1.234"},
        {Dec(u"-2.5"), 0, "DC:-2"},
        {Str(u"2.5"), 0, "R8:2"},
        {Bool(true), 0, "I2:-1"},
        {I4(5), 2, "I4:5"},
        {Date(2.75), 0, "DT:1/2/1900"},
        {I8(5), 0, "xb"},
    };
    for (auto r : rounds) {
        VARIANT out;
        VariantInit(&out);
        HRESULT hr = VarRound(&r.in, r.places, &out);
        EXPECT_EQ(r.expected, shown(hr, out)) << shown(S_OK, r.in);
        VariantClear(&r.in);
        if (SUCCEEDED(hr)) VariantClear(&out);
    }
    VARIANT in = R8(1), out;
    EXPECT_EQ(E_INVALIDARG, VarRound(&in, -1, &out));
    const struct {
        VARIANT in;
        const char* fix;
        const char* whole;
    } truncations[] = {
        {R8(-2.5), "R8:-2", "R8:-3"},
        {Cy(-25000), "CY:-2", "CY:-3"},
        {Dec(u"-2.5"), "DC:-2", "DC:-3"},
        {Str(u"-2.5"), "R8:-2", "R8:-3"},
        {Date(-2.5), "DT:12/28/1899", "DT:12/27/1899"},
    };
    for (auto t : truncations) {
        VariantInit(&out);
        EXPECT_EQ(t.fix, shown(VarFix(&t.in, &out), out));
        VariantInit(&out);
        EXPECT_EQ(t.whole, shown(VarInt(&t.in, &out), out));
        VariantClear(&t.in);
    }
}

TEST(VarArithmetic, OperandsBehindReferencesAndObjectsAndTheResultInPlace) {
    LONG number = 40;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &number;
    kvtest::CountingObject object;  // its default member is 42
    VARIANT obj;
    VariantInit(&obj);
    obj.vt = VT_DISPATCH;
    obj.pdispVal = &object;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(S_OK, VarAdd(&ref, &obj, &out));
    EXPECT_EQ("I4:82", shown(S_OK, out));
    EXPECT_EQ(1u, object.refs());
    // The result may be an operand: it is written only once computed.
    VARIANT a = I4(5), b = I4(7);
    ASSERT_EQ(S_OK, VarMul(&a, &b, &a));
    EXPECT_EQ("I4:35", shown(S_OK, a));
    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_I4;
    array.parray = nullptr;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VarAdd(&array, &b, &out));
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = VT_VOID;
    EXPECT_EQ(DISP_E_BADVARTYPE, VarAdd(&bad, &b, &out));
    EXPECT_EQ(E_INVALIDARG, VarAdd(nullptr, &b, &out));
    EXPECT_EQ(E_INVALIDARG, VarAdd(&a, &b, nullptr));
}

TEST(VarComparison, TextComparesAsWordsSort) {
    const struct {
        const char16_t *left, *right;
        ULONG flags;
        HRESULT expected;
    } cases[] = {
        {u"abc", u"ABC", 0, VARCMP_LT},  // case last, lower case first
        {u"ABC", u"abd", 0, VARCMP_LT},  // letters before case
        {u"abc", u"ABC", NORM_IGNORECASE, VARCMP_EQ},
        {u"a", u"B", 0, VARCMP_LT},
        {u"ab", u"a", 0, VARCMP_GT},
        {u"", nullptr, 0, VARCMP_EQ},    // a null BSTR is the empty text
        {u"a", nullptr, 0, VARCMP_GT},
        {u"\uFF21", u"A", NORM_IGNOREWIDTH, VARCMP_EQ},
        {u"e\u0301", u"e", NORM_IGNORENONSPACE, VARCMP_EQ},
        {u"a-b", u"ab", NORM_IGNORESYMBOLS, VARCMP_EQ},
        {u"\u00E9t\u00E9", u"\u00C9T\u00C9", NORM_IGNORECASE, VARCMP_EQ},
    };
    for (const auto& c : cases) {
        BSTR l = c.left ? SysAllocString(c.left) : nullptr, r = c.right ? SysAllocString(c.right) : nullptr;
        EXPECT_EQ(c.expected, VarBstrCmp(l, r, LANG_ENGLISH_US, c.flags)) << kvtest::u8(c.left);
        VARIANT x, y;
        VariantInit(&x);
        VariantInit(&y);
        x.vt = y.vt = VT_BSTR;
        x.bstrVal = l;
        y.bstrVal = r;
        EXPECT_EQ(c.expected, VarCmp(&x, &y, LANG_ENGLISH_US, c.flags)) << kvtest::u8(c.left);
        SysFreeString(l);
        SysFreeString(r);
    }
    BSTR a = SysAllocStringLen(u"a\0b", 3), b = SysAllocStringLen(u"a\0c", 3);
    EXPECT_EQ(VARCMP_LT, VarBstrCmp(a, b, LANG_ENGLISH_US, 0));  // every unit counts, nulls too
    BSTR joined = nullptr;
    ASSERT_EQ(S_OK, VarBstrCat(a, b, &joined));
    EXPECT_EQ(6u, SysStringLen(joined));
    SysFreeString(joined);
    ASSERT_EQ(S_OK, VarBstrCat(nullptr, nullptr, &joined));
    ASSERT_NE(nullptr, joined);
    EXPECT_EQ(0u, SysStringLen(joined));
    SysFreeString(joined);
    EXPECT_EQ(E_INVALIDARG, VarBstrCat(a, b, nullptr));
    SysFreeString(a);
    SysFreeString(b);
}

}  // namespace
