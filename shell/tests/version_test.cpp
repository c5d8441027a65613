/*
 * Checks that shell::Version parses semantic-version strings, drops build metadata when printed,
 * rejects malformed input, and that compare orders a chain of versions by precedence, testing each
 * neighbouring pair in both directions and each version against itself.
 */
#include <gtest/gtest.h>

#include "shell/context.hpp"

namespace {

TEST(Version, ParsesAndRejects) {
  shell::Version v;
  ASSERT_TRUE(shell::Version::parse("0.1.0", v));
  EXPECT_EQ(v.to_string(), "0.1.0");
  ASSERT_TRUE(shell::Version::parse("1.2.3-rc.1+build.5", v));
  EXPECT_EQ(v.to_string(), "1.2.3-rc.1");
  // Rejects empty text, too few or too many parts, a leading zero, a non-digit part, an empty
  // pre-release, a prefix and an empty part.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "v1.2.3", "1..3"}) {
    EXPECT_FALSE(shell::Version::parse(bad, v)) << bad;
  }
}

TEST(Version, OrdersByPrecedence) {
  const char* ascending[] = {
      "0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1", "0.1.0",
      "0.1.1",       "0.2.0",         "0.10.0",           "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    shell::Version a, b;
    ASSERT_TRUE(shell::Version::parse(ascending[i], a));
    ASSERT_TRUE(shell::Version::parse(ascending[i + 1], b));
    EXPECT_LT(compare(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare(b, a), 0);
    EXPECT_EQ(compare(a, a), 0);
  }
}

}  // namespace
