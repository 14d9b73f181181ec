/*
 * Checks how the SDK root, the command-line jar and the version are worked out from folder names
 * and jar contents. The table-driven tests clear one tree folder, let each case build its files,
 * and compare the answer with a canonical path or plain text. The steps build on each other: the
 * jar search starts at the root found from the launcher, and the version lookup tries names in the
 * paths before it opens the jar's manifest.
 */
#include "server/einvoice/toolchain/sdk_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/einvoice/toolchain/tool_scan.h"
#include "tests/einvoice/toolchain/toolchain_world.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;

// All cases of a test work in the same tree, so reset() has to run before each of them or files
// from one would decide the next.
class LayoutTest : public testing::ToolchainWorld {
 protected:
  fs::path tree() const { return *this / "tree"; }
  void reset() { fs::remove_all(tree()); }
  // A folder counts as an SDK root only when it holds both of these.
  void markers(const fs::path& root) {
    fs::create_directories(root / "Apps");
    fs::create_directories(root / "Configuration");
  }
};

// The search walks upwards until one folder has both markers. Without any, the answer is the
// folder two levels above the file: sdk/Apps/fatoora.bat gives sdk, but sdk/Lib/Java/c.jar gives
// only sdk/Lib.
TEST_F(LayoutTest, RootIsTheNearestFolderWithBothMarkers) {
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // returns the SDK file
    std::string root;                   // relative to the tree
  };
  const fs::path t = tree();
  const std::vector<Case> cases = {
      {"launcher in Apps",
       [&] {
         markers(t / "sdk");
         return touch(t / "sdk" / "Apps" / "fatoora.bat");
       },
       "sdk"},
      {"no Configuration anywhere: two levels up", [&] { return touch(t / "sdk" / "Apps" / "fatoora.bat"); },
       "sdk"},
      {"jar in Lib/Java under a root",
       [&] {
         // The walk passes Lib and reaches sdk, one level higher than the fallback would go.
         markers(t / "sdk");
         return touch(t / "sdk" / "Lib" / "Java" / "c.jar");
       },
       "sdk"},
      {"jar in Lib/Java without markers", [&] { return touch(t / "sdk" / "Lib" / "Java" / "c.jar"); },
       "sdk/Lib"},
      {"an SDK inside another: the nearer",
       [&] {
         // Both folders qualify, so the walk must stop at the first match and not look for the
         // outermost one.
         markers(t / "outer");
         markers(t / "outer" / "x" / "inner");
         return touch(t / "outer" / "x" / "inner" / "Apps" / "fatoora");
       },
       "outer/x/inner"},
  };
  for (const Case& c : cases) {
    reset();
    const fs::path sdk = c.arrange();
    // fs::canonical throws for a missing path, so each case has to create the root it names.
    EXPECT_EQ(zatca_sdk_root(sdk), fs::canonical(t / c.root)) << c.name;
  }
  EXPECT_THROW(zatca_sdk_root(""), std::invalid_argument);
}

// A jar's score adds up its name, its place and a Main-Class bonus of 100. From 1540 in Apps,
// taking off 40 for the place and 100 for the bonus leaves 1400 for the full name; Lib/Java then
// adds 15. A jar that scores 0 is not chosen, so the result can be empty although a jar exists.
TEST_F(LayoutTest, CliJarRanking) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    std::string winner;  // relative to the root; "" for none
  };
  const std::vector<Case> cases = {
      {"Apps (1540) before Lib/Java (1515)",
       [&](const fs::path& r) {
         jar(r / "Lib" / "Java" / "cli-jar-with-dependencies.jar");
         jar(r / "Apps" / "cli-jar-with-dependencies.jar");
       },
       "Apps/cli-jar-with-dependencies.jar"},
      {"a plain name in Apps with Main-Class scores 140",
       [&](const fs::path& r) {
         jar(r / "Apps" / "x.jar");
         jar(r / "Tools" / "validation-cli.jar");  // 220 - 260 + 100 = 60
       },
       "Apps/x.jar"},
      {"a plain name elsewhere without Main-Class scores 0",
       [&](const fs::path& r) { jar(r / "Tools" / "x.jar", std::nullopt); }, ""},
      {"source jars are not chosen", [&](const fs::path& r) { jar(r / "Tools" / "thing-sources.jar"); }, ""},
      {"deep full name keeps its score",
       [&](const fs::path& r) {
         // The name alone is worth 1400 here, with no bonus for place or manifest, against 440 for
         // the jar in Apps.
         jar(r / "a" / "b" / "c" / "cli-jar-with-dependencies.jar", std::nullopt);
         jar(r / "Apps" / "fatoora-cli.jar");  // 220 + 80 + 40 + 100
       },
       "a/b/c/cli-jar-with-dependencies.jar"},
      {"a folder named like a jar is never chosen",
       [&](const fs::path& r) {
         // By name and place this folder would outrank everything, so entries that aren't files
         // must drop out before the ranking. The other jar then wins with 220 + 100.
         fs::create_directories(r / "Apps" / "cli-jar-with-dependencies.jar");
         jar(r / "Tools" / "cli.jar");
       },
       "Tools/cli.jar"},
      {"a jar that is no archive is ranked on name and place",
       [&](const fs::path& r) {
         // An unreadable archive only loses the Main-Class bonus: 260 still beats 220.
         touch(r / "Apps" / "cli.jar", "not a zip");  // 220 + 40
         jar(r / "Tools" / "cli.jar", std::nullopt);  // 220
       },
       "Apps/cli.jar"},
      {"Main-Class in other case and with space before the colon counts",
       [&](const fs::path& r) {
         // The bonus decides this: 320 against 220. Without it the two would tie and the shorter
         // path, cli.jar, would win. The header name must match whole, so X-Main-Class earns
         // nothing.
         jar(r / "Tools" / "cli-a.jar", "Manifest-Version: 1.0\nmain-class \t: a.B\n");
         jar(r / "Tools" / "cli.jar", "X-Main-Class: a.B\n");
       },
       "Tools/cli-a.jar"},
      {"Main-Class after other text does not count",
       [&](const fs::path& r) {
         // Neither jar gets the bonus, so both stand at 220 and the shorter path wins. If text
         // before the header name were allowed, cli-a.jar would win with 320.
         jar(r / "Tools" / "cli-a.jar", "Note Main-Class: a.B\n");
         jar(r / "Tools" / "cli.jar", std::nullopt);
       },
       "Tools/cli.jar"},
      {"equal scores: the shorter path",
       [&](const fs::path& r) {
         jar(r / "Tools" / "deeper" / "cli.jar");
         jar(r / "Tools" / "cli.jar");
       },
       "Tools/cli.jar"},
      {"equal scores and lengths: the preferred place first",
       [&](const fs::path& r) {
         // The two paths differ only in the case of one letter, so this case needs a file system
         // that tells them apart.
         jar(r / "Lib" / "java" / "cli-jar-with-dependencies.jar");
         jar(r / "Lib" / "Java" / "cli-jar-with-dependencies.jar");
       },
       "Lib/Java/cli-jar-with-dependencies.jar"},
      {"no jar", [&](const fs::path&) {}, ""},
  };
  for (const Case& c : cases) {
    reset();
    const fs::path root = tree() / "sdk";
    markers(root);
    const fs::path launcher = touch(root / "Apps" / "fatoora");
    c.arrange(root);
    const std::string expected = c.winner.empty() ? "" : canonical(root / c.winner);
    EXPECT_EQ(zatca_sdk_cli_jar(launcher), expected) << c.name;
  }
}

// The manifest is read whole up to its first 1 MiB, however many reads that takes.
TEST_F(LayoutTest, ManifestIsReadWholeUpToItsLimit) {
  // These are 40967 and 1048676 bytes. The first is not a round block size, so a short last read
  // must be kept; the second is 100 bytes over the limit and is cut to 1048576.
  const std::string big(40 * 1024 + 7, 'm');
  const std::string past(1024 * 1024 + 100, 'p');
  EXPECT_EQ(jar_manifest(jar(tree() / "small.jar")), "Main-Class: a.B\n");
  EXPECT_EQ(jar_manifest(jar(tree() / "big.jar", big)), big);
  EXPECT_EQ(jar_manifest(jar(tree() / "past.jar", past)), past.substr(0, 1024 * 1024));
  // An archive without a manifest and a file that is no archive both give no value, which differs
  // from an empty manifest.
  EXPECT_EQ(jar_manifest(jar(tree() / "none.jar", std::nullopt)), std::nullopt);
  EXPECT_EQ(jar_manifest(touch(tree() / "text.jar", "not a zip")), std::nullopt);
}

TEST_F(LayoutTest, VersionFromNamesThenManifest) {
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>()> arrange;  // sdk and jar
    std::string version;
  };
  const fs::path t = tree();
  const std::vector<Case> cases = {
      {"folder sdk-R3.4.4, no manifest opened",
       [&] {
         markers(t / "sdk-R3.4.4");
         // Plain text can't supply a version, so the answer has to come from the folder name.
         const fs::path j = touch(t / "sdk-R3.4.4" / "Apps" / "cli.jar", "not a zip");
         return std::pair{(t / "sdk-R3.4.4" / "Apps" / "fatoora").string(), j.string()};
       },
       "3.4.4"},
      {"two parts as written",
       [&] {
         // Nothing is created on disk: names are read from the path text alone. Two parts stay as
         // they are here, whereas the same 3.4 in a manifest is filled up to 3.4.0.
         return std::pair{(t / "v3.4" / "Apps" / "fatoora").string(), std::string()};
       },
       "3.4"},
      {"238 has no dot after it",
       [&] {
         // A number needs a dot to count as a version, so the search goes on from 238 to the next
         // one in the same name.
         return std::pair{(t / "238-R3.4.4" / "Apps" / "fatoora").string(), std::string()};
       },
       "3.4.4"},
      {"a fourth part is dropped",
       [&] {
         return std::pair{(t / "sdk-1.2.3.4" / "Apps" / "fatoora").string(), std::string()};
       },
       "1.2.3"},
      {"manifest 3.4 gives 3.4.0",
       [&] {
         const fs::path j = jar(t / "sdk" / "Apps" / "cli.jar", "Implementation-Version: 3.4\n");
         return std::pair{(t / "sdk" / "Apps" / "fatoora").string(), j.string()};
       },
       "3.4.0"},
      {"Implementation-Version 238, then Bundle-Version 3.0.8",
       [&] {
         // The first header holds no dotted number, so the next one is tried. The text also has
         // CRLF line ends and no space after the colon, neither of which may end up in the result.
         const fs::path j =
             jar(t / "sdk" / "Apps" / "cli.jar", "Implementation-Version: 238\r\nBundle-Version:3.0.8\r\n");
         return std::pair{(t / "sdk" / "Apps" / "fatoora").string(), j.string()};
       },
       "3.0.8"},
      {"a suffix behind the number",
       [&] {
         // The header is matched in any case and with blanks around the colon, and the text behind
         // the number is cut off.
         const fs::path j = jar(t / "sdk" / "Apps" / "cli.jar", "specification-version :  3.0.8-RELEASE\n");
         return std::pair{(t / "sdk" / "Apps" / "fatoora").string(), j.string()};
       },
       "3.0.8"},
      {"nothing anywhere",
       [&] {
         const fs::path j = jar(t / "sdk" / "Apps" / "cli.jar", "Main-Class: a.B\n");
         return std::pair{(t / "sdk" / "Apps" / "fatoora").string(), j.string()};
       },
       ""},
  };
  for (const Case& c : cases) {
    reset();
    const auto [sdk, jar_path] = c.arrange();
    EXPECT_EQ(zatca_sdk_version(sdk, jar_path, settings()), c.version) << c.name;
  }
  // A version in the program folder's name counts too.
  ToolchainSettings s = settings();
  // With no SDK and no jar, the only version left is in the name of the folder above sdk_dir.
  s.sdk_dir = *this / "app_v1.1.1" / "ZATCA_SDK";
  EXPECT_EQ(zatca_sdk_version("", "", s), "1.1.1");
}

}  // namespace
}  // namespace tavek::einvoice
