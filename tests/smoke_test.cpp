/*
 * Checks that the command-line code links and one call returns non-null.
 */
#include <gtest/gtest.h>
#include "cli/cli.h"
TEST(Smoke, Builds) { EXPECT_NE(file_name_change_extension("a", "b"), nullptr); }
