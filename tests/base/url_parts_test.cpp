// Query strings of request targets, read with the standard form decoding, the one-piece match of
// route paths, and the loopback addresses.
#include "base/url_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(PieceBetween, OnePieceWithoutSlashAndNothingElse) {
  const std::string huge(1000000, 'a');
  struct Case {
    std::string path;
    std::optional<std::string> piece;
  } cases[] = {
      {"/o/15/act", "15"},           {"/o/" + huge + "/act", huge},
      {"/o//act", std::nullopt},     {"/o/act", std::nullopt},
      {"/o/1/2/act", std::nullopt},  {"/o/15/act/", std::nullopt},
      {"/x/o/15/act", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = piece_between(c.path, "/o/", "/act");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.piece) << c.path.substr(0, 40);
  }
}

TEST(LoopbackAddress, Forms) {
  struct {
    const char* text;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},
               {"127.9.8.7", true},
               {"::1", true},
               {"::1%lo", true},
               {"::ffff:127.0.0.1", true},
               {"::ffff:10.0.0.1", false},
               {"10.0.0.1", false},
               {"fe80::1%eth0", false},
               {"", false},
               {"localhost", false},
               {"127.1", false}};
  for (const auto& c : cases) EXPECT_EQ(loopback_ip(c.text), c.loopback) << c.text;
}

}  // namespace
}  // namespace tavek::url
