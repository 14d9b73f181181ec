// The app window reveal on a virtual display under a real window manager (openbox), with the
// stand-in browser's windows: which windows count, the search over the process tree, and the
// failures that must not end the launcher.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "launcher/launcher_log.h"
#include "launcher/window_reveal.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/windows.h"
#include "platform/process.h"
#include "tests/launcher/x_display.h"
#include "tests/support/test_support.h"

// A connection lost while Xlib opens it leaves behind the graphics context Xlib had just made for
// it, with nothing pointing at it any more; the connection itself is kept.
extern "C" const char* __lsan_default_suppressions() { return "leak:XCreateGC\n"; }

namespace tavek::launcher {
namespace {

using testing::VirtualDisplay;

using testing::eventually;

// The type argument decides what is read: XA_ATOM for the states in _NET_WM_STATE, XA_WINDOW for
// window lists such as _NET_CLIENT_LIST.
std::vector<unsigned long> atoms_of(Display* d, Window w, const char* name, Atom type) {
  return testing::x_property(d, w, name, type);
}

// An X server that greets and then goes away: each connection's setup goes to the real display and
// its answer back, then both ends are closed, so the client loses the connection while it is still
// opening it.
class GreetingOnlyServer {
 public:
  // The display name starts with a colon, which substr(1) drops: ":99" becomes the socket path
  // /tmp/.X11-unix/X99.
  explicit GreetingOnlyServer(const std::string& real) : real_("/tmp/.X11-unix/X" + real.substr(1)) {
    for (int k = 5; k < 10 && fd_ < 0; ++k) {
      // The pid keeps test processes running at once apart: pid 1234 tries 511234 first, then
      // 611234, up to 911234. A number whose socket or lock file exists is passed over.
      const int n = 10000 + ::getpid() + 100000 * k;
      path_ = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(path_) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      fd_ = listen_on(path_);
      name_ = ":" + std::to_string(n);
    }
    // Started last, since serve() reads fd_ without a lock; nothing changes fd_ after this.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so serve() cannot poll a descriptor that is
  // closed or reused. An idle thread sees stop_ within one 20 ms poll.
  ~GreetingOnlyServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_), fs::remove(path_);
  }
  const std::string& name() const { return name_; }

 private:
  static sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
  }
  static int listen_on(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = address(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Appends exactly n bytes, looping because a stream socket may hand over fewer at a time. False
  // means the peer closed or the read failed; into has then already grown by n. With n = 0 it
  // succeeds without reading.
  static bool read_all(int fd, std::string& into, std::size_t n) {
    const std::size_t at = into.size();
    into.resize(at + n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t k = ::read(fd, into.data() + at + got, n - got);
      if (k <= 0) return false;
      got += static_cast<std::size_t>(k);
    }
    return true;
  }
  // Reads a 16-bit number in the client's byte order: the bytes 12 00 (hex) give 18 when little is
  // true, and so do 00 12 when it is false. The unsigned char casts keep bytes above 127 from
  // turning negative.
  static unsigned short word(const std::string& b, std::size_t at, bool little) {
    const auto lo = static_cast<unsigned char>(b[at + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(b[at + (little ? 1 : 0)]);
    return static_cast<unsigned short>(lo | hi << 8);
  }
  // Relays one X11 connection setup. The first 12 bytes of the request carry the byte order and
  // the lengths of the authorization name and data, which follow. Both sockets are closed on
  // success and on failure alike, and that close is the loss the client has to survive.
  void greet(int client) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = address(real_);
    std::string request, reply;
    if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        read_all(client, request, 12)) {
      const bool little = request[0] == 'l';
      // X11 pads each of the two fields to a multiple of four: a name of 18 bytes takes 20, data
      // of 16 stays 16, so 36 more bytes are read.
      const auto pad = [](std::size_t n) { return (n + 3) / 4 * 4; };
      // The request is passed on unchanged, so the real server judges the client's own
      // authorization. The reply's first 8 bytes hold at offset 6 the length of the rest in units
      // of four bytes; a value of 100 means 400 more.
      if (read_all(client, request, pad(word(request, 6, little)) + pad(word(request, 8, little))) &&
          ::write(server, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
          read_all(server, reply, 8) && read_all(server, reply, 4u * word(reply, 6, little)))
        (void)!::write(client, reply.data(), reply.size());
    }
    ::close(server);
    ::close(client);
  }
  void serve() {
    while (!stop_ && fd_ >= 0) {
      // The short time-out is what lets the loop notice stop_ when no client comes.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) greet(c);
    }
  }

  std::string real_, path_, name_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives each test its own X server, window manager, installation folder and log, so windows and
// log lines cannot leak from one test into the next.
class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start()) GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    if (!wm_.start(display_.name(), &why)) GTEST_SKIP() << why;
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    // Xlib's thread support has to be set up before the connection is opened, because
    // reveal_worker also runs on a second thread.
    desktop::init_x_threads();
    d_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(d_, nullptr);
    // The test's own look at the display outlives a killed X server too.
    XSetIOErrorExitHandler(
        d_, [](Display*, void*) {}, nullptr);
    fs::create_directories(inst_.BASE);
  }
  // Also runs after a skipped SetUp, when d_ may still be null. Clients and window manager go
  // first, and the test's connection is closed before its server is stopped.
  void TearDown() override {
    for (auto& c : clients_) platform::kill_tree(c.pid()), c.wait(10);
    clients_.clear();
    wm_.stop();
    if (d_) XCloseDisplay(d_);
    display_.stop();
  }
  // Returns once the process is started, not when its windows exist; callers use wait_managed() or
  // let the search itself wait.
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
  // The window manager keeps this list on the root window, so a window counts only once the
  // manager has taken it over.
  std::vector<unsigned long> managed() {
    return atoms_of(d_, DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW);
  }
  bool wait_managed(std::size_t n) {
    return eventually([&] { return managed().size() >= n; });
  }
  // The two directions are separate states; a window stretched only one way does not count.
  bool maximized(Window w) {
    auto st = atoms_of(d_, w, "_NET_WM_STATE", XA_ATOM);
    auto has = [&](const char* name) {
      return std::find(st.begin(), st.end(), XInternAtom(d_, name, False)) != st.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  }
  std::string log_text() { return files::read(inst_.file(STARTUP_LOG)).value_or(""); }

  // Must stay ahead of inst_ and ids_, whose initialisers use it.
  files::TempDir dir_{"tavek-reveal-"};
  Installation inst_{dir_ / "base", "id"};
  fs::path ids_ = dir_ / "ids";
  VirtualDisplay display_;
  testing::WindowManager wm_;
  Display* d_ = nullptr;
  std::vector<platform::Child> clients_;
};

TEST_F(RevealTest, TwoWindowsAreMaximisedAndTheFirstActivated) {
  const pid_t pid = client({"Chromium,title=one", "Chromium-browser,title=two"});
  ASSERT_TRUE(wait_managed(2));
  // Compares order as well as content, which is why the front of managed() is the window expected
  // to be active below.
  EXPECT_EQ(detail::edge_app_hwnds_for_pid(pid), managed());
  detail::reveal_worker(inst_, pid, {5, 0.01});
  EXPECT_NE(log_text().find("] Edge app revealed maximized pid=" + std::to_string(pid) + " hwnds=2\n"),
            std::string::npos)
      << log_text();
  const auto windows = managed();
  ASSERT_EQ(windows.size(), 2u);
  // The window manager acts on the requests in its own time, so the state is polled.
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
    // Without this the second round could pass on lines the first one logged.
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
  // Each window differs from an accepted one in a single respect: an owner, a lower-case name, a
  // dialog type, another name. The fifth, from the next client, lies outside the process tree.
  const pid_t pid = client({"Chromium,owned", "chromium", "Chromium,type=DIALOG", "Other"});
  client({"Chromium,title=outside"});
  // All five must be up first, or an empty result could just mean they were late.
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
  // Timing decides whether a window is caught, so either outcome passes; only the line for a
  // search broken off by an error is ruled out.
  EXPECT_TRUE(text.find("Edge app revealed maximized pid=") != std::string::npos ||
              text.find("Edge app window not found") != std::string::npos)
      << text;
  EXPECT_EQ(text.find("skipped"), std::string::npos) << text;
}

TEST_F(RevealTest, ALostDisplayEndsTheSearchNotTheProcess) {
  // The lower-case name does not match, so the search is still going when the display is killed.
  const pid_t pid = client({"chromium"});
  ASSERT_TRUE(wait_managed(1));
  std::atomic<int> searches{0};
  std::thread worker(detail::reveal_worker, inst_, pid, detail::RevealSettings{100000, 0.001},
                     [&](int) { ++searches; });
  // After a first search the connection is open and in use.
  EXPECT_TRUE(eventually([&] { return searches > 0; }));
  display_.kill_now();
  // An exception escaping the worker would end the whole test process. The join also ensures the
  // log line is written before it is read.
  worker.join();
  EXPECT_NE(log_text().find("] maximized zero-flash reveal skipped: "), std::string::npos) << log_text();
}

TEST_F(RevealTest, ADisplayLostWhileItIsOpenedEndsOnlyTheSearch) {
  GreetingOnlyServer greeter(display_.name());
  ASSERT_FALSE(greeter.name().empty());
  ::setenv("DISPLAY", greeter.name().c_str(), 1);
  EXPECT_THROW(desktop::Desktop(), desktop::XConnectionLost);
  // The search fails on opening the display, before any window is looked at, so the test's own pid
  // will do.
  detail::reveal_worker(inst_, ::getpid(), {3, 0.0});
  EXPECT_NE(log_text().find("] maximized zero-flash reveal skipped: tavek::desktop::XConnectionLost("),
            std::string::npos)
      << log_text();
  // The same loss is reported here as a result with a reason, not as an exception.
  const desktop::DisplayCheck check = desktop::x_display();
  EXPECT_FALSE(check.available);
  EXPECT_EQ(check.reason, "cannot open DISPLAY=" + text::quoted(greeter.name()));
}

}  // namespace
}  // namespace tavek::launcher
