// Tests with known outcomes for the self-test of check_differences.py (this
// binary is not registered with CTest).
#include <gtest/gtest.h>

TEST(Fixture, Passes) { EXPECT_EQ(2 + 2, 4); }
TEST(Fixture, Fails) { EXPECT_EQ(2 + 2, 5); }
TEST(Fixture, Skips) { GTEST_SKIP() << "skipped on purpose"; }

class Param : public testing::TestWithParam<int> {};
TEST_P(Param, Positive) { EXPECT_GT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Values, Param, testing::Values(1, 2));
