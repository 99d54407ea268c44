#include <gtest/gtest.h>
TEST(GgufFile, Placeholder) {}
