#pragma once
// A virtual X display for the tests that show windows, and a look at the windows on it. Xvfb may be
// missing on a machine: start() then answers false and the test skips.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/process.h"

namespace tavek::testing {

class VirtualDisplay {
 public:
  // Politely, so that Xvfb removes its lock file and socket.
  ~VirtualDisplay() { stop(); }
  void stop() {
    if (!server_) return;
    server_->terminate();
    if (!server_->wait(5)) {
      server_->kill();
      server_->wait(10);
    }
    server_.reset();
  }
  // Starts Xvfb on a display number of its own and waits until it takes connections.
  bool start() {
    if (!platform::find_on_path("Xvfb")) return false;
    // A number of this process's own: tests running side by side, in other network namespaces too,
    // never meet on one display.
    for (int k = 0; k < 5; ++k) {
      const int n = 10000 + ::getpid() + 100000 * k;
      if (lock_held(n)) continue;
      platform::ChildOptions o;
      // Without -noreset the server restarts whenever its last client leaves and refuses connections
      // meanwhile.
      o.argv = {"Xvfb",       ":" + std::to_string(n), "-nolisten", "tcp", "-noreset", "-screen", "0",
                "1024x768x24"};
      server_.emplace(platform::Child::start(o));
      name_ = ":" + std::to_string(n);
      for (int i = 0; i < 500 && !server_->poll(); ++i) {
        if (Display* d = XOpenDisplay(name_.c_str())) {
          XCloseDisplay(d);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server_->kill();
      server_->wait(10);
      server_.reset();
    }
    return false;
  }
  const std::string& name() const { return name_; }
  // Ends the X server at once, as a crash would. Its lock file and socket are removed as a clean
  // exit would: the number is this process's own and must stay usable for a later display.
  void kill_now() {
    if (!server_) return;
    server_->kill();
    server_->wait(10);
    server_.reset();
    const std::string n = name_.substr(1);
    std::error_code ec;
    std::filesystem::remove("/tmp/.X" + n + "-lock", ec);
    std::filesystem::remove("/tmp/.X11-unix/X" + n, ec);
  }

 private:
  // A lock file whose process has ended is stale: Xvfb replaces it itself.
  static bool lock_held(int n) {
    std::ifstream in("/tmp/.X" + std::to_string(n) + "-lock");
    long pid = 0;
    if (!(in >> pid)) return in.is_open() && !in.eof();
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  }

  std::optional<platform::Child> server_;
  std::string name_;
};

// A property of 32-bit items (windows, atoms, cardinals) of the given type; empty when absent.
inline std::vector<unsigned long> x_property(Display* d, Window w, const char* name, Atom type) {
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

// Polls until done() holds or the seconds are up (a generous bound: the machine may be loaded).
inline bool eventually(const std::function<bool()>& done, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// openbox on a display. Ready once it manages a window: it announces itself before it has set
// up, and a window mapped in between may be left unmanaged.
class WindowManager {
 public:
  ~WindowManager() { stop(); }
  void stop() {
    if (wm_) wm_->kill(), wm_->wait(10);
    wm_.reset();
  }
  // False with the reason when openbox is missing or does not come up.
  bool start(const std::string& display, std::string* why) {
    if (!platform::find_on_path("openbox")) return *why = "openbox is not installed", false;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return *why = "cannot open " + display, false;
    platform::ChildOptions o;
    o.argv = {"openbox", "--sm-disable"};
    platform::Environment env = platform::current_environment();
    env["DISPLAY"] = display;
    o.env = env;
    wm_.emplace(platform::Child::start(o));
    const bool ready = await_managing(d);
    XCloseDisplay(d);
    if (!ready) *why = "the window manager does not manage windows";
    return ready;
  }

 private:
  static bool await_managing(Display* d) {
    const Window root = DefaultRootWindow(d);
    if (!eventually([&] { return !x_property(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }))
      return false;
    const Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    auto listed = [&] {
      for (unsigned long w : x_property(d, root, "_NET_CLIENT_LIST", XA_WINDOW))
        if (w == probe) return true;
      return false;
    };
    // A map request the window manager dropped while it set up is made again.
    const bool managed = eventually([&] {
      XMapWindow(d, probe);
      XSync(d, False);
      return eventually(listed, 0.5);
    });
    XDestroyWindow(d, probe);
    XSync(d, False);
    return managed && eventually([&] { return !listed(); });
  }

  std::optional<platform::Child> wm_;
};

// The title of a window: _NET_WM_NAME, else WM_NAME.
inline std::string window_title(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!out.empty()) return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Every window on the display (depth first) whose title is `title`.
inline std::vector<Window> windows_titled(Display* d, const std::string& title) {
  std::vector<Window> found, todo = {DefaultRootWindow(d)};
  while (!todo.empty()) {
    Window w = todo.back();
    todo.pop_back();
    if (window_title(d, w) == title) found.push_back(w);
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) todo.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return found;
}

// Asks the window to close, as a window manager's close button does.
inline void request_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace tavek::testing
