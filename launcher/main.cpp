// The desktop launcher TavekPro: reuses or starts this folder's server and opens the chosen page.
#include <cstdio>
#include <exception>

#include "base/text.h"
#include "launcher/road.h"
#include "platform/file_mode.h"

int main(int argc, char** argv) {
  tavek::platform::restrict_new_files();
  try {
    return tavek::launcher::run_launcher(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "%s\n", tavek::text::failure_repr(std::current_exception()).c_str());
    return 1;
  }
}
