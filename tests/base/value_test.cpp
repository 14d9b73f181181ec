#include "base/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace tavek {
namespace {

TEST(Blank, FollowsTheOneDefinition) {
  const struct {
    Json v;
    bool blank;
  } cases[] = {
      {Json(), true},
      {Json(false), true},
      {Json(0), true},
      {Json(0u), true},
      {Json(0.0), true},
      {Json(-0.0), true},
      {Json(""), true},
      {Json::array(), true},
      {Json::object(), true},
      {Json(true), false},
      {Json(1), false},
      {Json(-1), false},
      {Json(0.5), false},
      {Json(std::numeric_limits<double>::quiet_NaN()), false},
      {Json(" "), false},
      {Json("0"), false},
      {Json("False"), false},
      {Json::array({nullptr}), false},
      {Json{{"a", nullptr}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value::is_blank(c.v), c.blank) << json::spaced(c.v);
    EXPECT_EQ(value::is_set(c.v), !c.blank) << json::spaced(c.v);
  }
  EXPECT_TRUE(value::is_blank(nullptr));
  EXPECT_FALSE(value::is_set(nullptr));
}

TEST(TextForm, WritesEachKind) {
  const struct {
    Json v;
    const char* text;
  } cases[] = {
      {Json("عمل 1"), "عمل 1"},
      {Json(" x "), " x "},
      {Json(42), "42"},
      {Json(-7), "-7"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(100.0), "100.0"},
      {Json(1e16), "1e+16"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(true), "True"},
      {Json(false), "False"},
      {json::parse(R"([1, "a", null])"), R"([1, "a", null])"},
      {json::parse(R"({"k": {"n": 2.0}})"), R"({"k": {"n": 2.0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value::text_form(c.v), c.text) << c.text;
}

TEST(TextForm, WritesNullAndAbsentAsTheCallerSays) {
  EXPECT_EQ(value::text_form(Json()), "");
  EXPECT_EQ(value::text_form(Json(), value::NullText::None), "None");
  EXPECT_EQ(value::text_form(nullptr), "");
  EXPECT_EQ(value::text_form(nullptr, value::NullText::None), "None");
}

TEST(Member, FindsMembersAndNeverThrows) {
  const Json doc = json::parse(R"({"a": 1, "b": null})");
  ASSERT_NE(value::member(doc, "a"), nullptr);
  EXPECT_EQ(*value::member(doc, "a"), 1);
  ASSERT_NE(value::member(doc, "b"), nullptr);
  EXPECT_TRUE(value::member(doc, "b")->is_null());
  EXPECT_EQ(value::member(doc, "c"), nullptr);
  EXPECT_EQ(value::member(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(value::member(Json("a"), "a"), nullptr);
  EXPECT_EQ(value::member(Json(), "a"), nullptr);
}

// The two text readers differ only on blank values that are not null: 0, false and empty lists are
// text for member_text and nothing for text_or_empty.
TEST(Member, ReadsMembersAsTextListsAndNull) {
  const Json doc = json::parse(R"({"s": "x", "n": 0, "f": false, "z": null, "l": [1], "e": [], "o": {}})");
  const struct {
    const char* name;
    const char* text;
    const char* text_or_empty;
  } cases[] = {
      {"s", "x", "x"},     {"n", "0", ""},  {"f", "False", ""}, {"z", "", ""},
      {"l", "[1]", "[1]"}, {"e", "[]", ""}, {"o", "{}", ""},    {"absent", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value::member_text(doc, c.name), c.text) << c.name;
    EXPECT_EQ(value::text_or_empty(doc, c.name), c.text_or_empty) << c.name;
  }
  EXPECT_EQ(value::text_or_empty(Json(7)), "7");
  EXPECT_EQ(value::text_or_empty(nullptr), "");
  EXPECT_EQ(value::member_text(Json("s"), "s"), "");

  EXPECT_EQ(value::member_or_null(doc, "n"), 0);
  EXPECT_TRUE(value::member_or_null(doc, "absent").is_null());
  EXPECT_TRUE(value::member_or_null(Json::array(), "n").is_null());
  EXPECT_EQ(value::list_or_empty(doc, "l"), Json::array({1}));
  EXPECT_EQ(value::list_or_empty(doc, "o"), Json::array());
  EXPECT_EQ(value::list_or_empty(doc, "absent"), Json::array());
}

// A parsed object has no room to spare: a new member moves the others to the larger list.
TEST(Member, SetMemberReplacesOrAppendsWithoutCopyingTheOthers) {
  Json doc = json::parse(R"({"a": 1, "list": [1, 2], "c": 100.0})");
  const Json::array_t* list = value::member(doc, "list")->get_ptr<const Json::array_t*>();
  value::set_member(doc, "a", "x");
  value::set_member(doc, "d", 100);
  value::set_member(doc, "e", Json::object());
  EXPECT_EQ(json::spaced(doc), R"({"a": "x", "list": [1, 2], "c": 100.0, "d": 100, "e": {}})");
  EXPECT_EQ(value::member(doc, "list")->get_ptr<const Json::array_t*>(), list);
}

}  // namespace
}  // namespace tavek

namespace tavek {
namespace {

TEST(WholeNumber, ReadsTheSystemsGrammar) {
  using value::whole_number;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Json v;
    std::optional<std::int64_t> plain;
    std::optional<std::int64_t> saturated;
  } cases[] = {
      {Json(45), 45, 45},
      {Json(-3), -3, -3},
      {Json(10.9), 10, 10},
      {Json(-10.9), -10, -10},
      {Json(true), 1, 1},
      {Json(false), 0, 0},
      {Json(" 45 "), 45, 45},
      {Json("+7"), 7, 7},
      {Json("-7"), -7, -7},
      {Json("7.5"), std::nullopt, std::nullopt},
      {Json("seven"), std::nullopt, std::nullopt},
      {Json(""), std::nullopt, std::nullopt},
      {Json("-"), std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
      {Json::object(), std::nullopt, std::nullopt},
      {Json(nan), std::nullopt, std::nullopt},
      {Json(inf), std::nullopt, std::nullopt},
      {Json(max), max, max},
      {Json(min), min, min},
      {Json(18446744073709551615u), std::nullopt, max},
      {Json(9.3e18), std::nullopt, max},
      {Json(-9.3e18), std::nullopt, min},
      {Json("9223372036854775808"), std::nullopt, max},
      {Json("-99999999999999999999"), std::nullopt, min},
      {Json("99999999999999999999x"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_number(c.v), c.plain) << json::spaced(c.v);
    EXPECT_EQ(whole_number(c.v, true), c.saturated) << json::spaced(c.v);
  }
  EXPECT_EQ(whole_number(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tavek
