// The name hash: the values other writers store in their name tables.
#include <gtest/gtest.h>

#include <kvplatform/platform.h>

namespace {

TEST(NameHash, MatchesTheValuesOtherWritersStore) {
    // Hashes that widl stored for these names in kvStg's type library.
    const struct {
        const char* name;
        ULONG hash;
    } cases[] = {{"STORAGELib", 0x0CB8}, {"kStream", 0x9471}, {"IkStream", 0x8B30}, {"Name", 0xF2F0},
                 {"EOF", 0x89F4}};
    for (const auto& c : cases) {
        ULONG value = LHashValOfNameSysA(SYS_WIN64, 0x409, c.name);
        EXPECT_EQ(c.hash, value & 0xFFFF) << c.name;
        EXPECT_EQ(0x00100000u, value & 0xFFFF0000) << c.name;
    }
    // Case does not matter, and the wide form agrees.
    EXPECT_EQ(LHashValOfNameSysA(SYS_WIN64, 0x409, "name"), LHashValOfNameSysA(SYS_WIN64, 0x409, "NAME"));
    EXPECT_EQ(LHashValOfNameSysA(SYS_WIN64, 0x409, "Name"), LHashValOfNameSys(SYS_WIN64, 0x409, u"Name"));
    EXPECT_EQ(0u, LHashValOfNameSysA(SYS_WIN64, 0x409, nullptr));
}

}  // namespace
