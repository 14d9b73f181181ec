/*
 * Reduces the program's argument to one of four page names and builds the local address from such
 * a name, which goes into the URL unescaped.
 */
#include "launcher/page.h"

namespace tavek::launcher {

std::string choose_page(int argc, const char* const* argv) {
  std::string page = argc > 1 && argv[1] ? argv[1] : "client";
  const auto first = page.find_first_not_of('/');
  // For "//owner/", first is 2 and the last other character is at 6, so 6 - 2 + 1 = 5 characters
  // remain: "owner".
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

}  // namespace tavek::launcher
