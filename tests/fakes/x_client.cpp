// A stand-in browser on the X desktop: makes top-level windows of the classes, owners, types and
// process ids it is given, after a delay, optionally in a child it starts later, and keeps them
// until it is killed.
//
//   x_client [--ids FILE] [--child SECONDS] [--churn] WINDOW...
//   WINDOW = CLASS[,owned][,type=NAME][,delay=SECONDS][,pid=N][,title=TEXT]
//
// --ids appends the id of each window made, one per line, in decimal. --child makes the windows
// in a child started after that many seconds (the parent only waits). --churn makes and destroys
// windows of class "Chromium" in a loop, for as long as it runs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct WindowPlan {
  std::string cls;
  bool owned = false;
  std::string type;
  double delay = 0;
  long pid = -1;
  std::string title = "fake app window";
};

WindowPlan parse(const std::string& arg) {
  WindowPlan s;
  std::stringstream in(arg);
  std::string part;
  std::getline(in, s.cls, ',');
  while (std::getline(in, part, ',')) {
    if (part == "owned")
      s.owned = true;
    else if (part.rfind("type=", 0) == 0)
      s.type = part.substr(5);
    else if (part.rfind("delay=", 0) == 0)
      s.delay = std::stod(part.substr(6));
    else if (part.rfind("pid=", 0) == 0)
      s.pid = std::stol(part.substr(4));
    else if (part.rfind("title=", 0) == 0)
      s.title = part.substr(6);
  }
  return s;
}

Window make_window(Display* d, const WindowPlan& s, Window leader) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
  std::string name = "fake";
  XClassHint hint{name.data(), const_cast<char*>(s.cls.c_str())};
  XSetClassHint(d, w, &hint);
  XStoreName(d, w, s.title.c_str());
  long pid = s.pid >= 0 ? s.pid : static_cast<long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  if (!s.type.empty()) {
    Atom type = XInternAtom(d, ("_NET_WM_WINDOW_TYPE_" + s.type).c_str(), False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
  }
  if (s.owned) XSetTransientForHint(d, w, leader);
  XMapWindow(d, w);
  XFlush(d);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ids_file;
  double child_after = -1;
  bool churn = false;
  std::vector<WindowPlan> plans;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ids" && i + 1 < argc)
      ids_file = argv[++i];
    else if (a == "--child" && i + 1 < argc)
      child_after = std::stod(argv[++i]);
    else if (a == "--churn")
      churn = true;
    else
      plans.push_back(parse(a));
  }
  if (child_after >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(child_after));
    pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> args{argv[0]};
      if (!ids_file.empty()) {
        args.push_back(const_cast<char*>("--ids"));
        args.push_back(ids_file.data());
      }
      for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ids" || a == "--child") {
          ++i;
          continue;
        }
        args.push_back(argv[i]);
      }
      args.push_back(nullptr);
      ::execv("/proc/self/exe", args.data());
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_client: cannot open the display\n");
    return 2;
  }
  // The owner of owned windows: a leader window that is never shown.
  Window leader = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  for (const WindowPlan& s : plans) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s.delay));
    Window w = make_window(d, s, leader);
    if (!ids_file.empty()) std::ofstream(ids_file, std::ios::app) << w << "\n";
  }
  WindowPlan churned;
  churned.cls = "Chromium";
  churned.pid = ::getpid();
  for (;;) {
    if (churn) {
      Window w = make_window(d, churned, leader);
      XDestroyWindow(d, w);
      XFlush(d);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
}
