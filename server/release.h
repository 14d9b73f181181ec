#pragma once
// The release of these program files as the server names it: the build and version settled by the
// build (base/release.h), the version its start-up banner shows and the one its replies carry in
// their Server header.
#include "base/release.h"

namespace tavek::server {

inline const char* const& BUILD_ID = release::BUILD;
inline const char* const& VERSION = release::VERSION;
inline constexpr const char* BANNER_VERSION = "v1.1.2";
inline constexpr const char* SERVER_VERSION = "TavekProV110/1.1.0";

}  // namespace tavek::server
