#pragma once
// Browser app windows on the X desktop, found and placed through the window manager's EWMH hints.
// Each Desktop holds an X connection of its own; an X error on a window that has vanished skips that
// window, and a lost connection turns into an exception instead of ending the process.
#include <sys/types.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavek::desktop {

// Xlib is used from more than one thread: this must come before any other Xlib call of the program.
// Calling it again does nothing. It also installs the process-wide error handlers that record
// instead of ending the process.
void init_x_threads();

class XConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Desktop {
 public:
  // Opens the display named by DISPLAY; throws std::runtime_error when it cannot, XConnectionLost
  // when the connection is lost while it is being opened.
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The browser app windows of these processes, in the window manager's client-list order: the
  // window's _NET_WM_PID is in the set, the class part of its WM_CLASS begins with "Chromium",
  // "Google-chrome" or "Microsoft-edge" (case-sensitive), it has no WM_TRANSIENT_FOR and its window
  // type is absent or NORMAL. Only windows the browser asked to show are in the list; without an
  // EWMH window manager it is empty. Throws XConnectionLost.
  std::vector<unsigned long> app_windows(const std::set<pid_t>& pids);

  // Asks the window manager to show the window maximised (both MAXIMIZED states added), restoring
  // it when iconified. Throws XConnectionLost.
  void show_maximized(unsigned long window);
  // Asks the window manager to make the window the active one. Throws XConnectionLost.
  void activate(unsigned long window);

 private:
  void intern_atoms();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavek::desktop
