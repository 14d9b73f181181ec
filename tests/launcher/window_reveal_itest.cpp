// The app window reveal on a virtual display under a real window manager (openbox), with the
// stand-in browser's windows: which windows count, the search over the process tree, and the
// failures that must not end the launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "launcher/launcher_log.h"
#include "launcher/window_reveal.h"
#include "platform/desktop/windows.h"
#include "platform/process.h"
#include "tests/launcher/x_display.h"
#include "tests/support/test_support.h"

namespace tavek::launcher {
namespace {

using testing::VirtualDisplay;

bool eventually(const std::function<bool()>& done, int tenths_of_ms = 3000) {
  for (int i = 0; i < tenths_of_ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::vector<unsigned long> atoms_of(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &n,
                         &after, &data) == Success &&
      data && format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

int socket_count() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("openbox")) GTEST_SKIP() << "openbox is not installed";
    if (!display_.start()) GTEST_SKIP() << "Xvfb is not installed";
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    desktop::init_x_threads();
    d_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(d_, nullptr);
    // The test's own look at the display outlives a killed X server too.
    XSetIOErrorExitHandler(
        d_, [](Display*, void*) {}, nullptr);
    platform::ChildOptions o;
    o.argv = {"openbox", "--sm-disable"};
    wm_.emplace(platform::Child::start(o));
    ASSERT_TRUE(eventually([&] {
      return !atoms_of(d_, DefaultRootWindow(d_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
    })) << "the window manager did not come up";
    fs::create_directories(inst_.BASE);
  }
  void TearDown() override {
    for (auto& c : clients_) platform::kill_tree(c.pid()), c.wait(10);
    clients_.clear();
    if (wm_) wm_->kill(), wm_->wait(10);
    if (d_) XCloseDisplay(d_);
    display_.stop();
  }
  pid_t client(std::vector<std::string> windows) {
    windows.insert(windows.begin(), {testing::fake_path("x_client").string(), "--ids", ids_.string()});
    platform::ChildOptions o;
    o.argv = windows;
    clients_.push_back(platform::Child::start(o));
    return clients_.back().pid();
  }
  std::vector<unsigned long> ids() {
    std::vector<unsigned long> out;
    std::ifstream in(ids_);
    for (unsigned long w; in >> w;) out.push_back(w);
    return out;
  }
  std::vector<unsigned long> managed() {
    return atoms_of(d_, DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW);
  }
  bool wait_managed(std::size_t n) {
    return eventually([&] { return managed().size() >= n; });
  }
  bool maximized(Window w) {
    auto st = atoms_of(d_, w, "_NET_WM_STATE", XA_ATOM);
    auto has = [&](const char* name) {
      return std::find(st.begin(), st.end(), XInternAtom(d_, name, False)) != st.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  }
  std::string log_text() { return files::read(inst_.file(STARTUP_LOG)).value_or(""); }

  files::TempDir dir_{"tavek-reveal-"};
  Installation inst_{dir_ / "base", "id"};
  fs::path ids_ = dir_ / "ids";
  VirtualDisplay display_;
  Display* d_ = nullptr;
  std::optional<platform::Child> wm_;
  std::vector<platform::Child> clients_;
};

TEST_F(RevealTest, TwoWindowsAreMaximisedAndTheFirstActivated) {
  const pid_t pid = client({"Chromium,title=one", "Chromium-browser,title=two"});
  ASSERT_TRUE(wait_managed(2));
  EXPECT_EQ(detail::edge_app_hwnds_for_pid(pid), managed());
  detail::reveal_worker(inst_, pid, {5, 0.01});
  EXPECT_NE(log_text().find("] Edge app revealed maximized pid=" + std::to_string(pid) + " hwnds=2\n"),
            std::string::npos)
      << log_text();
  const auto windows = managed();
  ASSERT_EQ(windows.size(), 2u);
  for (Window w : windows) EXPECT_TRUE(eventually([&] { return maximized(w); })) << w;
  EXPECT_TRUE(eventually([&] {
    auto active = atoms_of(d_, DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !active.empty() && active.front() == windows.front();
  }));
}

TEST_F(RevealTest, LaterWindowsAndAChildsWindowAreFound) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"Chromium,delay=0.4"},
                                               std::vector<std::string>{"--child", "0.3", "Chromium"}}) {
    SCOPED_TRACE(args.front());
    fs::remove(inst_.file(STARTUP_LOG));
    const pid_t pid = client(args);
    detail::reveal_worker(inst_, pid, {200, 0.04});
    const std::string text = log_text();
    EXPECT_NE(text.find("Edge app revealed maximized pid=" + std::to_string(pid) + " hwnds=1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("not found"), std::string::npos) << text;
    platform::kill_tree(pid);
    clients_.back().wait(10);
    ASSERT_TRUE(eventually([&] { return managed().empty(); }));
  }
}

TEST_F(RevealTest, WindowsThatAreNotTheAppAreLeftAlone) {
  const pid_t pid = client({"Chromium,owned", "chromium", "Chromium,type=DIALOG", "Other"});
  client({"Chromium,title=outside"});
  ASSERT_TRUE(wait_managed(5));
  EXPECT_TRUE(detail::edge_app_hwnds_for_pid(pid).empty());
  detail::reveal_worker(inst_, pid, {3, 0.01});
  EXPECT_NE(log_text().find("] Edge app window not found for launch tree pid=" + std::to_string(pid) +
                            "; --start-maximized remains active\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("revealed"), std::string::npos);
  for (Window w : managed()) EXPECT_FALSE(maximized(w)) << w;

  // No process: no thread and no line.
  fs::remove(inst_.file(STARTUP_LOG));
  EXPECT_TRUE(detail::descendant_pids(0).empty());
  EXPECT_TRUE(detail::edge_app_hwnds_for_pid(0).empty());
  detail::reveal_edge_maximized(inst_, 0);
  EXPECT_FALSE(fs::exists(inst_.file(STARTUP_LOG)));
}

TEST_F(RevealTest, WindowsComingAndGoingDuringTheSearchDoNotHurt) {
  const pid_t pid = client({"--churn"});
  detail::reveal_worker(inst_, pid, {40, 0.005});
  const std::string text = log_text();
  EXPECT_TRUE(text.find("Edge app revealed maximized pid=") != std::string::npos ||
              text.find("Edge app window not found") != std::string::npos)
      << text;
  EXPECT_EQ(text.find("skipped"), std::string::npos) << text;
}

TEST_F(RevealTest, ALostDisplayEndsTheSearchNotTheProcess) {
  const pid_t pid = client({"chromium"});
  ASSERT_TRUE(wait_managed(1));
  const int before = socket_count();
  std::thread worker(detail::reveal_worker, inst_, pid, detail::RevealSettings{100000, 0.001});
  // The search holds a connection of its own once it runs.
  ASSERT_TRUE(eventually([&] { return socket_count() > before; }));
  display_.kill_now();
  worker.join();
  EXPECT_NE(log_text().find("] maximized zero-flash reveal skipped: "), std::string::npos) << log_text();
}

}  // namespace
}  // namespace tavek::launcher
