// The updater program TavekProUpdater, kept in the "updater" folder of the program folder.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/file_mode.h"
#include "platform/process.h"
#include "update/relaunch.h"
#include "update/update_config.h"
#include "update/updater_cli.h"

int main(int argc, char** argv) {
  // Before anything is created: the archives and records hold the installation's secrets.
  tavek::platform::restrict_new_files();
  try {
    tavek::update::UpdateConfig cfg = tavek::update::UpdateConfig::load(
        tavek::platform::current_environment(), tavek::platform::program_folder());
    tavek::update::settle_installed_release(cfg);
    tavek::update::install_update_config(std::move(cfg));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavek::update::run_updater(args, std::cout, std::cerr);
}
