/*
 * Builds the update client's settings from the program folder and the environment, holds the
 * installed settings for the whole process, and reads and writes the client's JSON files.
 * UpdateConfig::load only fills a value; nothing is in force until install_update_config takes it
 * over, so that call has to come before the first update_config, which throws std::logic_error
 * otherwise. Both reach the settings through one mutex-guarded holder.
 */
#include "update/update_config.h"

#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/release.h"
#include "base/text.h"
#include "platform/process.h"

#ifndef TAVEK_UPDATE_DEFAULT_BASE_URL
#error "TAVEK_UPDATE_DEFAULT_BASE_URL must be set by the build"
#endif

namespace tavek::update {

namespace {

struct Installed {
  std::mutex m;
  const UpdateConfig* current = nullptr;
  // Replaced configurations stay alive: a check running on another thread may still read one.
  std::vector<std::unique_ptr<UpdateConfig>> all;
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

UpdateConfig UpdateConfig::load(const platform::Environment& env, const fs::path& program_folder) {
  UpdateConfig c;
  fs::path folder = program_folder;
  // The updater runs from its own subfolder, yet the paths below belong to the installation:
  // /srv/app/updater gives BASE /srv/app, while /srv/app stays as it is.
  if (text::ascii_lower(folder.filename().string()) == server::program_files::UPDATER)
    folder = folder.parent_path();
  c.BASE = folder;
  c.UPDATE_PUBLIC_KEY = folder / server::program_files::UPDATE_PUBLIC_KEY;
  c.UPDATE_STATE = folder / ".tavek_update_state.json";
  c.UPDATES_DIR = folder / server::program_files::UPDATES;
  c.ROLLBACK_DIR = folder / server::program_files::UPDATE_ROLLBACK;
  c.BACKUP_DIR = folder / server::program_files::UPDATE_DATA_BACKUPS;
  c.CURRENT_VERSION = release::VERSION;
  c.CURRENT_BUILD = release::BUILD;

  std::string url = platform::env_value(env, "TAVEK_UPDATE_BASE_URL");
  if (url.empty()) url = TAVEK_UPDATE_DEFAULT_BASE_URL;
  // Trimming comes first: in "x/ " the blank would otherwise hide the slash from strip_trailing.
  c.UPDATE_BASE_URL = text::strip_trailing(text::trim(url), '/');
  c.UPDATE_CA_FILE = platform::env_value(env, "TAVEK_UPDATE_CA_FILE");
  if (auto wait = text::parse_decimal(platform::env_value(env, "TAVEK_UPDATE_HEALTH_SECONDS"));
      wait && *wait >= 1 && *wait <= 600)
    c.health_wait_seconds = *wait;
  return c;
}

bool is_protected_database_file(std::string_view name) {
  for (std::string_view db : PROTECTED_DATABASES) {
    if (!name.starts_with(db)) continue;
    // Empty means the database itself. A longer name counts only when its whole rest equals a
    // listed suffix; otherwise the next database is tried.
    const std::string_view side = name.substr(db.size());
    if (side.empty()) return true;
    for (std::string_view suffix : server::program_files::DB_SIDE_SUFFIXES) {
      if (side == suffix) return true;
    }
  }
  return false;
}

const UpdateConfig& update_config() {
  Installed& i = installed();
  std::lock_guard<std::mutex> l(i.m);
  if (!i.current) throw std::logic_error("update configuration not installed");
  return *i.current;
}

void install_update_config(UpdateConfig cfg) {
  Installed& i = installed();
  std::lock_guard<std::mutex> l(i.m);
  // The vector may move its pointers as it grows, but not the configurations they own, so
  // references already handed out stay valid. If this line throws, current still names the old
  // one.
  i.all.push_back(std::make_unique<UpdateConfig>(std::move(cfg)));
  i.current = i.all.back().get();
}

std::string now_iso_utc() {
  // floor rounds down before 1970 as well, where the cast alone would round towards zero: -0.5
  // becomes -1, not 0.
  const auto seconds = static_cast<std::time_t>(std::floor(clock::now()));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace detail {

Json safe_json_read(const fs::path& path, const std::optional<Json>& fallback) {
  try {
    std::optional<std::string> bytes = files::read(path);
    if (bytes) {
      std::optional<Json> v = json::try_parse(*bytes);
      if (v) return *v;
    }
  } catch (...) {
  }
  return fallback ? *fallback : Json::object();
}

void write_json_atomic(const fs::path& path, const Json& payload) {
  files::atomic_write(path, json::indented(payload));
}

}  // namespace detail

}  // namespace tavek::update
