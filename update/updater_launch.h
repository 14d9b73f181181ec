#pragma once
// How the server hands an update over to the updater program: the channel a caller may ask for,
// where the program lies in the program folder, and its start as a process that is no descendant of
// the server, so that it outlives the stop of the server it replaces.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::update {

inline constexpr const char* UPDATER_PROGRAM = "TavekProUpdater";

// "stable" or "test". A blank request is "stable"; any other value is taken as text, trimmed and
// lower-cased; anything but "stable" and "test" is "stable", and "test" only under the run profiles
// developer and subscription_test.
std::string update_channel(const Json& requested, std::string_view run_profile);

// base/updater/TavekProUpdater, else base/TavekProUpdater; only a regular file (or a link to one)
// counts. No value when neither is there.
std::optional<std::filesystem::path> find_updater_program(const std::filesystem::path& base);

// Starts `program --apply-latest --channel <channel>` in the program folder, detached, with this
// process's environment, and returns without waiting. Throws platform::ProcessError when the
// program did not start.
void start_updater(const std::filesystem::path& program, const std::filesystem::path& base,
                   const std::string& channel);

}  // namespace tavek::update
