// The name holder under a double-byte code page (the binary runs with
// KVSTG_ACP=932).
#include <gtest/gtest.h>

#include <string>

#include "foundation/ansi_string.h"

namespace {

// Wide text in the platform's units (char16_t here, wchar_t on the original platform).
using OleString = std::basic_string<OLECHAR>;

TEST(CAnsiStringDoubleByte, ThirtyOneDoubleByteCharactersTakeSixtyTwoBytes) {
    ASSERT_EQ(932u, GetACP());
    OleString name(31, OLECHAR(0x3042));  // HIRAGANA LETTER A, two bytes in 932
    CAnsiString s;
    s = name.c_str();
    EXPECT_EQ(62, s.GetLength());
    EXPECT_TRUE(IsDBCSLeadByte(static_cast<BYTE>(s.GetText()[0])));

    BSTR back = s.AllocSysString();
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(name, OleString(back, SysStringLen(back)));
    SysFreeString(back);
}

}  // namespace
