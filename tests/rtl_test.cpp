#include "platform/rtl/rtl_sysutils.h"

#include <gtest/gtest.h>

TEST(Format, Directives) { EXPECT_EQ(rtl::Format("a %s %d %x %%", "b", 12, 32), "a b 12 20 %"); }
