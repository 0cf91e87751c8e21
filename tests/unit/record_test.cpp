#include <gtest/gtest.h>

#include "driver/tarvex_ori_data.h"

TEST(Record, Placeholder) { EXPECT_EQ(sizeof(TARVEX_ORI_Data_t), 4879u); }
