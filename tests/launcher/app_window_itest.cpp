// open_page with the stand-in browser on a virtual display: how the browser is started, the
// default-browser fallback, and the log lines of each path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "launcher/app_window.h"
#include "launcher/launcher_log.h"
#include "launcher/page.h"
#include "launcher/window_reveal.h"
#include "platform/process.h"
#include "tests/launcher/x_display.h"

namespace tavek::launcher {
namespace {

// Polls 3000 times with 10 ms between, so it gives up after about 30 seconds plus the time the
// checks take. The last call covers a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct Record {
  std::map<std::string, std::string> fields;
  std::vector<std::string> args;
};

// A line "pid 123" becomes fields["pid"] = "123", and "arg --no-first-run" adds one entry to args.
// Lines without a space are dropped, and a missing file gives an empty record.
Record read_record(const fs::path& p) {
  Record r;
  std::istringstream in(files::read(p).value_or(""));
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    if (line.rfind("arg ", 0) == 0)
      r.args.push_back(line.substr(4));
    else
      r.fields[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return r;
}

// Runs open_page inside the test process, so the display, PATH and profile folder are passed
// through the process's own environment.
class OpenPageTest : public ::testing::Test {
 protected:
  // PATH is narrowed to bin_ alone, so a browser installed on the machine is not found there and
  // each test decides which one exists.
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "Xvfb is not installed";
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::setenv("PATH", bin_.string().c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_ / "lad").string().c_str(), 1);
    ::setenv("TAVEK_FAKE_BROWSER_RECORD", browser_record_.string().c_str(), 1);
    ::unsetenv("TAVEK_FAKE_BROWSER_WINDOWS");
    fs::create_directories(bin_);
    fs::create_directories(inst_.BASE);
    // The single > replaces the record on each call, so it holds the arguments of the last call.
    files::write_in_place(bin_ / "xdg-open", "#!/bin/sh\necho \"$@\" > '" + opener_record_.string() + "'\n",
                          0755);
    detail::reveal_settings() = {1, 0.0};
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    detail::reveal_settings() = {};
  }
  // A given first_line takes the place of the script's first line, the one that names its
  // interpreter, and the rest stays as it was.
  void install_browser(const std::string& name, const std::string& first_line = "") {
    std::string script = files::read(fs::path(TAVEK_TEST_FAKES_SRC) / "browser.sh").value();
    if (!first_line.empty()) script = first_line + "\n" + script.substr(script.find('\n') + 1);
    files::write_in_place(bin_ / name, script, 0755);
  }
  std::string log_text() { return files::read(inst_.file(STARTUP_LOG)).value_or(""); }
  // The reveal's own line, once its single attempt is over: nothing of the run is left behind.
  void wait_reveal_end() {
    EXPECT_TRUE(
        eventually([&] { return log_text().find("Edge app window not found") != std::string::npos; }));
  }

  testing::VirtualDisplay display_;
  // Must stay above the paths and inst_, whose initialisers read it; members are initialised in
  // the order they are declared.
  files::TempDir dir_{"tavek-open-page-"};
  fs::path bin_ = dir_ / "bin";
  fs::path browser_record_ = dir_ / "browser.record";
  fs::path opener_record_ = dir_ / "opener.record";
  Installation inst_{dir_ / "base", "id"};
  std::string saved_path_;
};

TEST_F(OpenPageTest, StartsTheBrowserDetachedOnThePageProfile) {
  install_browser("chromium");
  const std::string url = open_page(inst_, 8765, "developer");
  EXPECT_EQ(url, page_address(8765, "developer"));
  ASSERT_TRUE(eventually([&] { return fs::exists(browser_record_); }));
  const Record r = read_record(browser_record_);
  // The developer page has no profile of its own and uses the client's.
  const fs::path profile = dir_ / "lad/TavekPro/BrowserProfiles/client";
  const auto want = detail::browser_arguments(bin_ / "chromium", url, profile);
  EXPECT_EQ(r.args, std::vector<std::string>(want.begin() + 1, want.end()));
  EXPECT_EQ(r.fields.at("cwd"), fs::current_path().string());
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(r.fields.at(fd), "/dev/null") << fd;
  const pid_t pid = std::stoi(r.fields.at("pid"));
  // A different parent and session show that the browser does not hang on the launcher's process
  // or its terminal session.
  EXPECT_NE(std::stoi(r.fields.at("ppid")), ::getpid()) << "the browser must not be the launcher's child";
  EXPECT_NE(std::stoi(r.fields.at("sid")), ::getsid(0)) << "a session of its own";
  EXPECT_TRUE(fs::exists(profile / "Default/Preferences"));
  EXPECT_FALSE(fs::exists(opener_record_));
  // Waits before reading the log and leaving the test, as the reveal still writes into the folder
  // that is about to be removed.
  wait_reveal_end();
  EXPECT_NE(
      log_text().find("] Edge visibility-first app launch pid=" + std::to_string(pid) + " page=developer\n"),
      std::string::npos)
      << log_text();
}

TEST_F(OpenPageTest, WithoutABrowserTheDefaultOneGetsTheAddress) {
  const std::string url = open_page(inst_, 8766, "owner");
  ASSERT_TRUE(eventually([&] { return fs::exists(opener_record_); }));
  // The shell creates the record before echo fills it, so its existence alone does not mean that
  // the address is there yet.
  EXPECT_TRUE(eventually([&] { return files::read(opener_record_) == url + "\n"; }));
  // Without a browser no profile folder is prepared either.
  EXPECT_FALSE(fs::exists(dir_ / "lad/TavekPro"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(OpenPageTest, ABrowserThatCannotStartFallsBackToTheDefaultOne) {
  // The file is executable, so the lookup accepts it, but starting it fails because its
  // interpreter does not exist. That failure has to get back to open_page for the fallback to
  // happen.
  install_browser("chromium", "#!/nonexistent/interpreter");
  const std::string url = open_page(inst_, 8765, "technician");
  EXPECT_EQ(url, page_address(8765, "technician"));
  ASSERT_TRUE(eventually([&] { return files::read(opener_record_) == url + "\n"; }));
  const std::string text = log_text();
  EXPECT_NE(text.find("] dedicated Edge app launch failed: std::runtime_error("), std::string::npos) << text;
  EXPECT_NE(text.find("; using default browser fallback\n"), std::string::npos) << text;
  // The launch line belongs to a browser that did start, so it must be absent here.
  EXPECT_EQ(text.find("visibility-first"), std::string::npos) << text;
}

TEST_F(OpenPageTest, ARefusedPreferencesFileStillStartsTheBrowser) {
  install_browser("chromium");
  const fs::path prefs = dir_ / "lad/TavekPro/BrowserProfiles/owner/Default/Preferences";
  fs::create_directories(prefs.parent_path());
  // Valid JSON, but an array has no members to set, so the preference setup refuses it and leaves
  // the file alone.
  files::write_in_place(prefs, "[\"kept\"]");
  open_page(inst_, 8765, "owner");
  ASSERT_TRUE(eventually([&] { return fs::exists(browser_record_); }));
  EXPECT_EQ(files::read(prefs), "[\"kept\"]");
  wait_reveal_end();
  const std::string text = log_text();
  EXPECT_NE(text.find("browser profile preference setup skipped: "), std::string::npos) << text;
  EXPECT_NE(text.find("Edge visibility-first app launch pid="), std::string::npos) << text;
}

}  // namespace
}  // namespace tavek::launcher
