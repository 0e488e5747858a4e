#include "praxle/base/fatal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Fatal, WritesOneLineAndAborts) {
    EXPECT_DEATH(praxle::fatal("boom"),
                 "^Praxle panicked at .*fatal_test\\.cpp:[0-9]+:[0-9]+: boom\n");
}

TEST(Fatal, AssertCarriesItsMessage) {
    int value = 1;
    EXPECT_DEATH(PRAXLE_ASSERT(value == 2, "value must be two"), "value must be two");
}

}  // namespace
