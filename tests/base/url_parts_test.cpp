// Query strings of request targets, read with the standard form decoding.
#include "base/url_parts.h"

#include <gtest/gtest.h>

namespace tavek::url {
namespace {

TEST(ParseQuery, DecodesPairsAndDropsEmptyValues) {
  struct Case {
    const char* target;
    QueryParams expected;
  } cases[] = {
      {"/api/client/update", {}},
      {"/api/client/update?", {}},
      {"/p?channel=test", {{"channel", {"test"}}}},
      {"/p?channel=a+b&x=%41%2b", {{"channel", {"a b"}}, {"x", {"A+"}}}},
      {"/p?channel=&x=1&flag&=v", {{"", {"v"}}, {"x", {"1"}}}},
      {"/p?channel=test&channel=stable", {{"channel", {"test", "stable"}}}},
      {"/p?channel=%zz%4&y=100%", {{"channel", {"%zz%4"}}, {"y", {"100%"}}}},
      {"/p?n=%D8%B9%D8%B1%D8%A8%D9%8A", {{"n", {"عربي"}}}},
      {"/p?n=%FF", {{"n", {"\xEF\xBF\xBD"}}}},
      {"/p?na%6De=v#frag&x=1", {{"name", {"v"}}}},
      {"/p?a=1;b=2", {{"a", {"1;b=2"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query(c.target), c.expected) << c.target;
  EXPECT_EQ(first_query_value(parse_query("/p?channel=&channel=+test+&channel=x"), "channel"), " test ");
  EXPECT_EQ(first_query_value(parse_query("/p?other=1"), "channel"), std::nullopt);
}

}  // namespace
}  // namespace tavek::url
