#include "platform/desktop/windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavek::desktop {

namespace {

// A window that vanished between the listing and the reading makes its request fail; the failed
// call's own result already says so, so the error itself needs no record.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
// Set while this thread opens a connection: until XOpenDisplay returns, the connection still has
// Xlib's own exit handler, which ends the process.
thread_local bool opening = false;

// Half-made connections, kept for the life of the process: Xlib cannot close them (it would free
// parts it never made), and held here they are never read as lost memory.
void keep_half_made(Display* d) {
  static std::mutex mutex;
  static auto* kept = new std::vector<Display*>;
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(d);
}

// Silent for an open connection: its exit handler reports the loss to its owner. A connection lost
// while it is being opened is reported by unwinding out of XOpenDisplay.
int quiet_io_error(Display* d) {
  if (opening) {
    opening = false;
    keep_half_made(d);
    throw XConnectionLost("X connection lost while opening the display");
  }
  return 0;
}

void note_lost(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

}  // namespace

void init_x_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_x_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

struct Desktop::State {
  Display* display = nullptr;
  // Set by Xlib's exit handler when the connection is lost; heap-held so its address stays fixed.
  bool lost = false;
  Atom client_list, wm_pid, wm_type, type_normal, wm_state, max_vert, max_horz, hidden, active;

  void check() const {
    if (lost) throw XConnectionLost("X connection lost");
  }

  std::vector<unsigned long> property(Window w, Atom name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, w, name, 0, 1 << 16, False, type, &actual, &format, &count,
                                          &after, &data);
    check();
    if (status == Success && data && format == 32 && actual == type) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  void send(Window w, Atom message, long a0, long a1, long a2, long a3) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = message;
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    e.xclient.data.l[3] = a3;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XSync(display, False);
    check();
  }
};

Desktop::Desktop() : state_(std::make_unique<State>()) {
  init_x_threads();
  const char* name = std::getenv("DISPLAY");
  opening = true;
  try {
    state_->display = XOpenDisplay(name);
  } catch (...) {
    opening = false;
    throw;
  }
  opening = false;
  if (!state_->display) throw std::runtime_error(std::string("cannot open DISPLAY=") + (name ? name : ""));
  XSetIOErrorExitHandler(state_->display, note_lost, &state_->lost);
  try {
    intern_atoms();
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    XCloseDisplay(state_->display);
    throw;
  }
}

void Desktop::intern_atoms() {
  Display* d = state_->display;
  state_->client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  state_->wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  state_->wm_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  state_->type_normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  state_->wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  state_->max_vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  state_->max_horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  state_->hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  state_->active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  state_->check();
}

Desktop::~Desktop() {
  // A lost connection is closed too: once Xlib has marked it, nothing more is written to it.
  if (state_->display) XCloseDisplay(state_->display);
}

std::vector<unsigned long> Desktop::app_windows(const std::set<pid_t>& pids) {
  State& s = *state_;
  std::vector<unsigned long> found;
  if (pids.empty()) return found;
  for (unsigned long w : s.property(DefaultRootWindow(s.display), s.client_list, XA_WINDOW)) {
    const auto pid = s.property(w, s.wm_pid, XA_CARDINAL);
    if (pid.empty() || !pids.count(static_cast<pid_t>(pid.front()))) continue;

    XClassHint hint{nullptr, nullptr};
    const Status got_class = XGetClassHint(s.display, w, &hint);
    s.check();
    const std::string cls = got_class && hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!got_class) continue;
    const bool family = cls.rfind("Chromium", 0) == 0 || cls.rfind("Google-chrome", 0) == 0 ||
                        cls.rfind("Microsoft-edge", 0) == 0;
    if (!family) continue;

    Window owner = None;
    const Status owned = XGetTransientForHint(s.display, w, &owner);
    s.check();
    if (owned) continue;

    const auto types = s.property(w, s.wm_type, XA_ATOM);
    if (!types.empty() && types.front() != s.type_normal) continue;
    found.push_back(w);
  }
  return found;
}

void Desktop::show_maximized(unsigned long window) {
  State& s = *state_;
  // An iconified window is mapped again first, as a restore; the window manager then maximises it.
  for (unsigned long st : s.property(window, s.wm_state, XA_ATOM))
    if (st == s.hidden) {
      XMapRaised(s.display, window);
      break;
    }
  s.send(window, s.wm_state, 1, static_cast<long>(s.max_vert), static_cast<long>(s.max_horz), 2);
}

void Desktop::activate(unsigned long window) {
  State& s = *state_;
  s.send(window, s.active, 2, CurrentTime, 0, 0);
}

}  // namespace tavek::desktop
