#include "platform/desktop/desktop.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "platform/desktop/windows.h"
#include "platform/process.h"

namespace tavek::desktop {

DisplayCheck x_display() {
  init_x_threads();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return {false, "DISPLAY is not set"};
  // Through a Desktop: a display that goes away while the check opens it answers "cannot open"
  // instead of ending the process.
  try {
    Desktop probe;
  } catch (const std::exception&) {
    return {false, "cannot open DISPLAY=" + text::quoted(name)};
  }
  return {true, {}};
}

bool show_error_box(const std::string& title, const std::string& message) {
  if (!x_display().available) return false;
  platform::RunOptions o;
  if (platform::find_on_path("zenity")) {
    o.argv = {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message};
  } else if (platform::find_on_path("kdialog")) {
    o.argv = {"kdialog", "--title", title, "--error", message};
  } else if (platform::find_on_path("xmessage")) {
    o.argv = {"xmessage", "-title", title, "-buttons", "OK", "-file", "-"};
    o.stdin_data = message.empty() ? std::string("\n") : message;
  } else {
    return false;
  }
  // zenity answers one status for "closed" and for "no display": the status tells nothing.
  return platform::run(o).started;
}

}  // namespace tavek::desktop
