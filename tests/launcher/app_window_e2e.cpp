// The built launcher opening its page on a virtual display under a window manager: with the real
// browser and the real server, and with the stand-in browser that ends at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "launcher/installation.h"
#include "launcher/window_reveal.h"
#include "platform/desktop/windows.h"
#include "tests/launcher/launcher_world.h"
#include "tests/launcher/x_display.h"

namespace tavek::launcher {
namespace {

using testing::eventually;

// The title without the direction marks the browser wraps a right-to-left title in.
std::string without_direction_marks(const std::string& title) {
  static const std::regex marks("\xE2\x80[\x8E\x8F\xAA-\xAE]|\xE2\x81[\xA6-\xA9]");
  return std::regex_replace(title, marks, "");
}

bool has_ended(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
  const auto stat = files::read("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  return !stat || close == std::string::npos || stat->substr(close + 2, 1) == "Z";
}

class AppWindow : public testing::PrivateNetworkTest {
 protected:
  void SetUp() override {
    PrivateNetworkTest::SetUp();
    if (IsSkipped()) return;
    if (!display_.start()) GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    if (!wm_.start(display_.name(), &why)) GTEST_SKIP() << why;
    fs::create_directories(bin_);
    // The desktop's default browser: it must not be reached on these paths.
    files::write_in_place(bin_ / "xdg-open",
                          "#!/bin/sh\necho \"$@\" >> '" + (folder_.root() / "xdg-open.args").string() + "'\n",
                          0755);
  }

  // Before the processes left behind are ended and collected, which would leave these two
  // nothing to wait for.
  void TearDown() override {
    wm_.stop();
    display_.stop();
    PrivateNetworkTest::TearDown();
  }

  platform::RunResult launch(const std::vector<std::string>& args = {}) {
    platform::Environment env = {
        {"PATH", bin_.string() + ":/usr/bin:/bin"},
        {"HOME", (folder_.root() / "home").string()},
        {"DISPLAY", display_.name()},
        {"LOCALAPPDATA", (folder_.root() / "lad").string()},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    for (const auto& [k, v] : extra_) env[k] = v;
    platform::RunOptions o;
    o.argv = {(folder_ / "TavekPro").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.timeout_seconds = 120;
    return platform::run(o);
  }

  std::string startup_log() const { return folder_.read(STARTUP_LOG).value_or(""); }
  fs::path profile(const std::string& name) const {
    return folder_.root() / "lad/TavekPro/BrowserProfiles" / name;
  }

  testing::LauncherFolder folder_;
  fs::path bin_ = folder_.root() / "bin";
  testing::VirtualDisplay display_;
  testing::WindowManager wm_;
  platform::Environment extra_;
};

TEST_F(AppWindow, TheLauncherEndsAtOnceWhileItsRevealStillSearches) {
  // The stand-in browser records how it was started and ends at once: the reveal searches for a
  // window that never comes, for longer than the launcher lives.
  files::write_in_place(bin_ / "chromium", files::read(fs::path(TAVEK_TEST_FAKES_SRC) / "browser.sh").value(),
                        0755);
  const fs::path record = folder_.root() / "browser.record";
  extra_["TAVEK_FAKE_BROWSER_RECORD"] = record.string();
  const auto r = launch({"technician"});
  ASSERT_EQ(r.exit_code, 0) << r.err << startup_log();
  EXPECT_EQ(r.err, "");  // nothing from the sanitizers either
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  std::smatch m;
  const std::string recorded = files::read(record).value_or("");
  ASSERT_TRUE(std::regex_search(recorded, m, std::regex("^pid (\\d+)\n"))) << recorded;
  const std::string log = startup_log();
  EXPECT_NE(log.find("] Edge visibility-first app launch pid=" + m[1].str() + " page=technician\n"),
            std::string::npos)
      << log;
  // The launcher ended first: the reveal never logged how its search ended.
  for (const char* ending : {"Edge app window not found", "Edge app revealed", "reveal skipped"})
    EXPECT_EQ(log.find(ending), std::string::npos) << ending << "\n" << log;
  EXPECT_FALSE(fs::exists(folder_.root() / "xdg-open.args"));
}

TEST_F(AppWindow, TheClientPageOpensInAMaximisedChromiumWindow) {
  const auto chromium = platform::find_on_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  // The real browser, without the graphics processor a test machine lacks.
  files::write_in_place(bin_ / "chromium",
                        "#!/bin/sh\nexec '" + chromium->string() + "' --disable-gpu \"$@\"\n", 0755);
  const auto r = launch();
  ASSERT_EQ(r.exit_code, 0) << r.err << startup_log();
  std::smatch m;
  const std::string log = startup_log();
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex(R"(\] Edge visibility-first app launch pid=(\d+) page=client\n)")))
      << log;
  const pid_t pid = std::stoi(m[1].str());

  Display* d = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  Window window = None;
  ASSERT_TRUE(eventually([&] {
    for (unsigned long w : testing::x_property(d, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto owner = testing::x_property(d, w, "_NET_WM_PID", XA_CARDINAL);
      if (!owner.empty() && static_cast<pid_t>(owner.front()) == pid) window = w;
    }
    return window != None;
  })) << "no window of pid "
      << pid;
  XClassHint hint{nullptr, nullptr};
  ASSERT_TRUE(XGetClassHint(d, window, &hint));
  const std::string cls = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  EXPECT_EQ(cls, "Chromium");
  std::smatch title;
  const std::string page = folder_.read("web/client.html").value_or("");
  ASSERT_TRUE(std::regex_search(page, title, std::regex("<title>([^<]*)</title>")));
  EXPECT_TRUE(eventually([&] {
    return without_direction_marks(testing::window_title(d, window)) == title[1].str();
  })) << testing::window_title(d, window);

  // The reveal of such a launch, run here where the process outlives it.
  ::setenv("DISPLAY", display_.name().c_str(), 1);
  const Installation inst{folder_.base(), folder_.read(INSTANCE_FILE).value_or("")};
  detail::reveal_worker(inst, pid, {1500, 0.04});
  EXPECT_NE(startup_log().find("] Edge app revealed maximized pid=" + std::to_string(pid) + " hwnds=1\n"),
            std::string::npos)
      << startup_log();
  EXPECT_TRUE(eventually([&] {
    const auto state = testing::x_property(d, window, "_NET_WM_STATE", XA_ATOM);
    auto has = [&](const char* name) {
      return std::find(state.begin(), state.end(), XInternAtom(d, name, False)) != state.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  }));

  // Closed as a user closes it; the browser keeps the forced values when it writes its settings.
  testing::request_close(d, window);
  if (!eventually([&] { return has_ended(pid); }, 30)) {
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return has_ended(pid); }, 30)) << "the browser did not end";
  }
  XCloseDisplay(d);
  const Json prefs = json::parse(files::read(profile("client") / "Default/Preferences").value_or("null"));
  ASSERT_TRUE(prefs.is_object());
  EXPECT_EQ(prefs.value("credentials_enable_service", true), false);
  EXPECT_EQ(prefs.at("profile").value("password_manager_enabled", true), false);
  EXPECT_FALSE(fs::exists(folder_.root() / "xdg-open.args"));
}

}  // namespace
}  // namespace tavek::launcher
