// TavekProProfileGuard: the data-profile guard's command line (check / promote) on the program
// folder it lies in, or on the folder given with --base.
#include <iostream>
#include <string>
#include <vector>

#include "platform/file_mode.h"
#include "server/recovery/profile_guard_cli.h"

int main(int argc, char** argv) {
  // The backups and records it writes hold the institutions' data: owner-only from the start.
  tavek::platform::restrict_new_files();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavek::recovery::profile_guard_main(args, std::cin, std::cout, std::cerr);
}
