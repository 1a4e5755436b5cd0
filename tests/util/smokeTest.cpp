/*
 * Asserts nothing beyond the program building, linking and starting.
 */
#include <gtest/gtest.h>

TEST(Build, LinksTheCoreLibrary) { SUCCEED(); }
