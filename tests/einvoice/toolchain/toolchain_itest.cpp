/*
 * Exercises status, version detection and complete SDK runs against fake programs that log each
 * start as a JSON line, which the tests read back. The fakes learn the log path either from
 * TAVEK_FAKE_SDK_LOG in the settings or from a fake-sdk.json file beside the jar or launcher. The
 * run tests keep a fixed order: build the execution context, derive the command from the launcher
 * it returns, then start that command in the launcher's folder with the context's environment. A
 * missing log file is used as proof that nothing was started.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/einvoice/toolchain/sdk_invocation.h"
#include "server/einvoice/toolchain/sdk_layout.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "tests/einvoice/toolchain/toolchain_world.h"
#include "tests/support/json_reads.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;

class ToolchainRunTest : public testing::ToolchainWorld {
 protected:
  fs::path log() const { return *this / "sdk.log"; }
  std::vector<Json> log_lines() const { return tavek::testing::json_lines(log()); }
  // Hides the fixture's settings() so that help runs are logged by default. Tests that log through
  // fake-sdk.json erase the variable again.
  ToolchainSettings settings() const {
    ToolchainSettings s = ToolchainWorld::settings();
    s.env["TAVEK_FAKE_SDK_LOG"] = log().string();
    return s;
  }
  // SDK folder laid out as unpacked, with its CLI jar.
  fs::path sdk_with_jar(const std::string& manifest = "Main-Class: a.B\n") {
    // Together with Apps this makes the folder a recognised root, from which the jar can be found.
    fs::create_directories(sdk_dir() / "Configuration");
    touch(sdk_dir() / "Apps" / "fatoora");
    return jar(sdk_dir() / "Apps" / "cli-jar-with-dependencies.jar", manifest);
  }
  // The fake java reads its knobs beside the path it is started as, so it is copied, not linked.
  fs::path java_on_path(const std::string& version) {
    // A version file from an earlier case would sit beside the new program and could be read by
    // it, so it goes first. fake_java takes a home folder and puts the program in its bin, hence
    // the parent of bin().
    fs::remove(bin() / "fake-java-version");
    return fake_java(bin().parent_path(), version);
  }
};

// The order is part of the check, and the same list must hold with and without an SDK: values may
// be empty or null, but no key is left out.
const std::vector<std::string> kStatusKeys = {
    "sdkFound",         "sdkPath",          "sdkJarPath",      "sdkVersion",   "sdkVersionKnown",
    "sdkVersionSource", "sdkCsrCompatible", "sdkCsrGenerator", "csrGenerator", "sdkDirectJava",
    "opensslFound",     "opensslPath",      "sdkFolder",       "javaFound",    "javaPath",
    "javaVersion",      "javaMajor",        "javaSupported",   "javaSource",   "javaAutoSelected",
    "javaHome"};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

TEST_F(ToolchainRunTest, StatusWithoutAnSdk) {
  java_on_path("11.0.21");
  const Json st = zatca_sdk_status(settings()).to_json();
  EXPECT_EQ(keys_of(st), kStatusKeys);
  EXPECT_EQ(st["sdkFound"], false);
  EXPECT_EQ(st["sdkPath"], "");
  EXPECT_EQ(st["sdkJarPath"], "");
  EXPECT_EQ(st["sdkVersion"], "");
  EXPECT_EQ(st["sdkVersionKnown"], false);
  EXPECT_EQ(st["sdkVersionSource"], "unknown");
  // Null stands for not known, because there is no SDK to judge; false would claim that one was
  // found and does not fit.
  EXPECT_TRUE(st["sdkCsrCompatible"].is_null());
  EXPECT_EQ(st["sdkCsrGenerator"], false);
  // openssl is named as the generator even though none was found, so this field says which tool
  // would be used and opensslFound says whether it is there.
  EXPECT_EQ(st["csrGenerator"], "openssl");
  EXPECT_EQ(st["sdkDirectJava"], false);
  EXPECT_EQ(st["opensslFound"], false);
  EXPECT_EQ(st["opensslPath"], "");
  // The program's own SDK folder is reported even when no SDK was found.
  EXPECT_EQ(st["sdkFolder"], sdk_dir().string());
  EXPECT_EQ(st["javaSupported"], true);
  EXPECT_FALSE(fs::exists(log()));  // no help run
}

TEST_F(ToolchainRunTest, StatusWithAnSdk) {
  struct Case {
    const char* name;
    bool with_jar;
    std::string java;
    bool direct;
    std::string version;
    std::string source;
  };
  // The version 3.0.8 comes from the fake's help banner, which takes a jar and a Java path. Java
  // 17 is enough to read it but not for direct use, so the second case has a version while
  // sdkDirectJava stays false. The launcher alone yields no version.
  const Case cases[] = {
      {"launcher only, supported java", false, "11.0.21", false, "", "unknown"},
      {"jar with an unsupported java: the banner still reads", true, "17.0.9", false, "3.0.8",
       "runtime-banner"},
      {"jar with a supported java", true, "13.0.2", true, "3.0.8", "runtime-banner"},
  };
  for (const Case& c : cases) {
    // The cases share these paths. A jar left from an earlier one would make a launcher-only case
    // report a jar and a version.
    for (const fs::path& p : {sdk_dir(), *this / "jdks", bin() / "java", log()}) fs::remove_all(p);
    if (c.with_jar) {
      sdk_with_jar();
    } else {
      fs::create_directories(sdk_dir() / "Configuration");
      touch(sdk_dir() / "Apps" / "fatoora");
    }
    touch(bin() / "openssl");
    const fs::path java = java_on_path(c.java);
    const ToolchainStatus st = zatca_sdk_status(settings());
    EXPECT_EQ(keys_of(st.to_json()), kStatusKeys) << c.name;
    EXPECT_TRUE(st.sdkFound) << c.name;
    EXPECT_EQ(st.sdkPath, canonical(sdk_dir() / "Apps" / "fatoora")) << c.name;
    EXPECT_EQ(st.sdkJarPath,
              c.with_jar ? canonical(sdk_dir() / "Apps" / "cli-jar-with-dependencies.jar") : "")
        << c.name;
    // This holds in the first case too, where the version is unknown: an unknown version does not
    // rule the SDK out.
    EXPECT_EQ(st.sdkCsrCompatible, std::optional<bool>(true)) << c.name;
    EXPECT_EQ(st.sdkDirectJava, c.direct) << c.name;
    EXPECT_EQ(st.sdkVersion, c.version) << c.name;
    EXPECT_EQ(st.sdkVersionKnown, !c.version.empty()) << c.name;
    EXPECT_EQ(st.sdkVersionSource, c.source) << c.name;
    EXPECT_EQ(st.java.javaVersion, c.java) << c.name;
    EXPECT_EQ(st.opensslPath, canonical(bin() / "openssl")) << c.name;
    EXPECT_TRUE(st.opensslFound) << c.name;
  }
}

TEST_F(ToolchainRunTest, StatusOfAnSdkOutsideTheProgramFolder) {
  fs::create_directories(*this / "elsewhere" / "Configuration");
  const fs::path launcher = touch(*this / "elsewhere" / "Apps" / "fatoora");
  ToolchainSettings s = settings();
  // The variable leads to a launcher outside the program folder. sdkPath follows it, while
  // sdkFolder keeps naming the program folder.
  s.env["TAVEK_ZATCA_SDK"] = launcher.string();
  const ToolchainStatus st = zatca_sdk_status(s);
  EXPECT_EQ(st.sdkPath, canonical(launcher));
  EXPECT_EQ(st.sdkFolder, sdk_dir().string());
  // No fake Java was set up, so the search must not reach one installed on the machine.
  EXPECT_FALSE(st.java.javaFound);
}

// Follows the order of the sources: names in the path, then the manifest, then the banner of a
// help run. Each is reached only when the ones before it gave nothing.
TEST_F(ToolchainRunTest, VersionDetection) {
  const fs::path java = fake_java(*this / "jdks" / "jdk-11", "11.0.21");
  JavaStatus js;
  // Only the path is filled in, so detection must not depend on the other fields having been set
  // by a probe.
  js.javaPath = canonical(java);

  // A version in the folder names: the manifest and the help are not needed.
  fs::create_directories(*this / "sdk-R3.4.4" / "Configuration");
  const fs::path named = touch(*this / "sdk-R3.4.4" / "Apps" / "fatoora");
  // The manifest deliberately disagrees with the folder name. Both sources are reported as
  // "manifest/path", so only the number shows which one was used.
  const fs::path named_jar =
      jar(*this / "sdk-R3.4.4" / "Apps" / "cli.jar", "Implementation-Version: 9.9.9\n");
  EXPECT_EQ(zatca_sdk_detect_version(named.string(), named_jar.string(), js, settings()),
            (SdkVersion{"3.4.4", "manifest/path"}));
  EXPECT_FALSE(fs::exists(log()));

  // Neither these folder names nor the default manifest, which has just a Main-Class line, hold a
  // version, so the help run becomes necessary.
  const fs::path jar_path = sdk_with_jar();
  const std::string sdk = (sdk_dir() / "Apps" / "fatoora").string();
  EXPECT_EQ(zatca_sdk_detect_version(sdk, jar_path.string(), js, settings()),
            (SdkVersion{"3.0.8", "runtime-banner"}));
  const std::vector<Json> runs = log_lines();
  // Exactly one start is expected; a second one would mean that detection asked the SDK again for
  // an answer it already had.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], Json::array({"-h"}));
  EXPECT_EQ(runs[0]["jar"], jar_path.string());

  // The banner's words may be apart by any white space and in any case.
  files::atomic_write(jar_path.parent_path() / "fake-sdk.json",
                      R"({"banner": "zatca  E-Invoice\n JAVA sdk 3.0 ready"})");
  // The two-part number is returned as written and is not filled up to 3.0.0.
  EXPECT_EQ(zatca_sdk_runtime_version(sdk, jar_path.string(), js, settings()), "3.0");
  // A version number without the expected banner words is ignored, so the result is unknown and
  // not 3.1.2.
  files::atomic_write(jar_path.parent_path() / "fake-sdk.json", R"({"banner": "CLI 3.1.2"})");
  EXPECT_EQ(zatca_sdk_detect_version(sdk, jar_path.string(), js, settings()), (SdkVersion{"", "unknown"}));

  // A help run past its time-out gives nothing.
  ToolchainSettings slow = settings();
  // The fake waits far longer than the limit of 0.5 set next, so the run has to be cut off.
  slow.env["TAVEK_FAKE_SDK_SLEEP"] = "20";
  slow.sdk_help_timeout = 0.5;
  // Clears the banner from the step before. The fake would then print its usual one, so an empty
  // result can only come from the time-out.
  files::atomic_write(jar_path.parent_path() / "fake-sdk.json", "{}");
  EXPECT_EQ(zatca_sdk_detect_version(sdk, jar_path.string(), js, slow), (SdkVersion{"", "unknown"}));

  // Without a java path nothing runs.
  fs::remove(log());
  EXPECT_EQ(zatca_sdk_detect_version(sdk, jar_path.string(), JavaStatus{}, settings()),
            (SdkVersion{"", "unknown"}));
  EXPECT_FALSE(fs::exists(log()));
}

// The jar exists, so Java starts it directly and nothing is staged. What the child process saw is
// then compared with what the context promised.
TEST_F(ToolchainRunTest, OneSdkRunThroughContextAndCommand) {
  const fs::path jar_path = sdk_with_jar();
  files::atomic_write(jar_path.parent_path() / "fake-sdk.json",
                      "{\"log\": " + json::quote(log().string()) + "}");
  // The two modes differ so that the log can show each file was found and its permissions left
  // alone. The folder is Data/Certificate, which the generated configuration prefers when it
  // exists.
  touch(sdk_dir() / "Data" / "Certificate" / "cert.pem", "cert", 0644);
  touch(sdk_dir() / "Data" / "Certificate" / "ec-secp256k1-priv-key.pem", "key", 0600);
  ToolchainSettings s = settings();
  // The log path now comes from the file beside the jar, so the child's environment need not carry
  // a test variable.
  s.env.erase("TAVEK_FAKE_SDK_LOG");
  const fs::path java = fake_java(*this / "jdks" / "jdk-11", "11.0.21");
  const JavaStatus js = *zatca_probe_java(java.string(), "PATH", s);
  // Taken before the context is built, so the comparison at the end covers the whole sequence. The
  // new variables may reach only the child, never this process.
  const platform::Environment before = platform::current_environment();

  const SdkExecutionContext ctx =
      zatca_sdk_execution_context((sdk_dir() / "Apps" / "fatoora").string(), js, {}, s);
  // The launcher comes from the context, not from the tree, because the context may have moved it
  // to a staged copy.
  const SdkCommand cmd = zatca_sdk_command(ctx.launcher, js, {"-sign", "-invoice", "in voice.xml"}, s);
  ASSERT_TRUE(cmd.direct);
  platform::RunOptions run;
  run.argv = cmd.command;
  run.cwd = fs::path(ctx.launcher).parent_path();
  run.env = ctx.env;
  run.timeout_seconds = 30;
  ASSERT_TRUE(platform::run(run).ok());

  const std::vector<Json> runs = log_lines();
  ASSERT_EQ(runs.size(), 1u);
  const Json& line = runs[0];
  // The argument with a space must arrive as one piece.
  EXPECT_EQ(line["argv"], Json::array({"-sign", "-invoice", "in voice.xml"}));
  EXPECT_EQ(line["cwd"], canonical(sdk_dir() / "Apps"));
  for (const char* name : {"JAVA_HOME", "FATOORA_HOME", "TAVEK_ZATCA_SDK_ROOT", "SDK_CONFIG", "PATH"})
    EXPECT_EQ(line["env"][name], ctx.env.at(name)) << name;
  EXPECT_EQ(line["cert"]["exists"], true);
  EXPECT_EQ(line["cert"]["mode"], 0644);
  EXPECT_EQ(line["key"]["exists"], true);
  EXPECT_EQ(line["key"]["mode"], 0600);
  EXPECT_EQ(platform::current_environment(), before);
}

// Without a jar the launcher script itself is run, from the staged copy of its folder.
TEST_F(ToolchainRunTest, LauncherRunsFromItsStagedCopy) {
  fs::create_directories(sdk_dir() / "Configuration");
  const fs::path launcher = sdk_dir() / "Apps" / "fatoora";
  fs::create_directories(launcher.parent_path());
  // This launcher is really started, so it is a copy of the working fake and not an empty stub.
  fs::copy_file(tavek::testing::fake_path("fatoora"), launcher);
  // Being in Apps, this file is staged along with the launcher, and so the copy still finds its
  // log path.
  files::atomic_write(launcher.parent_path() / "fake-sdk.json",
                      "{\"log\": " + json::quote(log().string()) + "}");
  ToolchainSettings s = settings();
  s.env.erase("TAVEK_FAKE_SDK_LOG");
  JavaStatus js;
  // Nothing exists at this path. The context only needs the text, and the run is expected to
  // succeed without that program.
  js.javaPath = "/j/bin/java";

  const SdkExecutionContext ctx = zatca_sdk_execution_context(launcher.string(), js, {}, s);
  const SdkCommand cmd = zatca_sdk_command(ctx.launcher, js, {"-qr"}, s);
  // A Java path alone is not enough for a direct start; there has to be a jar as well.
  EXPECT_FALSE(cmd.direct);
  EXPECT_EQ(cmd.command[0], ctx.launcher);
  platform::RunOptions run;
  run.argv = cmd.command;
  run.cwd = fs::path(ctx.launcher).parent_path();
  run.env = ctx.env;
  run.timeout_seconds = 30;
  ASSERT_TRUE(platform::run(run).ok());
  const std::vector<Json> runs = log_lines();
  ASSERT_EQ(runs.size(), 1u);
  // The working folder is the staged copy, while FATOORA_HOME still leads to the original SDK.
  EXPECT_EQ(runs[0]["cwd"], (*this / "local" / "TavekPro" / "ZatcaSdkRuntime" / "Apps").string());
  EXPECT_EQ(runs[0]["env"]["FATOORA_HOME"], canonical(sdk_dir() / "Apps"));
  // No certificate was put into this tree, and the run must report that instead of failing.
  EXPECT_EQ(runs[0]["cert"]["exists"], false);
}

}  // namespace
}  // namespace tavek::einvoice
