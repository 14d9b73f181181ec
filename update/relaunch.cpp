/*
 * Runs an installation from download to a confirmed start, and undoes it when the new release does
 * not answer. apply_latest fetches the package, applies it, starts the launcher and polls the
 * local health address on the port found in the runtime file. A match is recorded as "healthy";
 * otherwise the old files are put back, the rollback is recorded, the launcher is started again
 * and an UpdateError is raised. settle_installed_release later reads that record to learn which
 * release the program files hold.
 */
#include "update/relaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/value.h"
#include "platform/process.h"
#include "server/program_files.h"
#include "update/apply.h"
#include "update/package_download.h"
#include "update/protected.h"
#include "update/update_check.h"

namespace tavek::update {

namespace {

constexpr const char* kNoNewer = "لا يوجد تحديث أحدث";
constexpr const char* kRolledBack = "لم تبدأ النسخة الجديدة بصورة سليمة؛ تمت استعادة النسخة السابقة تلقائيًا";
constexpr const char* kNoLauncher = "مشغل تافك برو غير موجود في مجلد البرنامج";

// Times are in seconds. A probe that times out costs 0.8 plus the 0.5 pause, so a 40-second wait
// allows about 30 such rounds, and more when the connection is refused at once.
constexpr double kWaitProbeTimeout = 0.8;
constexpr double kWaitPause = 0.5;
constexpr long long kFirstPort = 8765;
constexpr long long kLastPort = 8790;
constexpr std::size_t kHealthBodyCap = 1024 * 1024;

// stat follows a link, so a link to an executable regular file is accepted as well.
bool launcher_present(const fs::path& launcher) {
  struct stat st {};
  return ::stat(launcher.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(launcher.c_str(), X_OK) == 0;
}

void write_record(const Json& manifest, const Json& result, const char* status) {
  Json record = Json::object();
  record["installedAt"] = now_iso_utc();
  record["version"] = value::member_or_null(manifest, "version");
  record["build"] = value::member_or_null(manifest, "build");
  record["channel"] = value::member_or_null(manifest, "channel");
  record["dataBackup"] = value::member_or_null(result, "dataBackup");
  record["rollback"] = value::member_or_null(result, "rollback");
  // settle_installed_release compares this text exactly: only "healthy" lets a record change the
  // installed release.
  record["status"] = status;
  detail::write_json_atomic(update_config().BASE / server::program_files::LAST_UPDATE, record);
}

}  // namespace

namespace detail {

pid_t launch_tavek() {
  const fs::path base = update_config().BASE;
  const platform::SpawnResult r = platform::spawn_detached({(base / LAUNCHER_PROGRAM).string()}, base);
  if (!r.started) throw platform::ProcessError("cannot start the launcher: " + r.error);
  return r.pid;
}

std::optional<Json> local_health(long long port, double timeout) noexcept {
  try {
    // Rounds up to whole milliseconds with a minimum of 1: 0.8 becomes 800, while 0 or a negative
    // time-out becomes 1 and not 0.
    const auto ms = static_cast<std::int64_t>(std::ceil(std::max(timeout, 0.001) * 1000));
    http_client::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    req.proxy = http_client::Proxy::None;
    req.connect_timeout_ms = ms;
    req.idle_timeout_ms = ms;
    req.total_timeout_ms = ms;
    req.body_cap = kHealthBodyCap;
    req.error_body_cap = 0;
    const http_client::Reply reply = http_client::perform(req);
    // A cut body is refused before parsing, since part of an answer cannot identify a release.
    if (reply.status != 200 || reply.cut) return std::nullopt;
    return json::try_parse(reply.body);
  } catch (...) {
    return std::nullopt;
  }
}

long long runtime_port(const Json& runtime) {
  const Json* port = value::member(runtime, "port");
  if (!port) return 0;
  // 0 lies outside the range kFirstPort to kLastPort, so wait_for_updated_health probes nothing
  // for a missing or malformed port.
  return value::whole_number(port).value_or(0);
}

}  // namespace detail

bool wait_for_updated_health(const Json* version, const Json* build, double seconds) {
  const std::string want_version = value::text_or_empty(version);
  const std::string want_build = value::text_or_empty(build);
  const fs::path runtime_file = update_config().BASE / server::program_files::RUNTIME;
  const double deadline = clock::monotonic() + seconds;
  while (clock::monotonic() < deadline) {
    // Read anew in each round, because the file can be absent, or still hold the port of an
    // earlier run, until the started server writes its own.
    const long long port = detail::runtime_port(detail::safe_json_read(runtime_file));
    if (port >= kFirstPort && port <= kLastPort) {
      const std::optional<Json> h = detail::local_health(port, kWaitProbeTimeout);
      // A 200 that is not an object names no release: no answer.
      if (h && h->is_object() && !h->empty() && value::text_or_empty(*h, "version") == want_version &&
          value::text_or_empty(*h, "build") == want_build)
        return true;
    }
    // The deadline is checked only between rounds, so the wait can overrun by about one probe and
    // one pause.
    std::this_thread::sleep_for(std::chrono::duration<double>(kWaitPause));
  }
  return false;
}

void rollback_application(const fs::path& rollback_dir, const Json& files) {
  // The stop comes first so that the server is not running while its files are exchanged. It
  // happens even when the list is not an array and nothing is put back.
  detail::stop_running_server();
  if (!files.is_array()) return;
  const fs::path base = update_config().BASE;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string rel = value::text_form(*it);
    if (detail::is_protected(rel)) continue;
    try {
      const fs::path target = detail::program_path(base, rel);
      const fs::path saved = detail::program_path(rollback_dir, rel);
      std::error_code ec;
      // symlink_status looks at the link itself, so a saved link whose target is gone still counts
      // as a saved copy. A path with no saved copy that now exists was added by the update and is
      // removed.
      if (fs::exists(fs::symlink_status(saved, ec))) {
        fs::create_directories(target.parent_path());
        detail::put_back(saved, target);
      } else if (fs::exists(fs::symlink_status(target, ec))) {
        fs::remove(target);
      }
    } catch (...) {
      // One path that cannot be put back must not keep the others from it.
    }
  }
}

void settle_installed_release(UpdateConfig& cfg) {
  const Json record = detail::safe_json_read(cfg.BASE / server::program_files::LAST_UPDATE);
  const Json* status = value::member(record, "status");
  // The type is tested before get, which would throw on a status that is not text.
  if (!status || !status->is_string() || status->get<std::string>() != "healthy") return;
  const Json* version = value::member(record, "version");
  const Json* build = value::member(record, "build");
  if (value::is_blank(version)) return;
  const Json built_version(cfg.CURRENT_VERSION);
  const Json built_build(cfg.CURRENT_BUILD);
  // Only a strictly newer record counts. With 1.2.0 built in, a record of 1.3.0 is taken over,
  // while 1.1.0, or 1.2.0 with the same build, changes nothing.
  if (!detail::is_newer_than(version, build, &built_version, &built_build)) return;
  cfg.CURRENT_VERSION = value::text_form(version);
  cfg.CURRENT_BUILD = value::text_or_empty(build);
}

Json apply_latest(const std::string& channel, double health_seconds) {
  auto [package, state] = download_latest(channel);
  if (!package) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["updated"] = false;
    reply["message"] = kNoNewer;
    return reply;
  }
  const Json manifest = value::member_or_null(state, "manifest");
  // Tested before anything is installed, because without a launcher the new release could neither
  // start nor be checked.
  if (!launcher_present(update_config().BASE / LAUNCHER_PROGRAM)) throw UpdateError(kNoLauncher);

  // apply_update reports through this flag whether it had stopped the server before failing; only
  // then is a new start needed.
  bool stopped = false;
  Json result;
  try {
    result = apply_update(*package, manifest, &stopped);
  } catch (...) {
    // The files are back as they were; without a start the installation would have no server.
    if (stopped) {
      try {
        detail::launch_tavek();
      } catch (...) {
      }
    }
    // Rethrows the failure of apply_update; one from the restart attempt has been swallowed by the
    // inner handler and does not replace it.
    throw;
  }
  result["updated"] = true;

  bool healthy = false;
  try {
    detail::launch_tavek();
    healthy = wait_for_updated_health(value::member(manifest, "version"), value::member(manifest, "build"),
                                      health_seconds);
  } catch (const platform::ProcessError&) {
    // A launcher that cannot start is handled like a release that never answers: both lead to the
    // rollback below.
    healthy = false;
  }
  if (healthy) {
    write_record(manifest, result, "healthy");
    return result;
  }
  // Uses the folder of saved copies and the list of changed paths that apply_update returned. The
  // rollback also stops a new server that came up but did not identify itself correctly.
  rollback_application(fs::path(value::text_form(value::member(result, "rollback"))),
                       value::member_or_null(result, "changed"));
  write_record(manifest, result, "rolled_back_health_failed");
  try {
    detail::launch_tavek();
  } catch (const platform::ProcessError&) {
    // The previous files are in place either way; the person learns of the rollback below.
  }
  throw UpdateError(kRolledBack);
}

}  // namespace tavek::update
