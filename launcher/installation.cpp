#include "launcher/installation.h"

#include "base/release.h"

namespace tavek::launcher {

const char* expected_version() { return release::VERSION; }
const char* expected_build() { return release::BUILD; }

fs::path program_folder() { return fs::canonical("/proc/self/exe").parent_path(); }

}  // namespace tavek::launcher
