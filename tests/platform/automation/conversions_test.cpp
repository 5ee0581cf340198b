// The VarXxxFromYyy conversions and reading numbers from text in two steps
// (VarParseNumFromStr, VarNumFromParseNum), with the answers the platform
// gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "support/utf.h"
#include "test_objects.h"

namespace {

using kvtest::text_of;
using kvtest::Var;

template <typename T>
T value_of(const VARIANT& v) {
    T t;
    std::memcpy(&t, &v.llVal, sizeof t);
    return t;
}

struct Entry {
    const char* name;
    VARTYPE from, to;
    HRESULT (*call)(const VARIANT& in, void* out);
};

// Every conversion between two value types, with the types it converts.
const Entry kEntries[] = {
    {"VarUI1FromI2", VT_I2, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromI2(value_of<SHORT>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromI4", VT_I4, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromI4(value_of<LONG>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromI8", VT_I8, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromI8(value_of<LONG64>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromR4", VT_R4, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromR4(value_of<FLOAT>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromR8", VT_R8, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromR8(value_of<DOUBLE>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromCy", VT_CY, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromCy(value_of<CY>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromDate", VT_DATE, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromDate(value_of<DATE>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromBool", VT_BOOL, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromBool(value_of<VARIANT_BOOL>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromI1", VT_I1, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromI1(value_of<CHAR>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromUI2", VT_UI2, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromUI2(value_of<USHORT>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromUI4", VT_UI4, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromUI4(value_of<ULONG>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromUI8", VT_UI8, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromUI8(value_of<ULONG64>(in), static_cast<BYTE*>(o)); }},
    {"VarUI1FromDec", VT_DECIMAL, VT_UI1, [](const VARIANT& in, void* o) { return VarUI1FromDec(&in.decVal, static_cast<BYTE*>(o)); }},
    {"VarI2FromUI1", VT_UI1, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromUI1(value_of<BYTE>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromI4", VT_I4, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromI4(value_of<LONG>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromI8", VT_I8, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromI8(value_of<LONG64>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromR4", VT_R4, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromR4(value_of<FLOAT>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromR8", VT_R8, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromR8(value_of<DOUBLE>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromCy", VT_CY, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromCy(value_of<CY>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromDate", VT_DATE, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromDate(value_of<DATE>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromBool", VT_BOOL, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromBool(value_of<VARIANT_BOOL>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromI1", VT_I1, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromI1(value_of<CHAR>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromUI2", VT_UI2, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromUI2(value_of<USHORT>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromUI4", VT_UI4, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromUI4(value_of<ULONG>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromUI8", VT_UI8, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromUI8(value_of<ULONG64>(in), static_cast<SHORT*>(o)); }},
    {"VarI2FromDec", VT_DECIMAL, VT_I2, [](const VARIANT& in, void* o) { return VarI2FromDec(&in.decVal, static_cast<SHORT*>(o)); }},
    {"VarI4FromUI1", VT_UI1, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromUI1(value_of<BYTE>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromI2", VT_I2, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromI2(value_of<SHORT>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromI8", VT_I8, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromI8(value_of<LONG64>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromR4", VT_R4, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromR4(value_of<FLOAT>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromR8", VT_R8, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromR8(value_of<DOUBLE>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromCy", VT_CY, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromCy(value_of<CY>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromDate", VT_DATE, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromDate(value_of<DATE>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromBool", VT_BOOL, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromBool(value_of<VARIANT_BOOL>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromI1", VT_I1, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromI1(value_of<CHAR>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromUI2", VT_UI2, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromUI2(value_of<USHORT>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromUI4", VT_UI4, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromUI4(value_of<ULONG>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromUI8", VT_UI8, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromUI8(value_of<ULONG64>(in), static_cast<LONG*>(o)); }},
    {"VarI4FromDec", VT_DECIMAL, VT_I4, [](const VARIANT& in, void* o) { return VarI4FromDec(&in.decVal, static_cast<LONG*>(o)); }},
    {"VarI8FromUI1", VT_UI1, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromUI1(value_of<BYTE>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromI2", VT_I2, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromI2(value_of<SHORT>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromI4", VT_I4, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromI4(value_of<LONG>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromR4", VT_R4, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromR4(value_of<FLOAT>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromR8", VT_R8, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromR8(value_of<DOUBLE>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromCy", VT_CY, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromCy(value_of<CY>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromDate", VT_DATE, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromDate(value_of<DATE>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromBool", VT_BOOL, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromBool(value_of<VARIANT_BOOL>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromI1", VT_I1, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromI1(value_of<CHAR>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromUI2", VT_UI2, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromUI2(value_of<USHORT>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromUI4", VT_UI4, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromUI4(value_of<ULONG>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromUI8", VT_UI8, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromUI8(value_of<ULONG64>(in), static_cast<LONG64*>(o)); }},
    {"VarI8FromDec", VT_DECIMAL, VT_I8, [](const VARIANT& in, void* o) { return VarI8FromDec(&in.decVal, static_cast<LONG64*>(o)); }},
    {"VarR4FromUI1", VT_UI1, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromUI1(value_of<BYTE>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromI2", VT_I2, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromI2(value_of<SHORT>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromI4", VT_I4, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromI4(value_of<LONG>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromI8", VT_I8, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromI8(value_of<LONG64>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromR8", VT_R8, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromR8(value_of<DOUBLE>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromCy", VT_CY, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromCy(value_of<CY>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromDate", VT_DATE, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromDate(value_of<DATE>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromBool", VT_BOOL, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromBool(value_of<VARIANT_BOOL>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromI1", VT_I1, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromI1(value_of<CHAR>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromUI2", VT_UI2, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromUI2(value_of<USHORT>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromUI4", VT_UI4, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromUI4(value_of<ULONG>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromUI8", VT_UI8, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromUI8(value_of<ULONG64>(in), static_cast<FLOAT*>(o)); }},
    {"VarR4FromDec", VT_DECIMAL, VT_R4, [](const VARIANT& in, void* o) { return VarR4FromDec(&in.decVal, static_cast<FLOAT*>(o)); }},
    {"VarR8FromUI1", VT_UI1, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromUI1(value_of<BYTE>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromI2", VT_I2, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromI2(value_of<SHORT>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromI4", VT_I4, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromI4(value_of<LONG>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromI8", VT_I8, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromI8(value_of<LONG64>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromR4", VT_R4, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromR4(value_of<FLOAT>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromCy", VT_CY, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromCy(value_of<CY>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromDate", VT_DATE, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromDate(value_of<DATE>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromBool", VT_BOOL, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromBool(value_of<VARIANT_BOOL>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromI1", VT_I1, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromI1(value_of<CHAR>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromUI2", VT_UI2, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromUI2(value_of<USHORT>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromUI4", VT_UI4, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromUI4(value_of<ULONG>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromUI8", VT_UI8, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromUI8(value_of<ULONG64>(in), static_cast<DOUBLE*>(o)); }},
    {"VarR8FromDec", VT_DECIMAL, VT_R8, [](const VARIANT& in, void* o) { return VarR8FromDec(&in.decVal, static_cast<DOUBLE*>(o)); }},
    {"VarCyFromUI1", VT_UI1, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromUI1(value_of<BYTE>(in), static_cast<CY*>(o)); }},
    {"VarCyFromI2", VT_I2, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromI2(value_of<SHORT>(in), static_cast<CY*>(o)); }},
    {"VarCyFromI4", VT_I4, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromI4(value_of<LONG>(in), static_cast<CY*>(o)); }},
    {"VarCyFromI8", VT_I8, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromI8(value_of<LONG64>(in), static_cast<CY*>(o)); }},
    {"VarCyFromR4", VT_R4, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromR4(value_of<FLOAT>(in), static_cast<CY*>(o)); }},
    {"VarCyFromR8", VT_R8, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromR8(value_of<DOUBLE>(in), static_cast<CY*>(o)); }},
    {"VarCyFromDate", VT_DATE, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromDate(value_of<DATE>(in), static_cast<CY*>(o)); }},
    {"VarCyFromBool", VT_BOOL, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromBool(value_of<VARIANT_BOOL>(in), static_cast<CY*>(o)); }},
    {"VarCyFromI1", VT_I1, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromI1(value_of<CHAR>(in), static_cast<CY*>(o)); }},
    {"VarCyFromUI2", VT_UI2, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromUI2(value_of<USHORT>(in), static_cast<CY*>(o)); }},
    {"VarCyFromUI4", VT_UI4, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromUI4(value_of<ULONG>(in), static_cast<CY*>(o)); }},
    {"VarCyFromUI8", VT_UI8, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromUI8(value_of<ULONG64>(in), static_cast<CY*>(o)); }},
    {"VarCyFromDec", VT_DECIMAL, VT_CY, [](const VARIANT& in, void* o) { return VarCyFromDec(&in.decVal, static_cast<CY*>(o)); }},
    {"VarDateFromUI1", VT_UI1, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromUI1(value_of<BYTE>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromI2", VT_I2, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromI2(value_of<SHORT>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromI4", VT_I4, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromI4(value_of<LONG>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromI8", VT_I8, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromI8(value_of<LONG64>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromR4", VT_R4, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromR4(value_of<FLOAT>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromR8", VT_R8, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromR8(value_of<DOUBLE>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromCy", VT_CY, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromCy(value_of<CY>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromBool", VT_BOOL, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromBool(value_of<VARIANT_BOOL>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromI1", VT_I1, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromI1(value_of<CHAR>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromUI2", VT_UI2, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromUI2(value_of<USHORT>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromUI4", VT_UI4, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromUI4(value_of<ULONG>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromUI8", VT_UI8, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromUI8(value_of<ULONG64>(in), static_cast<DATE*>(o)); }},
    {"VarDateFromDec", VT_DECIMAL, VT_DATE, [](const VARIANT& in, void* o) { return VarDateFromDec(&in.decVal, static_cast<DATE*>(o)); }},
    {"VarBoolFromUI1", VT_UI1, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromUI1(value_of<BYTE>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromI2", VT_I2, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromI2(value_of<SHORT>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromI4", VT_I4, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromI4(value_of<LONG>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromI8", VT_I8, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromI8(value_of<LONG64>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromR4", VT_R4, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromR4(value_of<FLOAT>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromR8", VT_R8, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromR8(value_of<DOUBLE>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromCy", VT_CY, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromCy(value_of<CY>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromDate", VT_DATE, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromDate(value_of<DATE>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromI1", VT_I1, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromI1(value_of<CHAR>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromUI2", VT_UI2, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromUI2(value_of<USHORT>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromUI4", VT_UI4, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromUI4(value_of<ULONG>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromUI8", VT_UI8, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromUI8(value_of<ULONG64>(in), static_cast<VARIANT_BOOL*>(o)); }},
    {"VarBoolFromDec", VT_DECIMAL, VT_BOOL, [](const VARIANT& in, void* o) { return VarBoolFromDec(&in.decVal, static_cast<VARIANT_BOOL*>(o)); }},
    {"VarI1FromUI1", VT_UI1, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromUI1(value_of<BYTE>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromI2", VT_I2, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromI2(value_of<SHORT>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromI4", VT_I4, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromI4(value_of<LONG>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromI8", VT_I8, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromI8(value_of<LONG64>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromR4", VT_R4, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromR4(value_of<FLOAT>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromR8", VT_R8, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromR8(value_of<DOUBLE>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromCy", VT_CY, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromCy(value_of<CY>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromDate", VT_DATE, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromDate(value_of<DATE>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromBool", VT_BOOL, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromBool(value_of<VARIANT_BOOL>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromUI2", VT_UI2, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromUI2(value_of<USHORT>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromUI4", VT_UI4, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromUI4(value_of<ULONG>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromUI8", VT_UI8, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromUI8(value_of<ULONG64>(in), static_cast<CHAR*>(o)); }},
    {"VarI1FromDec", VT_DECIMAL, VT_I1, [](const VARIANT& in, void* o) { return VarI1FromDec(&in.decVal, static_cast<CHAR*>(o)); }},
    {"VarUI2FromUI1", VT_UI1, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromUI1(value_of<BYTE>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromI2", VT_I2, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromI2(value_of<SHORT>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromI4", VT_I4, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromI4(value_of<LONG>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromI8", VT_I8, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromI8(value_of<LONG64>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromR4", VT_R4, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromR4(value_of<FLOAT>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromR8", VT_R8, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromR8(value_of<DOUBLE>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromCy", VT_CY, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromCy(value_of<CY>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromDate", VT_DATE, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromDate(value_of<DATE>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromBool", VT_BOOL, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromBool(value_of<VARIANT_BOOL>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromI1", VT_I1, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromI1(value_of<CHAR>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromUI4", VT_UI4, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromUI4(value_of<ULONG>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromUI8", VT_UI8, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromUI8(value_of<ULONG64>(in), static_cast<USHORT*>(o)); }},
    {"VarUI2FromDec", VT_DECIMAL, VT_UI2, [](const VARIANT& in, void* o) { return VarUI2FromDec(&in.decVal, static_cast<USHORT*>(o)); }},
    {"VarUI4FromUI1", VT_UI1, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromUI1(value_of<BYTE>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromI2", VT_I2, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromI2(value_of<SHORT>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromI4", VT_I4, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromI4(value_of<LONG>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromI8", VT_I8, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromI8(value_of<LONG64>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromR4", VT_R4, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromR4(value_of<FLOAT>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromR8", VT_R8, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromR8(value_of<DOUBLE>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromCy", VT_CY, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromCy(value_of<CY>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromDate", VT_DATE, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromDate(value_of<DATE>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromBool", VT_BOOL, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromBool(value_of<VARIANT_BOOL>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromI1", VT_I1, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromI1(value_of<CHAR>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromUI2", VT_UI2, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromUI2(value_of<USHORT>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromUI8", VT_UI8, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromUI8(value_of<ULONG64>(in), static_cast<ULONG*>(o)); }},
    {"VarUI4FromDec", VT_DECIMAL, VT_UI4, [](const VARIANT& in, void* o) { return VarUI4FromDec(&in.decVal, static_cast<ULONG*>(o)); }},
    {"VarUI8FromUI1", VT_UI1, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromUI1(value_of<BYTE>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromI2", VT_I2, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromI2(value_of<SHORT>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromI4", VT_I4, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromI4(value_of<LONG>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromI8", VT_I8, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromI8(value_of<LONG64>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromR4", VT_R4, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromR4(value_of<FLOAT>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromR8", VT_R8, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromR8(value_of<DOUBLE>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromCy", VT_CY, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromCy(value_of<CY>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromDate", VT_DATE, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromDate(value_of<DATE>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromBool", VT_BOOL, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromBool(value_of<VARIANT_BOOL>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromI1", VT_I1, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromI1(value_of<CHAR>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromUI2", VT_UI2, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromUI2(value_of<USHORT>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromUI4", VT_UI4, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromUI4(value_of<ULONG>(in), static_cast<ULONG64*>(o)); }},
    {"VarUI8FromDec", VT_DECIMAL, VT_UI8, [](const VARIANT& in, void* o) { return VarUI8FromDec(&in.decVal, static_cast<ULONG64*>(o)); }},
    {"VarDecFromUI1", VT_UI1, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromUI1(value_of<BYTE>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromI2", VT_I2, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromI2(value_of<SHORT>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromI4", VT_I4, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromI4(value_of<LONG>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromI8", VT_I8, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromI8(value_of<LONG64>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromR4", VT_R4, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromR4(value_of<FLOAT>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromR8", VT_R8, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromR8(value_of<DOUBLE>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromCy", VT_CY, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromCy(value_of<CY>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromDate", VT_DATE, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromDate(value_of<DATE>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromBool", VT_BOOL, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromBool(value_of<VARIANT_BOOL>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromI1", VT_I1, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromI1(value_of<CHAR>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromUI2", VT_UI2, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromUI2(value_of<USHORT>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromUI4", VT_UI4, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromUI4(value_of<ULONG>(in), static_cast<DECIMAL*>(o)); }},
    {"VarDecFromUI8", VT_UI8, VT_DECIMAL, [](const VARIANT& in, void* o) { return VarDecFromUI8(value_of<ULONG64>(in), static_cast<DECIMAL*>(o)); }},
};

size_t value_size(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_R4: return 4;
        case VT_DECIMAL: return sizeof(DECIMAL);
        default: return 8;
    }
}

// Each entry point converts its own pair of types, answering what
// VariantChangeType answers for the same values: values at and past the
// edges of every type, fractions that round either way.
TEST(VarConversions, EveryPairConvertsItsTypesAsVariantChangeTypeDoes) {
    const double values[] = {0,     1,      -1,    2.5,     -2.5,  0.5,  127,   128,   255,
                             256,   -129,   32767.5, 40000, -40000, 65536, 3e9,  -3e9,  1e19,
                             1e300, 2958465.5, -657434, 922337203685477.0};
    int compared = 0;
    for (const Entry& e : kEntries) {
        for (double x : values) {
            Var real, source;
            real.vt = VT_R8;
            real.dblVal = x;
            if (FAILED(VariantChangeType(&source, &real, 0, e.from))) continue;
            Var expected;
            HRESULT want = VariantChangeType(&expected, &source, 0, e.to);
            alignas(16) unsigned char got[16] = {};
            HRESULT hr = e.call(source, got);
            ASSERT_EQ(want, hr) << e.name << "(" << x << ")";
            if (FAILED(hr)) continue;
            if (e.to == VT_DECIMAL) {
                DECIMAL d;
                std::memcpy(&d, got, sizeof d);
                EXPECT_EQ(0, d.wReserved) << e.name;
                EXPECT_EQ(expected.decVal.signscale, d.signscale) << e.name << "(" << x << ")";
                EXPECT_EQ(expected.decVal.Hi32, d.Hi32) << e.name << "(" << x << ")";
                EXPECT_EQ(expected.decVal.Lo64, d.Lo64) << e.name << "(" << x << ")";
            } else {
                EXPECT_EQ(0, std::memcmp(&expected.llVal, got, value_size(e.to))) << e.name << "(" << x << ")";
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 1500);
}

// Where the platform's entry points answer otherwise than a conversion of
// VARIANTs: the text of a boolean, one part of a date, null arguments.
TEST(VarConversions, TheirOwnAnswers) {
    BSTR text = nullptr;
    ASSERT_EQ(S_OK, VarBstrFromBool(VARIANT_TRUE, LANG_ENGLISH_US, 0, &text));
    EXPECT_EQ(u"True", text_of(text));
    SysFreeString(text);
    ASSERT_EQ(S_OK, VarBstrFromBool(5, LANG_ENGLISH_US, 0, &text));  // any non-zero value is true
    EXPECT_EQ(u"True", text_of(text));
    SysFreeString(text);
    ASSERT_EQ(S_OK, VarBstrFromBool(VARIANT_FALSE, LANG_ENGLISH_US, 0, &text));
    EXPECT_EQ(u"False", text_of(text));
    SysFreeString(text);

    const struct {
        ULONG flags;
        const char16_t* text;
    } dates[] = {{0, u"5/17/2024 6:00:00 PM"}, {VAR_DATEVALUEONLY, u"5/17/2024"}, {VAR_TIMEVALUEONLY, u"6:00:00 PM"}};
    for (const auto& d : dates) {
        ASSERT_EQ(S_OK, VarBstrFromDate(45429.75, LANG_ENGLISH_US, d.flags, &text)) << d.flags;
        EXPECT_EQ(d.text, text_of(text));
        SysFreeString(text);
        DATE back = -1;
        ASSERT_EQ(S_OK, VarDateFromStr(u"5/17/2024 6:00 PM", LANG_ENGLISH_US, d.flags, &back));
        EXPECT_EQ(d.flags == VAR_DATEVALUEONLY ? 45429 : d.flags == VAR_TIMEVALUEONLY ? 0.75 : 45429.75, back);
    }

    ASSERT_EQ(S_OK, VarBstrFromR8(1.5, 0x0407, 0, &text));
    EXPECT_EQ(u"1,5", text_of(text));
    SysFreeString(text);
    double r8 = 0;
    ASSERT_EQ(S_OK, VarR8FromStr(u"1.234,5", 0x0407, 0, &r8));
    EXPECT_EQ(1234.5, r8);
    BYTE byte = 0;
    ASSERT_EQ(S_OK, VarUI1FromBool(VARIANT_TRUE, &byte));
    EXPECT_EQ(255, byte);
    ULONG64 wide = 0;
    ASSERT_EQ(S_OK, VarUI8FromBool(VARIANT_TRUE, &wide));
    EXPECT_EQ(~0ull, wide);
    SHORT small = 0;
    EXPECT_EQ(DISP_E_OVERFLOW, VarI2FromR8(32767.5, &small));
    ASSERT_EQ(S_OK, VarI2FromR8(-32768.5, &small));  // half to even
    EXPECT_EQ(-32768, small);
    FLOAT r4 = 1;
    EXPECT_EQ(DISP_E_OVERFLOW, VarR4FromStr(u"1e-50", LANG_ENGLISH_US, 0, &r4));  // text below a float's range
    ASSERT_EQ(S_OK, VarR4FromR8(1e-50, &r4));                                       // a double is rounded to zero
    EXPECT_EQ(0.0f, r4);
    DECIMAL dec;
    std::memset(&dec, 0xFF, sizeof dec);
    ASSERT_EQ(S_OK, VarDecFromR8(0.1, &dec));
    EXPECT_EQ(1, dec.scale);
    EXPECT_EQ(1u, dec.Lo64);
    ASSERT_EQ(S_OK, VarR8FromDec(&dec, &r8));
    EXPECT_EQ(0.1, r8);
    CY cy = {};
    ASSERT_EQ(S_OK, VarCyFromI4(5, &cy));
    EXPECT_EQ(50000, cy.int64);
    ASSERT_EQ(S_OK, VarR8FromCy(cy, &r8));
    EXPECT_EQ(5.0, r8);
    LONG64 i8 = 0;
    ASSERT_EQ(S_OK, VarI8FromI1(-5, &i8));
    EXPECT_EQ(-5, i8);

    LONG l = 0;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VarI4FromStr(nullptr, LANG_ENGLISH_US, 0, &l));
    EXPECT_EQ(E_INVALIDARG, VarI4FromStr(u"12", LANG_ENGLISH_US, 0, nullptr));
    EXPECT_EQ(DISP_E_BADVARTYPE, VarI4FromDisp(nullptr, LANG_ENGLISH_US, &l));
    EXPECT_EQ(E_INVALIDARG, VarBstrFromI4(1, LANG_ENGLISH_US, 0, nullptr));
    EXPECT_EQ(E_INVALIDARG, VarI4FromDec(nullptr, &l));

    kvtest::CountingObject object;  // its default member is 42
    ASSERT_EQ(S_OK, VarI2FromDisp(&object, LANG_ENGLISH_US, &small));
    EXPECT_EQ(42, small);
    ASSERT_EQ(S_OK, VarBstrFromDisp(&object, LANG_ENGLISH_US, 0, &text));
    EXPECT_EQ(u"42", text_of(text));
    SysFreeString(text);
    EXPECT_EQ(1u, object.refs());
}

std::string digits_of(const NUMPARSE& np, const BYTE* digits) {
    std::string out;
    for (int i = 0; i < np.cDig; ++i) out += "0123456789ABCDEF"[digits[i] & 15];
    return out;
}

// The scanner as the platform scans: what it takes, the digits it keeps
// and the flags it reports.
TEST(ParseNumber, ScansWhatTheFlagsAllow) {
    constexpr ULONG std_flags = NUMPRS_STD, neg = NUMPRS_NEG;
    const struct {
        const char16_t* text;
        ULONG in;
        LCID lcid;
        int room;
        HRESULT hr;
        const char* digits;
        ULONG out;
        int used, shift, power;
    } cases[] = {
        {u"0", std_flags, LANG_ENGLISH_US, 30, S_OK, "0", 0, 1, 0, 0},
        {u"  12  ", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", NUMPRS_LEADING_WHITE | NUMPRS_TRAILING_WHITE, 6, 0, 0},
        {u"-12", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", NUMPRS_LEADING_MINUS | neg, 3, 0, 0},
        {u"12-", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", NUMPRS_TRAILING_MINUS | neg, 3, 0, 0},
        {u"(12)", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", NUMPRS_PARENS | neg, 4, 0, 0},
        {u"(-1)", std_flags, LANG_ENGLISH_US, 30, S_OK, "1", NUMPRS_PARENS | NUMPRS_LEADING_MINUS | neg, 4, 0, 0},
        {u"1.5", std_flags, LANG_ENGLISH_US, 30, S_OK, "15", NUMPRS_DECIMAL, 3, 0, -1},
        {u".5", std_flags, LANG_ENGLISH_US, 30, S_OK, "5", NUMPRS_DECIMAL, 2, 0, -1},
        {u"1,234", std_flags, LANG_ENGLISH_US, 30, S_OK, "1234", NUMPRS_THOUSANDS, 5, 0, 0},
        {u"1,,2", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", NUMPRS_THOUSANDS, 4, 0, 0},
        {u",5", std_flags, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "", 0, 0, 0, 0},
        {u"1E-3", std_flags, LANG_ENGLISH_US, 30, S_OK, "1", NUMPRS_EXPONENT, 4, 0, -3},
        {u"1.5e+2", std_flags, LANG_ENGLISH_US, 30, S_OK, "15", NUMPRS_DECIMAL | NUMPRS_EXPONENT, 6, 0, 1},
        {u"1e", std_flags, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "1", NUMPRS_EXPONENT, 0, 0, 0},
        {u"1d3", std_flags, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "1", 0, 0, 0, 0},
        {u"&H1f", std_flags, LANG_ENGLISH_US, 30, S_OK, "1F", NUMPRS_HEX_OCT, 4, 4, 0},
        {u"&O17", std_flags, LANG_ENGLISH_US, 30, S_OK, "17", NUMPRS_HEX_OCT, 4, 3, 0},
        {u"&H", std_flags, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "", NUMPRS_HEX_OCT, 0, 4, 0},
        {u"$-12", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", NUMPRS_CURRENCY | NUMPRS_LEADING_MINUS | neg, 4, 0, 0},
        {u"12$", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", NUMPRS_CURRENCY, 3, 0, 0},
        {u"1 2", std_flags, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "1", NUMPRS_TRAILING_WHITE, 0, 0, 0},
        {u"--1", std_flags, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "", NUMPRS_LEADING_MINUS | neg, 0, 0, 0},
        {u"  ", std_flags, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "", NUMPRS_LEADING_WHITE, 0, 0, 0},
        {u"0.000123", std_flags, LANG_ENGLISH_US, 30, S_OK, "123", NUMPRS_DECIMAL, 8, 0, -6},
        {u"1230000", std_flags, LANG_ENGLISH_US, 30, S_OK, "123", 0, 7, 0, 4},
        {u"00012", std_flags, LANG_ENGLISH_US, 30, S_OK, "12", 0, 5, 0, 0},
        {u"1234567", std_flags, LANG_ENGLISH_US, 3, S_OK, "123", NUMPRS_INEXACT, 7, 0, 4},  // room for three
        {u"1230000", std_flags, LANG_ENGLISH_US, 3, S_OK, "123", 0, 7, 0, 4},
        {u"0.00012345", std_flags, LANG_ENGLISH_US, 3, S_OK, "123", NUMPRS_DECIMAL | NUMPRS_INEXACT, 10, 0, -6},
        {u"12abc", NUMPRS_STD & ~NUMPRS_USE_ALL, LANG_ENGLISH_US, 30, S_OK, "12", 0, 2, 0, 0},  // stops where it may
        {u"1,234", NUMPRS_DECIMAL, LANG_ENGLISH_US, 30, S_OK, "1", 0, 1, 0, 0},
        {u"-1", NUMPRS_LEADING_PLUS, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "", 0, 0, 0, 0},
        {u" 1", 0, LANG_ENGLISH_US, 30, DISP_E_TYPEMISMATCH, "", 0, 0, 0, 0},
        {u"1,5", std_flags, 0x0407, 30, S_OK, "15", NUMPRS_DECIMAL, 3, 0, -1},
        {u"1.500,25", std_flags, 0x0407, 30, S_OK, "150025", NUMPRS_DECIMAL | NUMPRS_THOUSANDS, 8, 0, -2},
        {u"12 \u20AC", std_flags, 0x0407, 30, S_OK, "12", NUMPRS_CURRENCY | NUMPRS_TRAILING_WHITE, 4, 0, 0},
        {u"$12", std_flags, 0x0407, 30, DISP_E_TYPEMISMATCH, "", 0, 0, 0, 0},
        {u"1 500,25", std_flags, 0x040C, 30, S_OK, "150025", NUMPRS_DECIMAL | NUMPRS_THOUSANDS, 8, 0, -2},
    };
    for (const auto& c : cases) {
        NUMPARSE np = {c.room, c.in, 0, 0, 0, 0};
        BYTE digits[64] = {};
        EXPECT_EQ(c.hr, VarParseNumFromStr(c.text, c.lcid, 0, &np, digits)) << kvtest::u8(c.text);
        EXPECT_EQ(c.digits, digits_of(np, digits)) << kvtest::u8(c.text);
        EXPECT_EQ(c.out, np.dwOutFlags) << kvtest::u8(c.text);
        EXPECT_EQ(c.used, np.cchUsed) << kvtest::u8(c.text);
        EXPECT_EQ(c.shift, np.nBaseShift) << kvtest::u8(c.text);
        if (c.hr == S_OK) {
            EXPECT_EQ(c.power, np.nPwr10) << kvtest::u8(c.text);
        }
    }
    NUMPARSE np = {30, NUMPRS_STD, 0, 0, 0, 0};
    BYTE digits[30];
    EXPECT_EQ(E_INVALIDARG, VarParseNumFromStr(nullptr, LANG_ENGLISH_US, 0, &np, digits));
    EXPECT_EQ(E_INVALIDARG, VarParseNumFromStr(u"1", LANG_ENGLISH_US, 0, nullptr, digits));
    EXPECT_EQ(E_INVALIDARG, VarParseNumFromStr(u"1,5", 0x0439, 0, &np, digits));  // a locale without a number form
}

std::string shown(const VARIANT& v) {
    Var text;
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return "?";
    return kvtest::u8(text_of(text.bstrVal));
}

// The type chosen among those allowed, and its value.
TEST(ParseNumber, ValuesTakeTheFirstAllowedTypeThatHoldsThem) {
    constexpr ULONG all = 0xFFFFFFFF, ints = VTBIT_I2 | VTBIT_I4, unsigned_ints = VTBIT_UI1 | VTBIT_UI2 | VTBIT_UI4 | VTBIT_UI8;
    const struct {
        const char16_t* text;
        ULONG bits;
        HRESULT hr;
        VARTYPE vt;
        const char* value;
    } cases[] = {
        {u"12", all, S_OK, VT_I1, "12"},
        {u"150", all, S_OK, VT_UI1, "150"},
        {u"-150", all, S_OK, VT_I2, "-150"},
        {u"40000", all, S_OK, VT_UI2, "40000"},
        {u"-40000", all, S_OK, VT_I4, "-40000"},
        {u"3000000000", all, S_OK, VT_UI4, "3000000000"},
        {u"-3000000000", all, S_OK, VT_I8, "-3000000000"},
        {u"10000000000000000000", all, S_OK, VT_UI8, "10000000000000000000"},
        {u"1e20", all, S_OK, VT_R4, "1E+20"},
        {u"1.5", all, S_OK, VT_R4, "1.5"},
        {u"1e39", all, S_OK, VT_R8, "1E+39"},                  // past a float
        {u"1e-50", all, S_OK, VT_R8, "1E-50"},                 // below a float
        {u"1.5", ints | VTBIT_R8, S_OK, VT_R8, "1.5"},         // a fraction prefers a real
        {u"1.5", VTBIT_I4 | VTBIT_CY, S_OK, VT_CY, "1.5"},
        {u"1.5", VTBIT_I2 | VTBIT_DECIMAL, S_OK, VT_DECIMAL, "1.5"},
        {u"2.5", VTBIT_I4, S_OK, VT_I4, "2"},                  // else rounds half to even
        {u"3.5", unsigned_ints, S_OK, VT_UI1, "4"},
        {u"3000000000", ints | VTBIT_R8, S_OK, VT_R8, "3000000000"},
        {u"3000000000", VTBIT_I4, DISP_E_OVERFLOW, VT_EMPTY, ""},
        {u"-12", unsigned_ints, DISP_E_OVERFLOW, VT_EMPTY, ""},
        {u"12", 0, DISP_E_OVERFLOW, VT_EMPTY, ""},
        {u"&HFFFF", all, S_OK, VT_I2, "-1"},                   // bits in the width of the type
        {u"&HFFFF", VTBIT_I4, S_OK, VT_I4, "65535"},
        {u"&H8000", ints, S_OK, VT_I2, "-32768"},
        {u"&HFFFF", VTBIT_R8, S_OK, VT_R8, "65535"},
        {u"79228162514264337593543950335", VTBIT_DECIMAL, S_OK, VT_DECIMAL, "79228162514264337593543950335"},
        {u"79228162514264337593543950336", VTBIT_DECIMAL, DISP_E_OVERFLOW, VT_EMPTY, ""},
        {u"922337203685477.5807", VTBIT_CY, S_OK, VT_CY, "922337203685477.5807"},
        {u"922337203685477.5808", VTBIT_CY, DISP_E_OVERFLOW, VT_EMPTY, ""},
        {u"1e309", all, DISP_E_OVERFLOW, VT_EMPTY, ""},
        {u"1e-400", VTBIT_R8, S_OK, VT_R8, "0"},
    };
    for (const auto& c : cases) {
        NUMPARSE np = {40, NUMPRS_STD, 0, 0, 0, 0};
        BYTE digits[40];
        ASSERT_EQ(S_OK, VarParseNumFromStr(c.text, LANG_ENGLISH_US, 0, &np, digits)) << kvtest::u8(c.text);
        Var value;
        EXPECT_EQ(c.hr, VarNumFromParseNum(&np, digits, c.bits, &value)) << kvtest::u8(c.text) << " " << c.bits;
        EXPECT_EQ(c.vt, value.vt) << kvtest::u8(c.text) << " " << c.bits;
        if (c.hr == S_OK) {
            EXPECT_EQ(c.value, shown(value)) << kvtest::u8(c.text) << " " << c.bits;
        }
    }
}

}  // namespace
