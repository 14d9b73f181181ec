#include "base/json_text.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/support/test_support.h"

namespace tavek {
namespace {

std::vector<std::vector<std::string>> read_table(const std::string& name) {
  return testing::read_data_table(name);
}

TEST(FormatDouble, FollowsTheShortestRoundTripRule) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {0.00012, "0.00012"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, MatchesEveryReferenceVector) {
  const auto rows = read_table("float_repr.tsv");
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    const double value = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(row[0], nullptr, 16)));
    EXPECT_EQ(json::format_double(value), row[1]) << row[0];
  }
}

TEST(JsonString, MatchesEveryReferenceEscapeInBothModes) {
  const auto rows = read_table("json_string_escapes.tsv");
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    std::u32string cps;
    std::istringstream hex(row[0]);
    for (std::string cp; hex >> cp;) cps.push_back(static_cast<char32_t>(std::stoul(cp, nullptr, 16)));
    const std::string text = text::encode_utf8(cps);
    EXPECT_EQ(json::quote(text), row[1]) << row[0];
    EXPECT_EQ(json::quote(text, true), row[2]) << row[0];
    EXPECT_EQ(json::write(Json(text), {json::Style::Compact, true}), row[2]) << row[0];
    // Both written forms read back as the same text.
    EXPECT_EQ(json::parse(row[1]).get<std::string>(), text) << row[0];
    EXPECT_EQ(json::parse(row[2]).get<std::string>(), text) << row[0];
  }
}

TEST(JsonString, ReplacesEachInvalidSequenceInsteadOfFailing) {
  const Json broken = std::string(
      "a\xff"
      "b\xed\xa0\x80"
      "c");
  EXPECT_EQ(json::compact(broken),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\"");
  EXPECT_EQ(json::write(broken, {json::Style::Compact, true}), R"("a\ufffdb\ufffd\ufffd\ufffdc")");
  const Json name_broken = {{std::string("k\xc0\xaf"), 1}};
  EXPECT_EQ(json::compact(name_broken), "{\"k\xEF\xBF\xBD\xEF\xBF\xBD\":1}");
}

TEST(JsonWrite, WritesTheFourStyles) {
  const Json doc = json::parse(R"({"b": [1, 2.5, {}], "a": {"y": null, "x": []}, "c": "عمل"})");
  EXPECT_EQ(json::spaced(doc), R"({"b": [1, 2.5, {}], "a": {"y": null, "x": []}, "c": "عمل"})");
  EXPECT_EQ(json::compact(doc), R"({"b":[1,2.5,{}],"a":{"y":null,"x":[]},"c":"عمل"})");
  EXPECT_EQ(json::canonical(doc), R"({"a":{"x":[],"y":null},"b":[1,2.5,{}],"c":"عمل"})");
  EXPECT_EQ(json::indented(doc),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"y\": null,\n"
            "    \"x\": []\n"
            "  },\n"
            "  \"c\": \"عمل\"\n"
            "}");
  EXPECT_EQ(json::write(doc, {json::Style::Spaced, true}),
            R"({"b": [1, 2.5, {}], "a": {"y": null, "x": []}, "c": "\u0639\u0645\u0644"})");
  EXPECT_EQ(json::indented(Json::array()), "[]");
  EXPECT_EQ(json::indented(Json::object()), "{}");
  EXPECT_EQ(json::spaced(Json()), "null");
}

TEST(JsonWrite, APresizedTextIsTheSameText) {
  // The room taken beforehand is only a guess: texts that outgrow it (escapes, long fractions) or
  // stay far below it (small numbers) must come out exactly as without it.
  Json big = Json::array();
  for (int i = 0; i < 20000; ++i) big.push_back(Json{{"id", i}, {"text", std::string(i % 50, 'x')}});
  const Json cases[] = {
      Json(std::string(5000, '\x01')),
      Json::array({0.1, 1.0 / 3, -2.2250738585072014e-308, 1e300}),
      Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}),
      Json{{"quote\"name", "back\\slash"}, {"عمل", Json::array({nullptr, true, Json::object()})}},
      big,
  };
  for (const Json& v : cases)
    for (json::Style style : {json::Style::Spaced, json::Style::Compact})
      EXPECT_EQ(json::write(v, {style, false, true}), json::write(v, {style, false}))
          << json::compact(v).substr(0, 80);
}

TEST(JsonWrite, PiecesJoinToTheSameText) {
  // Long lists go to the workers in runs: where a run starts and ends (and what its first item
  // is) must not show in the text, in any style, at any depth.
  const auto items = [](std::size_t n, auto make) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(make(i));
    return list;
  };
  const auto order = [](std::size_t i) {
    return Json{{"id", i},
                {"text",
                 "أمر "
                 " + std::to_string(i) + "
                 "\
	 😀"},
                {"amount", 150.25 + static_cast<double>(i) / 3},
                {"parts", Json::array()},
                {"media", Json::object()},
                {"broken", std::string("Ã(")},
                {"big", 1e300},
                {"tiny", 1e-7}};
  };
  Json document = Json::object();
  document["company"] = Json{{"name", "شركة"}};
  document["orders"] = items(200, order);
  document["empty"] = Json::array();
  document["nested"] = items(3, [&](std::size_t i) { return Json{{"runs", items(64 + i, order)}}; });
  const Json cases[] = {
      items(64, order),
      items(65, order),
      items(129, [](std::size_t i) { return Json(static_cast<std::int64_t>(i)); }),
      items(70, [&](std::size_t) { return items(70, [](std::size_t j) { return Json(j % 2 == 0); }); }),
      document,
      Json{{"reply", document}, {"revision", 7}},
  };
  for (const Json& v : cases)
    for (json::Style style :
         {json::Style::Spaced, json::Style::Compact, json::Style::Indented, json::Style::Canonical})
      for (bool ascii : {false, true}) {
        std::string joined;
        for (const std::string& piece : json::write_pieces(v, {style, ascii})) joined += piece;
        EXPECT_EQ(joined, json::write(v, {style, ascii})) << json::compact(v).substr(0, 80);
      }
  Json with_binary = items(300, order);
  with_binary[250]["data"] = Json::binary({1, 2});
  EXPECT_THROW(json::write_pieces(with_binary), std::invalid_argument);
}

TEST(JsonWrite, CanonicalOrdersNamesByCodePoint) {
  // U+FF5E sorts before U+1F600 by code point (and UTF-8 bytes), after it by UTF-16 units.
  Json doc = Json::object();
  for (const char* name : {"\xF0\x9F\x98\x80", "\xEF\xBD\x9E", "\xD8\xB9", "\xC3\xA9", "z", "Z", "a"})
    doc[name] = Json{{"q", 1}, {"p", 2}};
  EXPECT_EQ(json::canonical(doc),
            "{\"Z\":{\"p\":2,\"q\":1},\"a\":{\"p\":2,\"q\":1},\"z\":{\"p\":2,\"q\":1},"
            "\"\xC3\xA9\":{\"p\":2,\"q\":1},\"\xD8\xB9\":{\"p\":2,\"q\":1},"
            "\"\xEF\xBD\x9E\":{\"p\":2,\"q\":1},\"\xF0\x9F\x98\x80\":{\"p\":2,\"q\":1}}");
}

TEST(JsonWrite, CanonicalWithoutLeavesOutOnlyTopLevelNames) {
  const std::array<std::string_view, 2> left_out = {"sig", "hash"};
  const struct {
    const char* doc;
    const char* text;
  } cases[] = {
      {R"({"z":1,"sig":"s","a":{"sig":2},"hash":"h"})", R"({"a":{"sig":2},"z":1})"},
      {R"({"b":[{"hash":1}],"a":null})", R"({"a":null,"b":[{"hash":1}]})"},
      {R"({"hash":"h","sig":"s"})", "{}"},
      {"{}", "{}"},
      {R"(["sig"])", "{}"},
      {"7", "{}"},
  };
  for (const auto& c : cases) {
    const Json doc = json::parse(c.doc);
    EXPECT_EQ(json::canonical_without(doc, left_out), c.text) << c.doc;
  }
}

TEST(JsonWrite, WritesNumbersByKind) {
  const Json doc = {
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0, -7, 7.0, 1e100};
  EXPECT_EQ(json::compact(doc), "[-9223372036854775808,18446744073709551615,0,-7,7.0,1e+100]");
}

TEST(JsonWrite, RefusesBinaryValues) {
  EXPECT_THROW(json::spaced(Json::binary({1, 2})), std::invalid_argument);
}

TEST(JsonParse, KeepsIntegersAndDoublesApart) {
  EXPECT_EQ(json::compact(json::parse("[100, 100.0, 1e2, -0.0, -0, 0.5E-3]")),
            "[100,100.0,100.0,-0.0,0,0.0005]");
  EXPECT_TRUE(json::parse("100").is_number_integer());
  EXPECT_TRUE(json::parse("100.0").is_number_float());
}

TEST(JsonParse, KeepsTheFirstPositionAndLastValueOfARepeatedMember) {
  const Json doc = json::parse(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(json::compact(doc), R"({"a":3,"b":2})");
}

TEST(JsonParse, AcceptsSurroundingWhiteSpace) {
  EXPECT_EQ(json::compact(json::parse(" \t\r\n{\"a\": [true]} \n")), R"({"a":[true]})");
}

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string refused[] = {
      "\xEF\xBB\xBF{}",      // byte-order mark
      "NaN",                 //
      "[1, Infinity]",       //
      "{\"a\": -Infinity}",  //
      "[NaN]",               //
      "\"\xff\"",            // invalid UTF-8 inside a string
      "\"\xed\xa0\x80\"",    // encoded surrogate
      "\"\xc0\xaf\"",        // overlong
      "{} \xff",             // invalid UTF-8 after the value
      "{} x",                // trailing garbage
      "1 2",                 //
      "{\"a\": 1},",         //
      "",                    //
      "   ",                 //
      "{\"a\": 1 /* c */}",  // comment
      "[1,]",                //
      "{'a': 1}",            //
      "\"a\tb\"",            // raw control character in a string
      deep,                  //
  };
  for (const std::string& text : refused) {
    EXPECT_THROW(json::parse(text), json::ParseError) << text.substr(0, 40);
    EXPECT_FALSE(json::try_parse(text).has_value()) << text.substr(0, 40);
  }
}

TEST(JsonParse, ReadsNestingWithinTheLimit) {
  const std::string nested = std::string(500, '[') + "\"[[{\"" + std::string(500, ']');
  ASSERT_TRUE(json::try_parse(nested).has_value());
  EXPECT_EQ(json::compact(*json::try_parse(nested)), nested);
}

TEST(JsonParse, ReadsNumbersByKind) {
  const struct {
    const char* text;
    Json::value_t kind;
    const char* written;
  } cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_integer, "0"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"9223372036854775808", Json::value_t::number_unsigned, "9223372036854775808"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      // Integers beyond 64 bits become the nearest double.
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"0.1", Json::value_t::number_float, "0.1"},
      {"2.2250738585072011e-308", Json::value_t::number_float, "2.225073858507201e-308"},
      {"1.7976931348623158e308", Json::value_t::number_float, "1.7976931348623157e+308"},
      // Too small for a double reads as zero, keeping the sign.
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"-1e-400", Json::value_t::number_float, "-0.0"},
      {"0e999999999999", Json::value_t::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    const Json v = json::parse(c.text);
    EXPECT_EQ(v.type(), c.kind) << c.text;
    EXPECT_EQ(json::compact(v), c.written) << c.text;
  }
}

TEST(JsonParse, DecodesEscapesAndKeepsUtf8) {
  EXPECT_EQ(json::parse(R"("\"\\\/\b\f\n\r\t")").get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(json::parse(R"("a\u0000b")").get<std::string>(), std::string("a\0b", 3));
  EXPECT_EQ(json::parse(R"("\u00e9\u0639\uD83D\uDE00")").get<std::string>(),
            "\xC3\xA9\xD8\xB9\xF0\x9F\x98\x80");
  EXPECT_EQ(json::parse("\"\xD8\xB9\xD9\x85\xD9\x84 \xF0\x9F\x98\x80\"").get<std::string>(),
            "\xD8\xB9\xD9\x85\xD9\x84 \xF0\x9F\x98\x80");
  // Member names are read like any string.
  EXPECT_EQ(json::compact(json::parse(R"({"\u0639\n": 1})")), "{\"\xD8\xB9\\n\":1}");
}

TEST(JsonParse, KeepsFirstPositionsAndLastValuesInALargeObject) {
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 100; ++i) {
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    expected += "\"m" + std::to_string(i) + "\":" + std::to_string(i % 10 == 0 ? -i : i) + ",";
  }
  for (int i = 0; i < 100; i += 10) text += "\"m" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
  text.back() = '}';
  expected.back() = '}';
  EXPECT_EQ(json::compact(json::parse(text)), expected);
}

TEST(JsonParse, RefusesMoreThanStrictJsonAllows) {
  const std::string refused[] = {
      "\"\\ud800\"",                                           // lone high surrogate
      "\"\\ud800\\u0041\"",                                    //
      "\"\\udc00\"",                                           // lone low surrogate
      "\"\\u12G4\"",                                           //
      "\"\\x\"",                                               //
      "\"abc",                                                 // unterminated
      "\"\xD8\"",                                              // cut sequence
      "\"\xF4\x90\x80\x80\"",                                  // above U+10FFFF
      "1e400",                                                 // no finite value
      "-1.8e308",                                              //
      "01",                                                    //
      "1.",                                                    //
      ".5",                                                    //
      "-",                                                     //
      "1e+",                                                   //
      "tru",                                                   //
      "nulll",                                                 //
      "{\"a\" 1}",                                             //
      "{\"a\":1 \"b\":2}",                                     //
      "[1 2]",                                                 //
      "{1:2}",                                                 //
      std::string("null\0 x", 7),                              // text after a NUL byte
      std::string(1000, '[') + "{}" + std::string(1000, ']'),  // depth 1001
  };
  for (const std::string& text : refused)
    EXPECT_THROW(json::parse(text), json::ParseError) << text.substr(0, 40);
  EXPECT_NO_THROW(json::parse(std::string(1000, '[') + std::string(1000, ']')));
}

TEST(JsonParse, SaysWhereTheTextGoesWrong) {
  try {
    json::parse("{\"a\": 1,\n \"b\": tru}");
    FAIL() << "no error";
  } catch (const json::ParseError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2, column 7"), std::string::npos) << e.what();
  }
}

TEST(JsonCheck, AgreesWithTheReaderWithoutBuilding) {
  const std::string texts[] = {"{}", " [1, -0, 2.5e3, \"a\\u00e9\", {\"a\": 1, \"a\": 2}] ",
                               "\"\\uD83D\\uDE00\"", "null", std::string(1000, '[') + std::string(1000, ']'),
                               // refused ones
                               "\xEF\xBB\xBF{}", "NaN", "1e400", "[1,]", "{\"a\" 1}", "\"\\ud800\"",
                               "\"\xff\"", "{} x", "", std::string(1001, '[') + std::string(1001, ']'), "01",
                               "\"abc"};
  for (const std::string& text : texts)
    EXPECT_EQ(json::valid(text), json::try_parse(text).has_value()) << text.substr(0, 40);
}

TEST(JsonParseBound, StopsAValueThatOutgrowsItsText) {
  // Three bytes a value here, each a container of its own: many times the text in memory.
  std::string lists = "[";
  for (int i = 0; i < 20000; ++i) lists += "[],";
  lists.back() = ']';
  json::ParseBound bound;
  bound.limit = 12 * lists.size();
  EXPECT_THROW(json::parse(lists, bound), json::GrowthLimit);
  EXPECT_TRUE(json::valid(lists));

  // Texts and numbers stay well within the same bound, and come out as without one.
  std::string records = "[";
  for (int i = 0; i < 2000; ++i)
    records += R"({"id": "c)" + std::to_string(i) + R"(", "name": "عميل رقم )" + std::to_string(i) +
               R"(", "amount": 12.5, "done": true},)";
  records.back() = ']';
  std::size_t charged = 0;
  bound.limit = 12 * records.size();
  bound.charge = [&charged](std::size_t bytes) { charged += bytes; };
  EXPECT_EQ(json::parse(records, bound), json::parse(records));
  EXPECT_GT(charged, records.size());
  EXPECT_LE(charged, bound.limit);

  // A charge that refuses ends the parse with its own exception.
  bound.charge = [](std::size_t) { throw std::length_error("budget"); };
  EXPECT_THROW(json::parse(records, bound), std::length_error);
}

}  // namespace
}  // namespace tavek
