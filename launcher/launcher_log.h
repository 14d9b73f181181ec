#pragma once
// The launcher's one trace, its start-up log, and the error box that tells the user a start failed.
#include <cstdint>
#include <string>

#include "launcher/installation.h"

namespace tavek::launcher {

inline constexpr std::uintmax_t kLogRotateBytes = 1500000;
inline constexpr const char* DIALOG_TITLE = "تافك برو";

// Appends "[YYYY-MM-DD HH:MM:SS] msg\n" (local time) to the file, opened and closed for each entry.
// A message of several lines gives an entry of several lines; only the first carries the stamp.
// Never fails: an entry that cannot be written is lost.
void log_to(const fs::path& path, const std::string& msg) noexcept;
// The same into STARTUP_LOG.
void log(const Installation& inst, const std::string& msg) noexcept;

// Moves a log larger than max_bytes to the same name with ".old" appended, replacing an older copy.
// A log that another process holds open (a running server's standard error) stays where it is: a
// rename would send that process's later output into the copy. Never fails.
void rotate_log(const fs::path& path, std::uintmax_t max_bytes = kLogRotateBytes) noexcept;

// The last `limit` characters of ERROR_LOG, read with replacement of invalid UTF-8, CR LF and lone CR
// folded to LF and trimmed at both ends; "" when it is missing or unreadable.
std::string last_server_error(const Installation& inst, std::size_t limit = 900) noexcept;

// Logs "ERROR: " + message, then shows the message in a modal error box and returns once it is
// closed; without an X display (or any message-box program) the message goes to standard output.
void notify_error(const Installation& inst, const std::string& message);

}  // namespace tavek::launcher
