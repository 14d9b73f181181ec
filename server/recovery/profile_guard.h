#pragma once
// The data-profile guard: the server must not start under the normal run profile on a normal
// database without institutions while the isolated test database holds some. Nothing is copied
// automatically; the operator decides, with the promote command. The guard also notes, without
// blocking, a test database that shares institutions with the normal one and holds far more data.
#include <filesystem>
#include <string>

#include "base/json_text.h"
#include "server/release.h"

namespace tavek::recovery {

// Names shared by the guard, the sparse recovery and the guard's command line; file and folder
// names are relative to the program folder.
inline const char* const& BUILD_ID = server::BUILD_ID;
inline constexpr const char* PROMOTION_AUDIT_NAME = ".tavek_profile_promotion.json";

// {build, checkedAt, normal, test, block, reason, warning}: reason "ok" or
// "normal_empty_test_has_tenants", warning "" or "isolated_test_profile_is_richer". Reads both
// databases only through their summaries; changes nothing.
Json evaluate_profile_guard(const std::filesystem::path& normal_path, const std::filesystem::path& test_path);

// The Arabic stop message for a status (any object with a `reason`).
std::string profile_guard_message(const Json& result);

// Stores the status as indented JSON (non-ASCII as itself, no final line end), replacing the file in
// one step. Best effort: a failure is swallowed and leaves no temporary file behind.
void write_guard_status(const std::filesystem::path& path, const Json& result) noexcept;

}  // namespace tavek::recovery
