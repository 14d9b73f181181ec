/*
 * Settles the update channel, finds the updater on disk and starts it detached. start_updater
 * takes what the first two functions yield and reports only whether the process started, not how
 * the update ends.
 */
#include "update/updater_launch.h"

#include <system_error>

#include "base/text.h"
#include "base/value.h"
#include "platform/process.h"
#include "server/program_files.h"

namespace tavek::update {

namespace fs = std::filesystem;

std::string update_channel(const Json& requested, std::string_view run_profile) {
  const std::string channel = value::is_blank(requested)
                                  ? std::string("stable")
                                  : text::ascii_lower(text::trim(value::text_form(requested)));
  // " TEST " under developer gives "test"; the same request under a profile not named here falls
  // through to "stable".
  if (channel == "test" && (run_profile == "developer" || run_profile == "subscription_test")) return channel;
  return "stable";
}

std::optional<fs::path> find_updater_program(const fs::path& base) {
  for (const fs::path& candidate :
       {base / server::program_files::UPDATER / UPDATER_PROGRAM, base / UPDATER_PROGRAM}) {
    // With ec, a path that cannot be examined counts as absent instead of throwing, and the search
    // goes on.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

void start_updater(const fs::path& program, const fs::path& base, const std::string& channel) {
  const platform::SpawnResult r =
      platform::spawn_detached({program.string(), "--apply-latest", "--channel", channel}, base);
  if (!r.started)
    throw platform::ProcessError("cannot start the updater " + program.string() + ": " + r.error);
}

}  // namespace tavek::update
