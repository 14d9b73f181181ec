#include "launcher/page.h"

#include <iostream>

#include "launcher/launcher_log.h"
#include "platform/desktop/desktop.h"
#include "platform/process.h"

namespace tavek::launcher {

std::string choose_page(int argc, const char* const* argv) {
  std::string page = argc > 1 && argv[1] ? argv[1] : "client";
  const auto first = page.find_first_not_of('/');
  page =
      first == std::string::npos ? std::string() : page.substr(first, page.find_last_not_of('/') - first + 1);
  if (page == "client" || page == "technician" || page == "developer" || page == "owner") return page;
  return "client";
}

std::string page_address(int port, const std::string& page) {
  const bool developer = page == "developer";
  std::string url = std::string("http://") + HOST + ":" + std::to_string(port) + "/" +
                    (developer ? std::string("client") : page) + "?v=" + expected_version();
  if (developer) url += "&developer=1";
  return url;
}

std::string open_page(const Installation& inst, int port, const std::string& page) {
  const std::string url = page_address(port, page);
  const desktop::DisplayCheck display = desktop::x_display();
  if (!display.available) {
    const std::string line = "no X display available (" + display.reason + "); page not opened: " + url;
    log(inst, line);
    std::cerr << "TavekPro: " << line << "\n" << std::flush;
    return url;
  }
  platform::spawn_detached({"xdg-open", url});
  return url;
}

}  // namespace tavek::launcher
