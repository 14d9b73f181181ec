// Member names that may be unpacked, the package file's name, and the signed size.
#include <gtest/gtest.h>

#include "update/package_download.h"

namespace tavek::update {
namespace {

// Every name is tried twice, the second time with its slashes turned into backslashes, because
// both separators must follow the same rules.
TEST(PackageRules, SafeMemberNames) {
  // Only a segment that is exactly two dots is a parent step; "..a" and "..." are ordinary names.
  // Empty and single-dot segments inside a relative path are accepted.
  for (std::string name : {"a/b.txt", "./a", "..a", "a/.../b", "a//b", "release_manifest.json"}) {
    EXPECT_TRUE(safe_member(name)) << name;
    for (char& c : name) c = c == '/' ? '\\' : c;
    EXPECT_TRUE(safe_member(name)) << name;
  }
  // Refused are the empty name, rooted paths, a colon anywhere (not just after a drive letter) and
  // a parent segment in any position.
  for (std::string name : {"", "/a", "//srv/share/a", "C:/a", "a:b", "../a", "a/../b", "a/.."}) {
    EXPECT_FALSE(safe_member(name)) << name;
    for (char& c : name) c = c == '/' ? '\\' : c;
    EXPECT_FALSE(safe_member(name)) << name;
  }
}

TEST(PackageRules, PackageFileName) {
  const Json m = {{"version", "1.1.0"}, {"build", "RC2.11.16"}};
  const std::string fallback = "TavekPro_Update_1.1.0_RC2.11.16.zip";
  // Query and fragment are cut first, then the last segment that is neither empty nor a dot is
  // taken, with backslashes counting as separators. A name of 200 characters is kept and one of
  // 201 gives way to the fallback.
  struct Case {
    std::string url;
    std::string name;
  } cases[] = {
      {"https://h/releases/pkg.zip?x=1#f", "pkg.zip"},
      {"https://h/releases/", "releases"},
      {"https://h/a\\b\\pkg.zip", "pkg.zip"},
      {"https://h/a/./", "a"},
      {"https://h/", fallback},
      {"https://h", fallback},
      {"https://h?q=/x.zip", fallback},
      {"https://h/..", fallback},
      {"https://h/.x", fallback},
      {"https://h/a%2f..", fallback},
      {"https://h/d:pkg.zip", fallback},
      {("https://h/" + std::string(201, 'a')), fallback},
      {("https://h/" + std::string(200, 'a')), std::string(200, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(package_file_name(c.url, m), c.name) << c.url;
  // Outside the plain set, the fallback's parts are made harmless.
  const Json odd = {{"version", "../1"}, {"build", "ب/\\x"}};
  // Replacement works byte by byte: the Arabic letter is two bytes in UTF-8 and gives two
  // underscores, slash and backslash one each, and one more separates version from build, five in
  // a row.
  EXPECT_EQ(package_file_name("https://h/", odd), "TavekPro_Update_.._1_____x.zip");
}

TEST(PackageRules, SignedSize) {
  // An empty optional stands for a refused value, while 0 means that no size was signed. Digits in
  // a string and whole floating numbers count; signs, fractions, exponents, booleans and non-ASCII
  // digits do not.
  struct Case {
    Json size;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {Json(), 0}, {0, 0},      {"", 0},    {100, 100}, {"100", 100}, {100.0, 100},           {-1, {}},
      {1.5, {}},   {"1e3", {}}, {"-5", {}}, {true, {}}, {"١٠", {}},   {Json::array({1}), {}},
  };
  for (const auto& c : cases) {
    Json m = Json::object();
    // The null case stands for a manifest without the field, so the field is not written at all.
    if (!c.size.is_null()) m["packageSize"] = c.size;
    EXPECT_EQ(package_size(m), c.bytes) << c.size.dump();
  }
}

}  // namespace
}  // namespace tavek::update
