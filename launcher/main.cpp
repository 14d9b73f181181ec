// The desktop launcher TavekPro: reuses or starts this folder's server and opens the chosen page.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "base/text.h"
#include "launcher/launch.h"
#include "platform/desktop/windows.h"
#include "platform/file_mode.h"

namespace {

int run(int argc, char** argv) {
  try {
    return tavek::launcher::run_launcher(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "%s\n", tavek::text::failure_repr(std::current_exception()).c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tavek::desktop::init_x_threads();
  tavek::platform::restrict_new_files();
  const int code = run(argc, argv);
  // The window reveal may still run on its own thread: no static destructor may run under it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
