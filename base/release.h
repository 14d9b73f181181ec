#pragma once
// The release that these program files belong to. The values live in their own object, settled by
// the build (TAVEK_RELEASE_VERSION, TAVEK_RELEASE_BUILD), so that a program linked with another
// release object reports another release from the same code; every program and library reads them
// here.
namespace tavek::release {

extern const char* const VERSION;
extern const char* const BUILD;

}  // namespace tavek::release
