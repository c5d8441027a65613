/*
 * Tests parse_json_bounded, which parses JSON text but cuts nesting past a depth bound and reports
 * the cut. Values within the bound must come back whole. Deeper values must come back marked
 * too_deep, keeping their shallower parts. Malformed text must give a discarded value.
 */
#include "shell/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::Json;

// Makes `levels` openers followed by as many closers, so nested(3) is "[[[]]]", a value 3 levels
// deep.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, ValuesUpToTheBoundParseWhole) {
  // With no bound given, 128 levels still parse whole, which matches the limit named by
  // too_deep_text.
  auto at_bound = shell::parse_json_bounded(nested(128));
  EXPECT_FALSE(at_bound.too_deep);
  EXPECT_EQ(at_bound.value.dump(), nested(128));
  auto object = shell::parse_json_bounded(R"({"a":{"b":[1,{"c":2}]}})", 4);
  EXPECT_FALSE(object.too_deep);
  EXPECT_EQ(object.value, Json::parse(R"({"a":{"b":[1,{"c":2}]}})"));
}

TEST(JsonDepth, DeeperValuesAreCutAndReported) {
  struct Row {
    std::string text;
    std::size_t bound;
    Json rest;
  };
  // With bound 2, {"a":[[1]]} keeps the object (level 1) and the array under "a" (level 2) but
  // drops its inner array (level 3), leaving {"a":[]}. In [{"a":{}}] the object under "a" is at
  // level 3, so the whole key goes and [{}] is left. A null `rest` means only the flag is checked.
  const std::vector<Row> rows = {
      {nested(129), 128, Json()},
      {R"({"id":"x","args":{"a":)" + nested(100000) + "}}", 128, Json()},
      {R"({"a":[[1]],"b":2})", 2, Json::parse(R"({"a":[],"b":2})")},
      {R"([{"a":{}}])", 2, Json::parse(R"([{}])")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    auto parsed = shell::parse_json_bounded(row.text, row.bound);
    EXPECT_TRUE(parsed.too_deep);
    if (!row.rest.is_null()) {
      EXPECT_EQ(parsed.value, row.rest);
    }
  }
  // What is left of a deep call still names it.
  auto call = shell::parse_json_bounded(R"({"id":"x","args":{"a":)" + nested(100000) + "}}");
  EXPECT_EQ(call.value["id"], "x");
}

// Text that ends mid-array is not JSON at all, so it gives a discarded value rather than a depth
// report.
TEST(JsonDepth, NoJsonIsDiscarded) {
  auto parsed = shell::parse_json_bounded("[1,");
  EXPECT_TRUE(parsed.value.is_discarded());
  EXPECT_EQ(shell::too_deep_text(), "nested more than 128 levels deep");
}

}  // namespace
