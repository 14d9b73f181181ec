#pragma once
// The user's desktop as the launcher sees it: whether an X display can be reached, and a modal error
// box shown by the first message-box program found on PATH. Kept apart from the platform library so
// that only the desktop programs link X11.
#include <string>

namespace tavek::desktop {

struct DisplayCheck {
  bool available = false;
  // Why not, for log lines: "DISPLAY is not set" or "cannot open DISPLAY='...'" (the value quoted).
  std::string reason;
};

// DISPLAY is set (not empty) and an X connection to it opens.
DisplayCheck x_display();

// Shows the message in a modal error box with this title and returns once it has been closed:
// zenity, else kdialog, else xmessage (the message on its standard input), the first on PATH, run to
// its end with its status ignored. False when there is no X display or none of them is installed;
// the caller then has to tell the user another way.
bool show_error_box(const std::string& title, const std::string& message);

}  // namespace tavek::desktop
