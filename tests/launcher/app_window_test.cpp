// The app window's browser lookup, its profile folder and Preferences, and its command line.
#include "launcher/app_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "launcher/page.h"

namespace tavek::launcher {
namespace {

// Gives each test a temporary folder to build fake browsers and profiles in. TAVEK_RUN_PROFILE is
// cleared at both ends because it lives in the process environment and would otherwise carry over
// between tests.
class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = files::make_temp_dir("tavek-app-window");
    ::unsetenv("TAVEK_RUN_PROFILE");
  }
  void TearDown() override {
    ::unsetenv("TAVEK_RUN_PROFILE");
    // With an error code a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A file of the given mode at dir_/rel, its folders created.
  fs::path make(const std::string& rel, mode_t mode = 0755) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // A mode given when a file is created is reduced by the umask, so the chmod that follows sets
    // the exact bits.
    files::write_in_place(p, "#!/bin/sh\n", mode);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // edge_in("pf") makes pf/Microsoft/Edge/Application/msedge.exe, the place the lookup tries below
  // each program folder.
  fs::path edge_in(const std::string& folder, mode_t mode = 0755) {
    return make(folder + "/Microsoft/Edge/Application/msedge.exe", mode);
  }
  // Handed to the lookup as a value, so the process's own environment stays untouched. bin1 comes
  // before bin2, and the folders need not exist.
  platform::Environment env_with_folders() {
    return {{"PATH", (dir_ / "bin1").string() + ":" + (dir_ / "bin2").string()},
            {"PROGRAMFILES(X86)", (dir_ / "pf86").string()},
            {"PROGRAMFILES", (dir_ / "pf").string()},
            {"LOCALAPPDATA", (dir_ / "lad").string()}};
  }
  fs::path dir_;
};

// The expected order is msedge on PATH, msedge.exe on PATH, the two program folders, LOCALAPPDATA,
// and then the family names on PATH. Among those, the name outranks the folder: chromium in bin2
// wins over google-chrome in bin1.
TEST_F(AppWindowTest, LookupFollowsTheOrderAndTakesFamilyNamesLast) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> files;
    std::optional<std::string> found;  // relative to the test folder
  } cases[] = {
      {"msedge on PATH before every folder",
       {{"bin2/msedge", 0755}, {"pf86/Microsoft/Edge/Application/msedge.exe", 0755}},
       "bin2/msedge"},
      {"msedge anywhere on PATH before msedge.exe",
       {{"bin1/msedge.exe", 0755}, {"bin2/msedge", 0755}},
       "bin2/msedge"},
      {"msedge.exe on PATH",
       {{"bin2/msedge.exe", 0755}, {"pf/Microsoft/Edge/Application/msedge.exe", 0755}},
       "bin2/msedge.exe"},
      {"PROGRAMFILES(X86) before PROGRAMFILES",
       {{"pf/Microsoft/Edge/Application/msedge.exe", 0755},
        {"pf86/Microsoft/Edge/Application/msedge.exe", 0755}},
       "pf86/Microsoft/Edge/Application/msedge.exe"},
      {"LOCALAPPDATA last",
       {{"lad/Microsoft/Edge/Application/msedge.exe", 0755}, {"bin1/chromium", 0755}},
       "lad/Microsoft/Edge/Application/msedge.exe"},
      {"a family name only without any other candidate", {{"bin1/chromium", 0755}}, "bin1/chromium"},
      {"family names in their order",
       {{"bin1/google-chrome", 0755}, {"bin2/chromium", 0755}},
       "bin2/chromium"},
      {"microsoft-edge first of the family",
       {{"bin1/chromium", 0755}, {"bin2/microsoft-edge", 0755}},
       "bin2/microsoft-edge"},
      {"no execute permission does not count",
       {{"bin1/msedge", 0644}, {"pf86/Microsoft/Edge/Application/msedge.exe", 0644}, {"bin2/chromium", 0755}},
       "bin2/chromium"},
      {"a folder does not count",
       {{"bin1/msedge/x", 0755}, {"pf/Microsoft/Edge/Application/msedge.exe/x", 0755}},
       std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty folder, since a better candidate left by an earlier case would win in
    // this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // An entry such as bin1/msedge/x turns bin1/msedge into a folder. Folders carry execute bits
    // too, so a check of the permission alone would take it for a browser.
    for (const auto& [rel, mode] : c.files) make(rel, mode);
    const auto found = detail::edge_executable(env_with_folders());
    if (c.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, dir_ / *c.found);
    } else {
      EXPECT_FALSE(found) << *found;
    }
  }
}

TEST_F(AppWindowTest, LookupIgnoresUnsetFoldersAndAnEmptyPath) {
  make("bin1/chromium");
  edge_in("pf");
  // Edge does exist under pf, but PROGRAMFILES is not given, so chromium is found instead. An
  // empty folder variable must count as not set.
  EXPECT_EQ(detail::edge_executable({{"PATH", (dir_ / "bin1").string()}, {"PROGRAMFILES(X86)", ""}}),
            dir_ / "bin1/chromium");
  // An empty PATH never means the current folder.
  EXPECT_EQ(detail::edge_executable({{"PATH", ""}, {"PROGRAMFILES", (dir_ / "pf").string()}}),
            dir_ / "pf/Microsoft/Edge/Application/msedge.exe");
  EXPECT_FALSE(detail::edge_executable({{"PATH", ""}}));
}

// Compared as text, so the member order and the spaces after colons and commas are part of the
// expectation.
constexpr const char* kForcedAlone =
    R"({"credentials_enable_service": false, "profile": {"password_manager_enabled": false}, )"
    R"("autofill": {"enabled": false, "profile_enabled": false, "credit_card_enabled": false}, )"
    R"("browser": {"check_default_browser": false}})";

// Text that cannot be parsed is replaced as if there were no file, while valid JSON of the wrong
// shape is refused, so that a user's readable settings are not overwritten.
TEST_F(AppWindowTest, PreferencesGetTheForcedValuesAndKeepTheRest) {
  const struct {
    const char* name;
    // No value stands for a missing file, which is a different case from an empty one.
    std::optional<std::string> existing;
    std::string written;
  } cases[] = {
      {"missing", std::nullopt, kForcedAlone},
      {"empty", "", kForcedAlone},
      {"not JSON", "{\"profile\": ", kForcedAlone},
      {"a byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", kForcedAlone},
      {"other members kept in place, missing containers appended",
       R"({"a": 1, "profile": {"name": "فني", "password_manager_enabled": true}, "credentials_enable_service": true, )"
       R"("z": [1, 2.5, null], "browser": {"check_default_browser": true, "k": {"deep": "x"}}})",
       R"({"a": 1, "profile": {"name": "فني", "password_manager_enabled": false}, "credentials_enable_service": false, )"
       R"("z": [1, 2.5, null], "browser": {"check_default_browser": false, "k": {"deep": "x"}}, )"
       R"("autofill": {"enabled": false, "profile_enabled": false, "credit_card_enabled": false}})"},
      {"all false already: written anew", kForcedAlone, kForcedAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing strings instead of parsed values also checks that members keep their place, that
    // 2.5 keeps its form and that Arabic text is not escaped.
    EXPECT_EQ(detail::forced_preferences(c.existing), c.written);
  }
  // Either the top level is not an object or a member that must hold forced values is something
  // else. A null container is refused as well, not treated as missing.
  for (const char* refused :
       {"[1, 2]", R"({"profile": "x"})", R"({"autofill": [], "a": 1})", "\"text\"", R"({"browser": null})"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(detail::forced_preferences(std::string(refused)), std::runtime_error);
  }
}

TEST_F(AppWindowTest, ProfileFolderPerPageAndRunProfile) {
  const Installation inst{dir_ / "base", "id"};
  const fs::path profiles = dir_ / "lad" / "TavekPro" / "BrowserProfiles";
  // The run profile is trimmed, put in lower case and given hyphens for underscores, so "
  // Subscription_Test " yields client-subscription-test. It affects the client folder, which
  // developer and unknown pages share, but not technician or owner.
  const struct {
    const char* page;
    const char* run_profile;
    const char* folder;
  } cases[] = {
      {"client", nullptr, "client"},
      {"technician", nullptr, "technician"},
      {"owner", nullptr, "owner"},
      {"developer", nullptr, "client"},
      {"anything", nullptr, "client"},
      {"client", " Subscription_Test ", "client-subscription-test"},
      {"developer", "subscription_test", "client-subscription-test"},
      {"technician", "subscription_test", "technician"},
      {"owner", "subscription_test", "owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + (c.run_profile ? c.run_profile : "-"));
    // The run profile is set in the process environment, whereas the folders come from the
    // environment passed as an argument.
    if (c.run_profile)
      ::setenv("TAVEK_RUN_PROFILE", c.run_profile, 1);
    else
      ::unsetenv("TAVEK_RUN_PROFILE");
    const fs::path folder =
        detail::tavek_browser_profile(inst, c.page, {{"LOCALAPPDATA", (dir_ / "lad").string()}});
    EXPECT_EQ(folder, profiles / c.folder);
    // Several cases share the client folder, so this also covers a second run over a file that
    // already holds the forced values.
    EXPECT_EQ(files::read(folder / "Default" / "Preferences"), std::string(kForcedAlone));
  }
  // Without LOCALAPPDATA the user's data folder holds the profiles.
  ::unsetenv("TAVEK_RUN_PROFILE");
  EXPECT_EQ(detail::tavek_browser_profile(inst, "owner", {{"HOME", (dir_ / "home").string()}}),
            dir_ / "home/.local/share/TavekPro/BrowserProfiles/owner");
  // An empty LOCALAPPDATA counts as unset, and XDG_DATA_HOME then decides the place.
  EXPECT_EQ(detail::tavek_browser_profile(inst, "owner",
                                          {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", (dir_ / "x").string()}}),
            dir_ / "x/TavekPro/BrowserProfiles/owner");
  EXPECT_FALSE(fs::exists(inst.file(STARTUP_LOG)));
  // The folder has been written several times by now, so leftovers of any of those writes would
  // show up here.
  for (const auto& e : fs::directory_iterator(profiles / "client" / "Default"))
    EXPECT_EQ(e.path().filename(), "Preferences") << "a temporary file stayed behind";
}

// A failed preference setup is logged and must not cost the caller the profile folder.
TEST_F(AppWindowTest, RefusedPreferencesStayAndTheFolderIsStillGiven) {
  const Installation inst{dir_ / "base", "id"};
  fs::create_directories(inst.BASE);
  const platform::Environment env{{"LOCALAPPDATA", (dir_ / "lad").string()}};
  const fs::path prefs = dir_ / "lad/TavekPro/BrowserProfiles/technician/Default/Preferences";
  for (const std::string refused : {"[1]", R"({"a": 1, "profile": "text"})"}) {
    SCOPED_TRACE(refused);
    // Removes the previous case's log, so the line found below was written by this one.
    fs::remove(inst.file(STARTUP_LOG));
    // Called for the folders it creates; the refused text replaces its content right after.
    make("lad/TavekPro/BrowserProfiles/technician/Default/Preferences", 0600);
    files::write_in_place(prefs, refused, 0600);
    // Two levels up from the file: Preferences lies in Default, and Default lies in the profile
    // folder.
    EXPECT_EQ(detail::tavek_browser_profile(inst, "technician", env), prefs.parent_path().parent_path());
    EXPECT_EQ(files::read(prefs), refused);
    const auto log_text = files::read(inst.file(STARTUP_LOG)).value_or("");
    EXPECT_NE(log_text.find("] browser profile preference setup skipped: std::runtime_error("),
              std::string::npos)
        << log_text;
  }
  // A file where the profile folder should be.
  fs::remove(inst.file(STARTUP_LOG));
  // An ordinary file in this place keeps Default from being created below it. The path is returned
  // all the same and the failure goes to the log.
  make("lad/TavekPro/BrowserProfiles/owner", 0600);
  EXPECT_EQ(detail::tavek_browser_profile(inst, "owner", env), dir_ / "lad/TavekPro/BrowserProfiles/owner");
  EXPECT_NE(
      files::read(inst.file(STARTUP_LOG)).value_or("").find("browser profile preference setup skipped: "),
      std::string::npos);
}

TEST_F(AppWindowTest, CommandLineHasTheTenArgumentsInOrder) {
  // The space in the path checks that the folder stays one argument and gets no quotes added.
  const fs::path profile = dir_ / "user name" / "TavekPro" / "BrowserProfiles" / "client";
  // The executable counts as the first of the ten. The developer page is the client address with
  // developer=1 added.
  std::vector<std::string> want = {
      "/opt/browser/msedge",
      std::string("--app=http://127.0.0.1:8765/client?v=") + expected_version() + "&developer=1",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-background-mode",
      "--disable-session-crashed-bubble",
      "--start-maximized",
      "--disable-features=AutofillServerCommunication,AutofillEnableAccountWalletStorage,"
      "AutofillEnablePaymentsSyncTransport,PasswordManagerOnboarding",
  };
  // Chromium browsers refuse to run as root with their sandbox on, so root gets an eleventh entry
  // at the end.
  if (::geteuid() == 0) want.push_back("--no-sandbox");
  EXPECT_EQ(detail::browser_arguments("/opt/browser/msedge", page_address(8765, "developer"), profile), want);
}

}  // namespace
}  // namespace tavek::launcher
