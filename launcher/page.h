#pragma once
// The page a run opens: chosen from the one optional argument, addressed on 127.0.0.1 and handed to
// the desktop.
#include <string>

#include "launcher/installation.h"

namespace tavek::launcher {

// "client", "technician", "developer" or "owner": the argument with every leading and trailing "/"
// removed, compared exactly; "client" for none, for nothing left and for anything else.
std::string choose_page(int argc, const char* const* argv);

// http://127.0.0.1:<port>/<route>?v=<version>, the developer page being the client route with
// "&developer=1".
std::string page_address(int port, const std::string& page);

// Opens the page and returns its address. Without an X display nothing starts: the reason goes to
// the log and, after "TavekPro: ", to standard error. Otherwise the page opens as a browser app
// window of its own (launcher/app_window.h) and is revealed maximised; without such a browser, or
// when it cannot start, the address goes to xdg-open, detached (none installed is no error).
std::string open_page(const Installation& inst, int port, const std::string& page);

}  // namespace tavek::launcher
