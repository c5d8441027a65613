/*
 * Checks that context moves the old message to the front of the causes, and how debug lays out one
 * cause versus several.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, DisplaysOutermostMessageOnly) {
  auto e = base::Error("inner").context("outer");
  EXPECT_EQ(e.display(), "outer");
  EXPECT_EQ(e.debug(), "outer\n\nCaused by:\n    inner");
}

TEST(Error, DebugNumbersSeveralCauses) {
  auto e = base::Error("root").context("middle").context("top");
  EXPECT_EQ(e.debug(), "top\n\nCaused by:\n    0: middle\n    1: root");
  EXPECT_EQ(base::Error("alone").debug(), "alone");
}

}  // namespace
