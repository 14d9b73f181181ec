#include "base/release.h"

#ifndef TAVEK_RELEASE_VERSION
#error "TAVEK_RELEASE_VERSION must be set by the build"
#endif
#ifndef TAVEK_RELEASE_BUILD
#error "TAVEK_RELEASE_BUILD must be set by the build"
#endif

namespace tavek::release {

const char* const VERSION = TAVEK_RELEASE_VERSION;
const char* const BUILD = TAVEK_RELEASE_BUILD;

}  // namespace tavek::release
