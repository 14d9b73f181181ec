/*
 * Checks how numbers become tenant codes, how typed login codes and technician numbers are brought
 * to one stored form, and how the technicians of a JSON document get their numbers. The two
 * normalizers answer bad input with an empty text, while make_code throws ValueError.
 * ensure_technician_numbers changes the document in place and returns whether it changed anything;
 * when it throws, the document stays as it was.
 */
#include "server/security/codes.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace tavek::security {
namespace {

// Six digits are a minimum width, so 1234567 keeps all seven. Text may have blanks around it, and
// a fraction is cut off, not rounded: 7.9 gives 7.
TEST(MakeCode, PadsToSixDigits) {
  EXPECT_EQ(make_code(1), "TV-000001");
  EXPECT_EQ(make_code(999999), "TV-999999");
  EXPECT_EQ(make_code(1234567), "TV-1234567");
  EXPECT_EQ(make_code(Json("42")), "TV-000042");
  EXPECT_EQ(make_code(Json(" 42 ")), "TV-000042");
  EXPECT_EQ(make_code(Json(7.9)), "TV-000007");
  EXPECT_THROW(make_code(Json("4x")), ValueError);
  EXPECT_THROW(make_code(Json::array()), ValueError);
}

// The prefix is optional and may be in either case, and Arabic and Persian digits count as digits.
// The length is limited as well as the value: "TV-0000042" means 42 but has seven digits and is
// refused. Zero, signs and blanks inside the code are refused too.
TEST(NormalizeTenantLoginCode, Table) {
  const std::pair<Json, std::string> cases[] = {
      {" tv-42 ", "TV-000042"},
      {"42", "TV-000042"},
      {"٤٢", "TV-000042"},
      {"Tv-۰۰۴۲", "TV-000042"},
      {42, "TV-000042"},
      {"TV-999999", "TV-999999"},
      {"TV-0000042", ""},
      {"1234567", ""},
      {"TV-000000", ""},
      {"0", ""},
      {0, ""},
      {"TV123", ""},
      {"TV- 123", ""},
      {"TV-", ""},
      {"TV-+12", ""},
      {"TV--12", ""},
      {"12.0", ""},
      {Json(), ""},
      {false, ""},
      {"TV-١٢٣", "TV-000123"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_tenant_login_code(input), expected) << json::compact(input);
  }
}

// The range is 1 to 10000, padded to five digits. An integer 7 is accepted but the floating-point
// 7.0 isn't.
TEST(NormalizeTechnicianNumber, Table) {
  const std::pair<Json, std::string> cases[] = {
      {"42", "00042"}, {"00042", "00042"}, {" 10000 ", "10000"},
      {"۴۲", "00042"}, {"٠٠٧", "00007"},   {7, "00007"},
      {"10001", ""},   {"0", ""},          {"000000", ""},
      {"12a", ""},     {"-5", ""},         {"1 2", ""},
      {Json(), ""},    {7.0, ""},          {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_technician_number(input), expected) << json::compact(input);
  }
}

// Lists the numbers in document order, with marks for entries that aren't objects or have no
// number. A techNumber that isn't text would make value() throw, so this is called after the
// numbering.
std::vector<std::string> numbers(const Json& doc) {
  std::vector<std::string> out;
  for (const Json& t : doc["techs"])
    out.push_back(t.is_object() ? t.value("techNumber", "<none>") : "<item>");
  return out;
}

// The number 1 of "a" means 00001, which "b" holds already because it comes earlier in the list.
// The list keeps its order; sorting decides merely who is numbered first.
TEST(EnsureTechnicianNumbers, FirstHolderKeepsDuplicatesAndMissingGetSmallestFree) {
  Json doc =
      json::parse(R"({"techs":[{"id":"b","techNumber":"00001"},{"id":"a","techNumber":1},{"id":"c"}]})");
  EXPECT_TRUE(ensure_technician_numbers(doc));
  // "a" and "c" wait; ordered by id text, "a" gets 00002.
  EXPECT_EQ(numbers(doc), (std::vector<std::string>{"00001", "00002", "00003"}));
  EXPECT_EQ(doc["techs"][1]["id"], "a");
}

// Text that reads as a number is sorted as one, so " -3 " comes before 9 and gets 00001, although
// it is fourth in the list.
TEST(EnsureTechnicianNumbers, NumericIdsFirstThenText) {
  Json doc = json::parse(R"({"techs":[{"id":"10"},{"id":9},{"id":"abc"},{"id":" -3 "},{"name":"no id"}]})");
  EXPECT_TRUE(ensure_technician_numbers(doc));
  // -3, 9, 10, then "" (missing id) before "abc".
  EXPECT_EQ(numbers(doc), (std::vector<std::string>{"00003", "00002", "00005", "00001", "00004"}));
}

// 00002 is taken, so the ids 1 and 3 get 00001 and 00003. The unusable "bad" counts as missing and
// becomes 00004, and the plain text entry uses up no number.
TEST(EnsureTechnicianNumbers, NumbersRiseAroundTakenOnes) {
  Json doc = json::parse(
      R"({"techs":[{"id":1},{"id":2,"techNumber":"00002"},{"id":3},"x",{"id":4,"techNumber":"bad"}]})");
  EXPECT_TRUE(ensure_technician_numbers(doc));
  EXPECT_EQ(numbers(doc), (std::vector<std::string>{"00001", "00002", "00003", "<item>", "00004"}));
  EXPECT_EQ(doc["techs"][3], "x");
}

TEST(EnsureTechnicianNumbers, CanonicalNumbersAreLeftAlone) {
  const Json original =
      json::parse(R"({"techs":[{"id":1,"techNumber":"00005","n":"x"},{"id":2,"techNumber":"00001"}]})");
  Json doc = original;
  EXPECT_FALSE(ensure_technician_numbers(doc));
  EXPECT_EQ(doc, original);

  // Each of these means 7 but isn't stored as "00007", so it is rewritten and reported as a
  // change.
  for (const Json& stored : {Json(7), Json("0007"), Json("٧")}) {
    Json one = {{"techs", Json::array({{{"id", "t"}, {"techNumber", stored}}})}};
    EXPECT_TRUE(ensure_technician_numbers(one));
    EXPECT_EQ(one["techs"][0]["techNumber"], "00007");
  }
}

// Without an array under "techs" there is nothing to number: no change, no exception and no list
// created.
TEST(EnsureTechnicianNumbers, DocumentsWithoutATechList) {
  for (const char* text : {R"({})", R"({"techs":{"a":1}})", R"([1,2])", R"({"techs":null})"}) {
    Json doc = json::parse(text);
    const Json before = doc;
    EXPECT_FALSE(ensure_technician_numbers(doc));
    EXPECT_EQ(doc, before);
  }
}

TEST(EnsureTechnicianNumbers, AtMostTenThousandTechnicians) {
  Json doc = {{"techs", Json::array()}};
  for (int i = 0; i < 10000; ++i) doc["techs"].push_back({{"id", i}});
  EXPECT_TRUE(ensure_technician_numbers(doc));
  EXPECT_EQ(doc["techs"][0]["techNumber"], "00001");
  EXPECT_EQ(doc["techs"][9999]["techNumber"], "10000");

  Json too_many = {{"techs", Json::array()}};
  for (int i = 0; i < 10000; ++i) too_many["techs"].push_back({{"id", i}});
  // The limit applies to the length of the list, so even an entry that would get no number makes
  // 10001 too many.
  too_many["techs"].push_back("not a technician");
  const Json before = too_many;
  try {
    ensure_technician_numbers(too_many);
    FAIL() << "accepted 10001 elements";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "عدد الفنيين يتجاوز نطاق أرقام الفنيين 00001 إلى 10000");
  }
  // The length is checked before the first number is given out, so no half-numbered document is
  // left.
  EXPECT_EQ(too_many, before);
}

}  // namespace
}  // namespace tavek::security
