#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace tavek;

struct Vector {
  std::string bytes, b64, hex;
};

// RFC 4648 section 10.
const Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666f"},
    {"foo", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "666f6f62"},
    {"fooba", "Zm9vYmE=", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "666f6f626172"},
};

std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(Encoding, Rfc4648VectorsRoundTrip) {
  for (const auto& v : kRfc4648) {
    EXPECT_EQ(encoding::base64_encode(v.bytes), v.b64);
    EXPECT_EQ(encoding::base64_decode(v.b64), v.bytes);
    EXPECT_EQ(encoding::base64url_encode(v.bytes, true), v.b64);
    EXPECT_EQ(encoding::base64url_encode(v.bytes), unpadded(v.b64));
    EXPECT_EQ(encoding::base64url_decode(v.b64), v.bytes);
    EXPECT_EQ(encoding::base64url_decode(unpadded(v.b64)), v.bytes);
    EXPECT_EQ(encoding::base64_decode_lenient(v.b64), v.bytes);
    EXPECT_EQ(encoding::hex_encode(v.bytes), v.hex);
    EXPECT_EQ(encoding::hex_decode(v.hex), v.bytes);
  }
}

TEST(Encoding, AlphabetsDifferOnTheLastTwoSymbols) {
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(encoding::base64_encode(bytes), "+/+/");
  EXPECT_EQ(encoding::base64url_encode(bytes), "-_-_");
  EXPECT_EQ(encoding::base64url_decode("-_-_"), bytes);
  EXPECT_EQ(encoding::base64_decode("-_-_"), std::nullopt);
  EXPECT_EQ(encoding::base64url_decode("+/+/"), std::nullopt);
  // 32 random bytes make the 43-character unpadded tokens.
  EXPECT_EQ(encoding::base64url_encode(std::string(32, '\x01')).size(), 43u);
}

TEST(Encoding, StrictDecodersRefuseMalformedText) {
  const char* bad_standard[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zm9v=",     // padding after a whole quad
      "Z===",      // a lone symbol makes no byte
      "Zm 9v",     // white space
      "Zm9v\n",    // line break
      "Zg==Zg==",  // padding inside
      "Zm9*",      // outside the alphabet
      "Zm9v\xc3\xa9",
  };
  for (const char* t : bad_standard) EXPECT_EQ(encoding::base64_decode(t), std::nullopt) << t;

  const char* bad_url[] = {"Z", "Zg=", "Zg===", "Zm9v=", "Zg==Zg", "Zm+v", "Zm9v "};
  for (const char* t : bad_url) EXPECT_EQ(encoding::base64url_decode(t), std::nullopt) << t;
}

TEST(Encoding, LenientDecoderSkipsForeignCharactersAndDropsPartialBytes) {
  EXPECT_EQ(encoding::base64_decode_lenient("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(encoding::base64_decode_lenient(" Zm 9v*Yg "), "foob");
  EXPECT_EQ(encoding::base64_decode_lenient("Zm9vYg"), "foob");  // no padding
  EXPECT_EQ(encoding::base64_decode_lenient("Zm9vY"), "foo");    // six stray bits
  EXPECT_EQ(encoding::base64_decode_lenient("-_"), "");          // URL-safe symbols are foreign here
  EXPECT_EQ(encoding::base64_decode_lenient("\xc3\xa9Zg=="), "f");
}

TEST(Encoding, HexAcceptsEitherCaseAndRefusesOddOrForeign) {
  EXPECT_EQ(encoding::hex_encode(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(encoding::hex_decode("DEADbeef"), "\xde\xad\xbe\xef");
  for (const char* t : {"abc", "0g", " 00", "0x00"}) EXPECT_EQ(encoding::hex_decode(t), std::nullopt) << t;
}

TEST(Encoding, SkippingDecoderEnforcesPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"", ""},
      {"YQ==YWJj", "a"},
      {" Y Q = = ", "a"},
      {"YW\r\nJj", "abc"},
      {"=YWJj", "abc"},
      {"Y=Q==", "a"},
      {"YQ=*=", "a"},
      {"YQ", std::nullopt},
      {"YQ=", std::nullopt},
      {"Y", std::nullopt},
      {"YWJjZ", std::nullopt},
      {"YQ\xc3\xa9==", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::base64_decode_skipping(c.text), c.bytes) << c.text;
}

}  // namespace
