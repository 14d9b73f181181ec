/*
 * Keeps a JSON record of where the user's database lies and reads that path back. The three
 * writing forms differ in where the check results and the contents come from; each first asks
 * whether the run profile and the file allow a record, then hands over to one shared function that
 * judges the summary and replaces the record atomically. Reading returns the recorded path only if
 * a regular file is there now. Writer and reader get the record's location from the same function,
 * so they meet only while the environment it reads gives the same folder.
 */
#include "server/recovery/data_anchor.h"

#include <exception>
#include <string>

#include "base/files.h"
#include "base/value.h"
#include "platform/app_data.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/profile_guard.h"

namespace tavek::recovery {

namespace fs = std::filesystem;

namespace {

bool all_empty(const server::ServerConfig& c, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!c.env_value(n).empty()) return false;
  return true;
}

fs::path home_folder() {
  const std::string home = server::config().env_value("HOME");
  if (!home.empty()) return home;
  // The account's own home folder, as the application-data folder would find it.
  return platform::local_app_data_dir({}).parent_path().parent_path();
}

fs::path expand_home(const std::string& text) {
  if (text == "~") return home_folder();
  // The "/" is dropped with the "~" because joining an absolute path would discard the home
  // folder. With the home folder /home/u, "~/data/a.db" gives /home/u/data/a.db, while "~x/a.db"
  // is left as it stands.
  if (text.rfind("~/", 0) == 0) return home_folder() / text.substr(2);
  return text;
}

bool qualifies(const Json& checks, const Json& contents) {
  if (!detail::quick_check_ok(checks)) return false;
  const Json* fk = value::member(checks, "foreignKeyErrors");
  // An absent or null count does not block the record.
  if (fk && !fk->is_null() && detail::count_member(checks, "foreignKeyErrors") != 0) return false;
  return detail::count_member(contents, "tenants") > 0;
}

void write_record(const Json& checks, const Json& contents) {
  // Judged before the disk is touched, so a database with no tenants does not even cause the
  // folder to be created.
  if (!qualifies(checks, contents)) return;
  const server::ServerConfig& c = server::config();
  const fs::path file = production_data_anchor_file();
  fs::create_directories(file.parent_path());
  Json identities = Json::array();
  if (const Json* ids = value::member(contents, "identities"); ids && ids->is_array()) identities = *ids;
  Json record = Json::object();
  record["build"] = BUILD_ID;
  // The canonical path is absolute with its links resolved, so the record does not depend on the
  // folder a later reader is started from.
  record["dbPath"] = fs::canonical(c.DB_PATH).string();
  record["identities"] = identities;
  record["operationalRows"] = detail::count_member(contents, "operationalRows");
  record["tenantDataBytes"] = detail::count_member(contents, "tenantDataBytes");
  record["updatedAt"] = server::now_iso();
  // Every installation of this user writes here: a unique temporary name per write, renamed over.
  files::atomic_write(file, json::indented(record), files::kOwnerOnly);
}

bool applies() {
  const server::ServerConfig& c = server::config();
  return c.TAVEK_RUN_PROFILE == "normal" && fs::is_regular_file(c.DB_PATH);
}

}  // namespace

fs::path production_data_anchor_file() {
  const server::ServerConfig& c = server::config();
  fs::path folder = c.BASE;
  if (!all_empty(c, {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"})) {
    try {
      folder = platform::local_app_data_dir(c.env);
    } catch (const std::exception&) {
      folder = c.BASE;
    }
  }
  return folder / "TavekPro" / "production_data_anchor.json";
}

std::optional<fs::path> read_production_data_anchor_db() {
  try {
    const std::optional<std::string> text = files::read(production_data_anchor_file());
    if (!text) return std::nullopt;
    const std::optional<Json> anchor = json::try_parse(*text);
    if (!anchor || !anchor->is_object()) return std::nullopt;
    const Json* db = value::member(*anchor, "dbPath");
    if (!value::is_set(db)) return std::nullopt;
    const fs::path path = expand_home(value::text_form(db));
    // Checked at each reading because the database may have been moved or deleted since the record
    // was written.
    if (!fs::is_regular_file(path)) return std::nullopt;
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

void write_production_data_anchor() noexcept {
  try {
    if (!applies()) return;
    const Json summary = summarize_database(server::config().DB_PATH);
    // One full summary serves as both arguments, since it holds the check results as well as the
    // contents.
    write_record(summary, summary);
  } catch (...) {
    // The anchor is a convenience for later starts; it never holds this one up.
  }
}

void write_production_data_anchor(const Json& integrity) noexcept {
  try {
    if (!applies()) return;
    // The contents summary marks its own quickCheck as "not_checked", which never qualifies, so
    // the verdict has to come from integrity.
    write_record(integrity, detail::summarize_contents(server::config().DB_PATH));
  } catch (...) {
  }
}

void write_production_data_anchor(const Json& integrity, const Json& contents) noexcept {
  try {
    if (!applies()) return;
    write_record(integrity, contents);
  } catch (...) {
  }
}

}  // namespace tavek::recovery
