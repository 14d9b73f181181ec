/*
 * Checks how an SDK launcher or jar becomes a command line, how the private runtime configuration
 * is written, and how both are joined with an environment into an execution context. Each test
 * builds a small SDK tree on disk through the shared fixture, calls one of the functions with the
 * fixture's settings, and compares paths, JSON, file modes and environment entries. The tests
 * start no process themselves, so launchers are stubs and Java paths such as /j/bin/java are only
 * text. Without a jar the context works from a staged copy of Apps; with a jar, or when staging
 * fails, it keeps the launcher that was located.
 */
#include "server/einvoice/toolchain/sdk_invocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "tests/einvoice/toolchain/toolchain_world.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Uses lstat, so a link reports its own mode and not its target's. When the entry can't be read
// the result is 07777, which equals neither of the 0700 and 0600 modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Paths hang off the test's own folder: root() is the SDK being described, runtime() is where the
// configuration and the staged Apps folder are expected to appear.
class InvocationTest : public testing::ToolchainWorld {
 protected:
  fs::path root() const { return *this / "sdk"; }
  fs::path runtime() const { return *this / "local" / "TavekPro" / "ZatcaSdkRuntime"; }
  // An SDK tree whose only launcher is Apps/fatoora.
  fs::path launcher_sdk() {
    // Configuration beside Apps is what marks the root. No jar is added, which is the condition
    // for the launcher to be staged.
    fs::create_directories(root() / "Configuration");
    return touch(root() / "Apps" / "fatoora", "#!/bin/sh\n");
  }
  // Builds a status without probing anything. Only the path and home differ between tests, and an
  // empty home makes the context derive JAVA_HOME from the path.
  JavaStatus java(const std::string& path, const std::string& home = "") {
    JavaStatus j;
    j.javaFound = true;
    j.javaPath = path;
    j.javaHome = home;
    j.javaSupported = true;
    return j;
  }
};

// Each case first changes files or settings and returns the launcher, then builds its expected
// command from that launcher, because the temporary path is known only at run time.
TEST_F(InvocationTest, LauncherCommands) {
  struct Case {
    const char* name;
    std::function<std::string(ToolchainSettings&)> arrange;  // returns the launcher
    std::function<Strings(const std::string& launcher)> expect;
  };
  const fs::path d = *this / "l";
  // The name with a space must stay a single element in every form of the command; no quoting is
  // expected.
  const Strings args{"-sign", "-invoice", "a b.xml"};
  auto plus_args = [&](Strings head) {
    head.insert(head.end(), args.begin(), args.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"upper-case BAT through COMSPEC",
       [&](ToolchainSettings& s) {
         // COMSPEC takes the place of plain cmd.exe, and the .BAT suffix is recognised whatever
         // its case.
         s.env["COMSPEC"] = "/x/cmd";
         return (d / "FATOORA.BAT").string();
       },
       [&](const std::string& l) {
         return plus_args({"/x/cmd", "/d", "/s", "/c", l});
       }},
      {"no COMSPEC: cmd.exe", [&](ToolchainSettings&) { return (d / "fatoora.cmd").string(); },
       [&](const std::string& l) {
         return plus_args({"cmd.exe", "/d", "/s", "/c", l});
       }},
      {"suffixless with .cmd and .exe beside it",
       [&](ToolchainSettings&) {
         // With both files present .cmd wins, so the command goes through cmd.exe. The next case
         // leaves only .exe, which is started directly.
         touch(d / "fatoora.cmd");
         touch(d / "fatoora.exe");
         return (d / "fatoora").string();
       },
       [&](const std::string& l) {
         return plus_args({"cmd.exe", "/d", "/s", "/c", l + ".cmd"});
       }},
      {"suffixless with only .exe beside it",
       [&](ToolchainSettings&) {
         touch(d / "fatoora.exe");
         return (d / "fatoora").string();
       },
       [&](const std::string& l) { return plus_args({l + ".exe"}); }},
      {"suffixless through the Git bash of PROGRAMFILES(X86)",
       [&](ToolchainSettings& s) {
         // PROGRAMFILES points at a folder that holds no bash, so the search has to go on to the
         // second variable to find this one.
         touch(*this / "pf86" / "Git" / "usr" / "bin" / "bash.exe");
         s.env["PROGRAMFILES"] = (*this / "pf").string();
         s.env["PROGRAMFILES(X86)"] = (*this / "pf86").string();
         return (d / "fatoora").string();
       },
       [&](const std::string& l) {
         return plus_args({(*this / "pf86" / "Git" / "usr" / "bin" / "bash.exe").string(), l});
       }},
      {"suffixless with nothing else", [&](ToolchainSettings&) { return (d / "fatoora").string(); },
       [&](const std::string& l) { return plus_args({l}); }},
      {"another suffix starts directly even with a bash",
       [&](ToolchainSettings& s) {
         // The bash is there to show that it is not used: only a launcher without a suffix is
         // handed to it, and .sh counts as a suffix.
         touch(*this / "pf" / "Git" / "bin" / "bash.exe");
         s.env["PROGRAMFILES"] = (*this / "pf").string();
         return (d / "fatoora.sh").string();
       },
       [&](const std::string& l) { return plus_args({l}); }},
  };
  for (const Case& c : cases) {
    // All cases share these folders. A fatoora.cmd left from the third case, for example, would
    // send the fourth through cmd.exe instead of to the .exe.
    fs::remove_all(d);
    fs::remove_all(*this / "pf");
    fs::remove_all(*this / "pf86");
    fs::create_directories(d);
    ToolchainSettings s = settings();
    const std::string launcher = c.arrange(s);
    EXPECT_EQ(zatca_sdk_process_command(launcher, args, s), c.expect(launcher)) << c.name;
  }
}

TEST_F(InvocationTest, JarRunsDirectlyOnlyWithAJavaPath) {
  fs::create_directories(root() / "Configuration");
  const std::string jar_path = jar(root() / "Apps" / "cli-jar-with-dependencies.jar").string();
  const std::string launcher = touch(root() / "Apps" / "fatoora.sh").string();
  // Blanks around the Java path are trimmed, so "  /j/bin/java \t" becomes "/j/bin/java". The jar
  // is not passed in; it is found from the launcher's place in the tree.
  const SdkCommand direct = zatca_sdk_command(launcher, java("  /j/bin/java \t"), {"-h"}, settings());
  EXPECT_EQ(direct.command,
            (Strings{"/j/bin/java", "-Dfile.encoding=UTF-8", "-jar", canonical(jar_path), "-h"}));
  EXPECT_TRUE(direct.direct);
  EXPECT_EQ(direct.jar, canonical(jar_path));
  // An empty path and a missing status both fall back to the launcher, and the jar field then
  // stays empty although the jar exists on disk.
  for (const std::optional<JavaStatus>& j :
       {std::optional<JavaStatus>(java("")), std::optional<JavaStatus>()}) {
    const SdkCommand via = zatca_sdk_command(launcher, j, {"-h"}, settings());
    EXPECT_EQ(via.command, (Strings{launcher, "-h"}));
    EXPECT_FALSE(via.direct);
    EXPECT_EQ(via.jar, "");
  }
}

TEST_F(InvocationTest, RuntimeConfiguration) {
  fs::create_directories(root() / "Apps");
  const fs::path file = zatca_sdk_runtime_config(root(), {}, settings());
  const std::string r = canonical(root());
  // The name carries the first 12 hex digits of the SHA-256 of the canonical root, so different
  // SDK trees get their own files in one shared folder.
  EXPECT_EQ(file, runtime() / ("sdk-config-" + crypto::sha256_hex(r).substr(0, 12) + ".json"));
  const Json c = json::parse(*files::read(file));
  std::vector<std::string> keys;
  for (const auto& item : c.items()) keys.push_back(item.key());
  // This compares order as well as names, so it relies on Json keeping keys in the order they were
  // written.
  EXPECT_EQ(keys, (Strings{"xsdPath", "enSchematron", "zatcaSchematron", "certPath", "privateKeyPath",
                           "pihPath", "certPassword", "inputPath", "usagePathFile"}));
  // Only Apps was created under the root, so these paths are composed from it without the files
  // having to exist.
  EXPECT_EQ(c["xsdPath"], r + "/Data/Schemas/xsds/UBL2.1/xsd/maindoc/UBL-Invoice-2.1.xsd");
  EXPECT_EQ(c["zatcaSchematron"],
            r + "/Data/Rules/schematrons/20210819_ZATCA_E-invoice_Validation_Rules.xsl");
  EXPECT_EQ(c["certPath"], r + "/Data/Certificates/cert.pem");
  EXPECT_EQ(c["privateKeyPath"], r + "/Data/Certificates/ec-secp256k1-priv-key.pem");
  EXPECT_EQ(c["usagePathFile"], r + "/Configuration/usage.txt");
  EXPECT_EQ(*files::read(file), json::indented(c));
  // Owner-only all the way down.
  EXPECT_EQ(mode_of(*this / "local" / "TavekPro"), 0700u);
  EXPECT_EQ(mode_of(runtime()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // The same root gives the same file; another root another one.
  EXPECT_EQ(zatca_sdk_runtime_config(root(), {}, settings()), file.string());
  fs::create_directories(*this / "other");
  EXPECT_NE(zatca_sdk_runtime_config(*this / "other", {}, settings()), file.string());
}

// The password is read from Apps/global.json. A missing file, invalid JSON, a non-object, an
// absent key and the values "", false, 0 and null all give the same default, while the number 42
// is turned into the text "42".
TEST_F(InvocationTest, CertificatePasswordForms) {
  fs::create_directories(root() / "Apps");
  const struct {
    std::optional<std::string> global;
    std::string password;
  } cases[] = {
      {std::nullopt, "580317942"},
      {"not json", "580317942"},
      {"[1]", "580317942"},
      {R"({"other": 1})", "580317942"},
      {R"({"certPassword": ""})", "580317942"},
      {R"({"certPassword": false})", "580317942"},
      {R"({"certPassword": 0})", "580317942"},
      {R"({"certPassword": null})", "580317942"},
      {R"({"certPassword": 42})", "42"},
      {R"({"certPassword": "s3cret"})", "s3cret"},
  };
  for (const auto& c : cases) {
    // Removed before each case so that the one without a value really runs with no file.
    fs::remove(root() / "Apps" / "global.json");
    if (c.global) touch(root() / "Apps" / "global.json", *c.global, 0644);
    // The root never changes, so each call returns the same path. The file must be rewritten on
    // every call, or the later cases would read an old password.
    const Json config = json::parse(*files::read(zatca_sdk_runtime_config(root(), {}, settings())));
    EXPECT_EQ(config["certPassword"], c.password) << c.global.value_or("(none)");
  }
}

TEST_F(InvocationTest, CertificateFolderIsTheOneWrittenTo) {
  fs::create_directories(root());
  // Every call writes the configuration again, so the answer follows the folders as they are at
  // that moment.
  auto cert_path = [&](const fs::path& folder) {
    return json::parse(*files::read(zatca_sdk_runtime_config(root(), folder, settings())))["certPath"]
        .get<std::string>();
  };
  const std::string r = canonical(root());
  EXPECT_EQ(cert_path({}), r + "/Data/Certificates/cert.pem");
  fs::create_directories(root() / "Data" / "Certificate");
  // Data/Certificate wins as soon as it exists; Data/Certificates is the choice when neither is
  // there.
  EXPECT_EQ(cert_path({}), r + "/Data/Certificate/cert.pem");
  // A folder given by the caller goes before both, and it is used as given even though it was
  // never created.
  EXPECT_EQ(cert_path(*this / "certs"), (*this / "certs" / "cert.pem").string());
}

TEST_F(InvocationTest, NonAsciiRootIsWrittenAsIs) {
  const fs::path arabic = *this / "حزمة المنصة";
  fs::create_directories(arabic);
  const std::string text = *files::read(zatca_sdk_runtime_config(arabic, {}, settings()));
  EXPECT_NE(text.find("حزمة المنصة/Data/PIH/pih.txt"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST_F(InvocationTest, RuntimeFolderIsRefusedWhenOthersCouldChangeIt) {
  fs::create_directories(root());
  fs::create_directories(runtime());
  // Mode 0777 lets group and others write. An existing folder like this must be refused instead of
  // being used as it is.
  fs::permissions(runtime(), fs::perms::all);
  EXPECT_THROW(zatca_sdk_runtime_config(root(), {}, settings()), std::runtime_error);
  fs::remove_all(*this / "local" / "TavekPro");
  fs::create_directories(*this / "elsewhere");
  fs::create_directories(*this / "local");
  // Here a parent of the runtime folder is a link to another place. The call must throw before it
  // creates anything through the link, which the last check confirms by finding the target empty.
  fs::create_directory_symlink(*this / "elsewhere", *this / "local" / "TavekPro");
  EXPECT_THROW(zatca_sdk_runtime_config(root(), {}, settings()), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(*this / "elsewhere"));
}

TEST_F(InvocationTest, ContextEnvironment) {
  fs::create_directories(root() / "Configuration");
  jar(root() / "Apps" / "cli-jar-with-dependencies.jar");
  const fs::path launcher = touch(root() / "Apps" / "fatoora");
  // The SDK's own configuration names a foreign path. SDK_CONFIG must lead to the generated file
  // instead, and must also replace the inherited value set below.
  touch(root() / "Configuration" / "config.json", "{\"xsdPath\": \"C:/elsewhere\"}", 0644);
  ToolchainSettings s = settings();
  // An empty PATH entry means the current folder on POSIX systems. The doubled and the trailing
  // colon are dropped, so only /usr/bin:/bin is left of this.
  s.env["PATH"] = "/usr/bin::/bin:";
  s.env["SDK_CONFIG"] = "/inherited/config.json";
  s.env["KEEP"] = "kept";
  const SdkExecutionContext ctx =
      zatca_sdk_execution_context(launcher.string(), java("/j/jdk-11/bin/java"), {}, s);
  const std::string r = canonical(root());
  EXPECT_EQ(ctx.launcher, canonical(launcher));  // a jar exists: nothing staged
  EXPECT_FALSE(fs::exists(runtime() / "Apps"));
  EXPECT_EQ(ctx.root, r);
  // No home was given, so it comes from the Java path without its last two parts:
  // /j/jdk-11/bin/java gives /j/jdk-11.
  EXPECT_EQ(ctx.env.at("JAVA_HOME"), "/j/jdk-11");
  EXPECT_EQ(ctx.env.at("FATOORA_HOME"), r + "/Apps");
  EXPECT_EQ(ctx.env.at("TAVEK_ZATCA_SDK_ROOT"), r);
  EXPECT_EQ(ctx.env.at("SDK_CONFIG"), zatca_sdk_runtime_config(r, {}, s));
  // Java's folder comes first and the launcher's second, so both are found before programs of the
  // same name on the inherited PATH.
  EXPECT_EQ(ctx.env.at("PATH"), "/j/jdk-11/bin:" + r + "/Apps:/usr/bin:/bin");
  EXPECT_EQ(ctx.env.at("KEEP"), "kept");

  // With no inherited PATH the result must end after Apps, since a trailing colon would bring the
  // current folder back in.
  s.env.erase("PATH");
  const SdkExecutionContext bare =
      zatca_sdk_execution_context(launcher.string(), java("/j/x/bin/java", "/j/home"), {}, s);
  // A home that is given wins over the one the path would yield, /j/x, while PATH still uses the
  // folder of the Java program itself.
  EXPECT_EQ(bare.env.at("JAVA_HOME"), "/j/home");
  EXPECT_EQ(bare.env.at("PATH"), "/j/x/bin:" + r + "/Apps");
  // A blank Java path is an error here, whereas zatca_sdk_command answers an empty one by using
  // the launcher.
  EXPECT_THROW(zatca_sdk_execution_context(launcher.string(), java(" "), {}, s), std::invalid_argument);
}

TEST_F(InvocationTest, ConfigurationThatCannotBeWrittenFailsTheContext) {
  const fs::path launcher = launcher_sdk();
  fs::create_directories(*this / "local");
  // A plain file stands where the folder has to be, so the configuration can't be written. That
  // ends the call with an exception, unlike a failed staging, which only falls back.
  touch(*this / "local" / "TavekPro", "a file in the way", 0600);
  EXPECT_THROW(zatca_sdk_execution_context(launcher.string(), java("/j/bin/java"), {}, settings()),
               std::runtime_error);
}

// Staging must mirror the source Apps folder on every call, subfolders included, and not add to an
// earlier copy.
TEST_F(InvocationTest, StagedLauncherIsAFreshCopy) {
  const fs::path launcher = launcher_sdk();
  touch(root() / "Apps" / "lib" / "helper.sh");
  const SdkExecutionContext first =
      zatca_sdk_execution_context(launcher.string(), java("/j/bin/java"), {}, settings());
  EXPECT_EQ(first.launcher, (runtime() / "Apps" / "fatoora").string());
  EXPECT_TRUE(fs::exists(runtime() / "Apps" / "lib" / "helper.sh"));
  EXPECT_EQ(mode_of(runtime() / "Apps" / "fatoora") & 0100, 0100u);
  // FATOORA_HOME keeps pointing at the original Apps folder; only the launcher and its PATH entry
  // move to the staged copy.
  EXPECT_EQ(first.env.at("FATOORA_HOME"), canonical(root()) + "/Apps");
  EXPECT_EQ(first.env.at("PATH"), "/j/bin:" + (runtime() / "Apps").string() + ":" + bin().string());

  // One file exists only in the old copy and one is deleted from the source. Both must be gone
  // after the second call, which a copy laid over the old folder would not achieve.
  touch(runtime() / "Apps" / "stale.txt");
  fs::remove(root() / "Apps" / "lib" / "helper.sh");
  zatca_sdk_execution_context(launcher.string(), java("/j/bin/java"), {}, settings());
  EXPECT_FALSE(fs::exists(runtime() / "Apps" / "stale.txt"));
  EXPECT_FALSE(fs::exists(runtime() / "Apps" / "lib" / "helper.sh"));
  EXPECT_TRUE(fs::exists(runtime() / "Apps" / "fatoora"));
  // Nothing of the builds is left beside the staged folder.
  int entries = 0;
  // Counts names that begin with "Apps", so a leftover build folder named with that prefix would
  // raise the count to 2.
  for (const auto& e : fs::directory_iterator(runtime()))
    entries += e.path().filename().string().rfind("Apps", 0) == 0;
  EXPECT_EQ(entries, 1);
}

TEST_F(InvocationTest, FailedStagingKeepsTheLocatedLauncher) {
  const fs::path launcher = launcher_sdk();
  // A link to nothing cannot be copied: the copy fails part-way.
  touch(root() / "Apps" / "a-first.txt");
  // The link's target doesn't exist, while the plain file beside it can be copied, so an
  // unfinished copy is possible.
  fs::create_symlink(*this / "gone", root() / "Apps" / "dangling");
  const SdkExecutionContext ctx =
      zatca_sdk_execution_context(launcher.string(), java("/j/bin/java"), {}, settings());
  // Launcher and PATH must fall back together, or the command would come from one folder and its
  // helpers from another.
  EXPECT_EQ(ctx.launcher, canonical(launcher));
  EXPECT_EQ(ctx.env.at("PATH"), "/j/bin:" + canonical(root()) + "/Apps:" + bin().string());
  // The unfinished copy must not show up under the final name, where it could pass for a complete
  // one.
  EXPECT_FALSE(fs::exists(runtime() / "Apps"));
}

}  // namespace
}  // namespace tavek::einvoice
