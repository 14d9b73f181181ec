/*
 * Writes stamped log entries, moves an oversized log aside, reads the tail of the server's error
 * log and reports a failed start. The writing, moving and reading functions swallow every
 * exception, so a caller can use them while already handling a failure; notify_error gives no such
 * promise.
 */
#include "launcher/launcher_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/desktop/desktop.h"
#include "platform/process.h"

namespace tavek::launcher {

void log_to(const fs::path& path, const std::string& msg) noexcept {
  try {
    const std::tm tm = clock::local_tm(clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    files::append(path, "[" + std::string(stamp) + "] " + msg + "\n");
  } catch (...) {
  }
}

void log(const Installation& inst, const std::string& msg) noexcept { log_to(inst.file(STARTUP_LOG), msg); }

void rotate_log(const fs::path& path, std::uintmax_t max_bytes) noexcept {
  try {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size <= max_bytes) return;
    auto holders = platform::pids_holding_open({path});
    // The launcher's own descriptors must not block the move; only other processes count.
    holders.erase(::getpid());
    if (!holders.empty()) return;
    fs::path old = path;
    old += ".old";
    fs::remove(old, ec);
    fs::rename(path, old, ec);
  } catch (...) {
  }
}

std::string last_server_error(const Installation& inst, std::size_t limit) noexcept {
  try {
    auto raw = files::read(inst.file(ERROR_LOG));
    if (!raw) return {};
    const std::string decoded = text::decode_replacing(*raw);
    std::string folded;
    folded.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (decoded[i] == '\r') {
        folded += '\n';
        // Skips the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" without an empty line
        // between a and b.
        if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
      } else {
        folded += decoded[i];
      }
    }
    // Trimming comes first, so blank line ends do not use up the limit.
    return text::cut_tail(text::trim(folded), limit);
  } catch (...) {
    return {};
  }
}

void notify_error(const Installation& inst, const std::string& message) {
  // Logged before the box, which blocks until the user closes it.
  log(inst, "ERROR: " + message);
  if (desktop::show_error_box(DIALOG_TITLE, message)) return;
  std::cout << message << "\n" << std::flush;
}

}  // namespace tavek::launcher
