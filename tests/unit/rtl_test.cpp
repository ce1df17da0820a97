#include <gtest/gtest.h>
#include "rtl.h"
TEST(Rtl, Placeholder) { EXPECT_EQ(Round(2.5), 3); }
