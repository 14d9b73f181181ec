#pragma once
// A virtual X display for the tests that show windows, and a look at the windows on it. Xvfb may be
// missing on a machine: start() then answers false and the test skips.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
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
  // Ends the X server at once, as a crash would.
  void kill_now() {
    if (!server_) return;
    server_->kill();
    server_->wait(10);
    server_.reset();
  }

 private:
  std::optional<platform::Child> server_;
  std::string name_;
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
