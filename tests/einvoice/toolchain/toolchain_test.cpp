#include "server/einvoice/toolchain/toolchain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/einvoice/toolchain/toolchain_world.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;

class DiscoveryTest : public testing::ToolchainWorld {
 protected:
  // Each arrangement starts from an empty PATH folder, no SDK folder and no outside files.
  void reset() {
    for (const fs::path& p :
         {bin(), sdk_dir(), *this / "outside", *this / "pf", *this / "pf86", *this / "local"})
      fs::remove_all(p);
    fs::create_directories(bin());
  }
};

TEST_F(DiscoveryTest, SdkLookupOrder) {
  struct Case {
    const char* name;
    std::function<void(ToolchainSettings&)> arrange;
    std::string expected;  // relative to the world, "" for none
  };
  const fs::path sdk = sdk_dir();
  const std::vector<Case> cases = {
      {"override with blanks wins over every launcher",
       [&](ToolchainSettings& s) {
         touch(*this / "outside" / "my sdk.jar");
         touch(bin() / "fatoora");
         touch(sdk / "Apps" / "fatoora.bat");
         s.env["TAVEK_ZATCA_SDK"] = "  " + (*this / "outside" / "my sdk.jar").string() + " \t";
       },
       "outside/my sdk.jar"},
      {"override naming a folder is passed over",
       [&](ToolchainSettings& s) {
         fs::create_directories(*this / "outside");
         touch(sdk / "Apps" / "fatoora");
         s.env["TAVEK_ZATCA_SDK"] = (*this / "outside").string();
       },
       "program/ZATCA_SDK/Apps/fatoora"},
      {"override naming a missing file is passed over",
       [&](ToolchainSettings& s) {
         touch(sdk / "Apps" / "fatoora");
         s.env["TAVEK_ZATCA_SDK"] = (*this / "outside" / "gone.jar").string();
       },
       "program/ZATCA_SDK/Apps/fatoora"},
      {"quotes are part of the override",
       [&](ToolchainSettings& s) {
         touch(*this / "outside" / "sdk.jar");
         touch(sdk / "Apps" / "fatoora");
         s.env["TAVEK_ZATCA_SDK"] = "\"" + (*this / "outside" / "sdk.jar").string() + "\"";
       },
       "program/ZATCA_SDK/Apps/fatoora"},
      {"PATH before the SDK folder",
       [&](ToolchainSettings&) {
         touch(bin() / "fatoora.bat");
         touch(sdk / "Apps" / "fatoora.bat");
       },
       "bin/fatoora.bat"},
      {"every fatoora.bat before any fatoora",
       [&](ToolchainSettings&) {
         touch(sdk / "fatoora");
         touch(sdk / "a" / "b" / "c" / "fatoora.bat");
       },
       "program/ZATCA_SDK/a/b/c/fatoora.bat"},
      {"names compare without letter case", [&](ToolchainSettings&) { touch(sdk / "Apps" / "FATOORA.BAT"); },
       "program/ZATCA_SDK/Apps/FATOORA.BAT"},
      {"a folder named fatoora leaves the choice to the jars",
       [&](ToolchainSettings&) {
         fs::create_directories(sdk / "fatoora");
         touch(sdk / "Lib" / "cli.jar");
       },
       "program/ZATCA_SDK/Lib/cli.jar"},
      {"eight hits per name at most",
       [&](ToolchainSettings&) {
         // Eight folders of that name at the top level fill the cap before the file below them.
         for (const char* n : {"fatoora.bat", "Fatoora.bat", "FAtoora.bat", "FATOORA.BAT", "fatoora.BAT",
                               "fatoora.Bat", "fatoorA.bat", "fAtoora.bat"})
           fs::create_directories(sdk / n);
         touch(sdk / "sub" / "fatoora.bat");
         touch(sdk / "sub" / "fatoora.cmd");
       },
       "program/ZATCA_SDK/sub/fatoora.cmd"},
      {"links to folders are not entered",
       [&](ToolchainSettings&) {
         touch(*this / "outside" / "fatoora.bat");
         fs::create_directories(sdk / "Apps");
         fs::create_directory_symlink(sdk, sdk / "Apps" / "loop");
         fs::create_directory_symlink(*this / "outside", sdk / "elsewhere");
         touch(sdk / "Apps" / "fatoora");
       },
       "program/ZATCA_SDK/Apps/fatoora"},
      {"a launcher link resolves to its file",
       [&](ToolchainSettings&) {
         touch(*this / "outside" / "real-launcher");
         fs::create_directories(sdk);
         fs::create_symlink(*this / "outside" / "real-launcher", sdk / "fatoora");
       },
       "outside/real-launcher"},
      {"the best-scoring jar",
       [&](ToolchainSettings&) {
         touch(sdk / "cli-x.jar");
         touch(sdk / "Lib" / "cli-jar-with-dependencies.jar");
         touch(sdk / "cli-jar-with-dependencies-sources.jar");
       },
       "program/ZATCA_SDK/Lib/cli-jar-with-dependencies.jar"},
      {"client-api.jar holds cli",
       [&](ToolchainSettings&) {
         touch(sdk / "client-api.jar");
         touch(sdk / "other.jar");
       },
       "program/ZATCA_SDK/client-api.jar"},
      {"equal scores: the shorter path",
       [&](ToolchainSettings&) {
         touch(sdk / "x" / "y" / "tool-cli.jar");
         touch(sdk / "tool-cli.jar");
       },
       "program/ZATCA_SDK/tool-cli.jar"},
      {"jar names compare without letter case", [&](ToolchainSettings&) { touch(sdk / "deep" / "CLI.JAR"); },
       "program/ZATCA_SDK/deep/CLI.JAR"},
      {"a folder named like a jar is not one",
       [&](ToolchainSettings&) {
         fs::create_directories(sdk / "x-cli.jar");
         touch(sdk / "with-dependencies.jar");
       },
       "program/ZATCA_SDK/with-dependencies.jar"},
      {"jars scoring zero or less are not chosen",
       [&](ToolchainSettings&) {
         touch(sdk / "app.jar");
         touch(sdk / "cli-sources.jar");
       },
       ""},
      {"nothing anywhere", [&](ToolchainSettings&) {}, ""},
  };
  for (const Case& c : cases) {
    reset();
    ToolchainSettings s = settings();
    c.arrange(s);
    const std::string expected = c.expected.empty() ? "" : canonical(*this / c.expected);
    EXPECT_EQ(zatca_sdk_executable(s), expected) << c.name;
  }
}

TEST_F(DiscoveryTest, OpensslLookupOrder) {
  struct Case {
    const char* name;
    std::function<void(ToolchainSettings&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"PATH first",
       [&](ToolchainSettings& s) {
         touch(bin() / "openssl");
         touch(*this / "pf" / "Git" / "usr" / "bin" / "openssl");
         s.env["PROGRAMFILES"] = (*this / "pf").string();
       },
       "bin/openssl"},
      {"openssl.exe on PATH when openssl is missing",
       [&](ToolchainSettings&) { touch(bin() / "openssl.exe"); }, "bin/openssl.exe"},
      {"Git's before OpenSSL-Win64 under one folder",
       [&](ToolchainSettings& s) {
         touch(*this / "pf" / "OpenSSL-Win64" / "bin" / "openssl", "x", 0644);
         touch(*this / "pf" / "Git" / "usr" / "bin" / "openssl", "x", 0644);
         s.env["PROGRAMFILES"] = (*this / "pf").string();
       },
       "pf/Git/usr/bin/openssl"},
      {"PROGRAMFILES before PROGRAMFILES(X86) and local data",
       [&](ToolchainSettings& s) {
         touch(*this / "pf" / "OpenSSL-Win32" / "bin" / "openssl");
         touch(*this / "pf86" / "Git" / "usr" / "bin" / "openssl");
         touch(*this / "local" / "Git" / "usr" / "bin" / "openssl");
         s.env["PROGRAMFILES"] = (*this / "pf").string();
         s.env["PROGRAMFILES(X86)"] = (*this / "pf86").string();
       },
       "pf/OpenSSL-Win32/bin/openssl"},
      {"the .exe name is looked for too",
       [&](ToolchainSettings&) { touch(*this / "local" / "OpenSSL-Win64" / "bin" / "openssl.exe"); },
       "local/OpenSSL-Win64/bin/openssl.exe"},
      {"an empty PROGRAMFILES(X86) is not tried",
       [&](ToolchainSettings& s) {
         touch(*this / "pf86" / "Git" / "usr" / "bin" / "openssl");
         s.env["PROGRAMFILES(X86)"] = "";
       },
       ""},
      {"nothing", [&](ToolchainSettings&) {}, ""},
  };
  for (const Case& c : cases) {
    reset();
    ToolchainSettings s = settings();
    c.arrange(s);
    const std::string expected = c.expected.empty() ? "" : canonical(*this / c.expected);
    EXPECT_EQ(zatca_openssl_executable(s), expected) << c.name;
  }
}

TEST_F(DiscoveryTest, InstalledSettingsAreUsedByDefault) {
  touch(bin() / "openssl");
  set_toolchain_settings(settings());
  EXPECT_EQ(zatca_openssl_executable(), canonical(bin() / "openssl"));
  set_toolchain_settings(std::nullopt);
  EXPECT_EQ(toolchain_settings().env, platform::current_environment());
}

}  // namespace
}  // namespace tavek::einvoice
