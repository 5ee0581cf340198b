// The name holder under a double-byte code page (the binary runs with
// KVSTG_ACP=932).
#include <gtest/gtest.h>

#include <string>

#include "foundation/ansi_string.h"

namespace {

TEST(CAnsiStringDoubleByte, ThirtyOneDoubleByteCharactersTakeSixtyTwoBytes) {
    ASSERT_EQ(932u, GetACP());
    std::u16string name(31, u'\u3042');  // HIRAGANA LETTER A, two bytes in 932
    CAnsiString s;
    s = name.c_str();
    EXPECT_EQ(62, s.GetLength());
    EXPECT_TRUE(IsDBCSLeadByte(static_cast<BYTE>(s.GetText()[0])));

    BSTR back = s.AllocSysString();
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(name, std::u16string(back, SysStringLen(back)));
    SysFreeString(back);
}

}  // namespace
