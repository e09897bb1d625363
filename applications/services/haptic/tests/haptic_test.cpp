#include <gtest/gtest.h>
TEST(HapticService, Placeholder) {}
