/*
 * Hands the program's release version and build constants to launcher code.
 */
#include "launcher/installation.h"

#include "base/release.h"

namespace tavek::launcher {

const char* expected_version() { return release::VERSION; }
const char* expected_build() { return release::BUILD; }

}  // namespace tavek::launcher
