/*
 * Takes the server from its first data step to a closed listener and prints the console lines on
 * the way. run_startup calls the injected steps in a fixed order: data preparation, the profile
 * guard, the integrity check, then the banner, the listener and the bridge worker. The guard and
 * the integrity check stop the start by throwing StartupStop, before a listener or worker exists.
 * integrity_ok decides from the summary, and repr_value renders that same summary into the stop
 * message.
 */
#include "server/startup.h"

#include <cstdio>
#include <ostream>

#include "base/clock.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/program_files.h"
#include "server/release.h"

namespace tavek::server {

namespace fs = std::filesystem;

namespace {

void line(std::ostream& out, const std::string& text) { out << text << '\n'; }

// Flushes at the end because serving blocks soon afterwards, and buffered lines could stay unseen
// until the server stops.
void print_banner(const StartupSteps& steps, std::ostream& out) {
  const ServerConfig& cfg = config();
  const std::string port = std::to_string(cfg.PORT);
  const std::string rule(68, '=');
  line(out, rule);
  line(out, std::string("Tavek Pro ") + BANNER_VERSION + " Commercial " + BUILD_ID +
                " - Commercial Distribution & Safe Auto Update");
  line(out, "Client : http://127.0.0.1:" + port + "/client");
  line(out, "Owner  : http://127.0.0.1:" + port + "/owner");
  line(out, "Tech local: http://127.0.0.1:" + port + "/technician");
  Json info = steps.mobile_access_info();
  line(out, "Network mode: " + cfg.NETWORK_MODE);
  const Json* url = value::member(info, "url");
  std::string lan = value::is_blank(url) ? std::string("unavailable") : value::text_form(url);
  line(out, "Tech LAN  : " + lan +
                " | enabled=" + (value::is_set(value::member(info, "enabled")) ? "True" : "False"));
  line(out, "Commercial QA: credentials are not printed to the console.");
  line(out,
       "Storage: normalized multi-tenant tables + revision conflict protection + signed local restore + QA "
       "integrity check");
  line(
      out,
      "Security: PBKDF2 + throttling + signed backups + safe diagnostics/repair + technician-only LAN gate + "
      "Production hard lock");
  if (!steps.configured_public_url().empty()) {
    // A root that already ends in a slash would otherwise print two of them before technician.
    line(out, "Public technician URL (HTTPS gateway): " +
                  text::strip_trailing(steps.configured_public_url(), '/') + "/technician");
  }
  line(out, "Press Ctrl+C to stop the local server.");
  line(out, rule);
  out.flush();
}

}  // namespace

// Calls itself for nested items. Floats are tested before is_number, which is true for them as
// well and would send them to json::compact. Whatever passes none of the tests is written as an
// object.
std::string repr_value(const Json& v) {
  if (v.is_string()) return text::quoted(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return json::format_double(v.get<double>());
  if (v.is_number()) return json::compact(v);
  std::string out;
  bool first = true;
  if (v.is_array()) {
    out = "[";
    for (const auto& item : v) {
      out += first ? "" : ", ";
      out += repr_value(item);
      first = false;
    }
    return out + "]";
  }
  out = "{";
  for (const auto& [name, item] : v.items()) {
    out += first ? "" : ", ";
    out += text::quoted(name) + ": " + repr_value(item);
    first = false;
  }
  return out + "}";
}

// Needs quickCheck to be exactly the text "ok"; a missing or non-text value fails. The foreign key
// count may be blank, a number or text: 0 and "0" pass, 2 and "2" fail, and so does text that does
// not parse as an integer.
bool integrity_ok(const Json& summary) {
  const Json* quick = value::member(summary, "quickCheck");
  if (!quick || !quick->is_string() || quick->get<std::string>() != "ok") return false;
  const Json* fk = value::member(summary, "foreignKeyErrors");
  if (value::is_blank(fk)) return true;
  if (fk->is_number()) return fk->get<double>() == 0;
  auto n = text::parse_int(value::text_form(fk));
  return n && *n == 0;
}

std::string integrity_failure_message(const Json& summary) {
  return "Database integrity check failed: " + repr_value(summary);
}

void run_startup(const StartupSteps& steps, std::ostream& out) {
  steps.narrow_data_files();
  steps.adopt_previous_db_if_available();
  steps.recover_sparse_production_if_available();
  if (auto snapshot = steps.create_preupgrade_snapshot()) {
    line(out, "QA safety snapshot: " + snapshot->filename().string());
    out.flush();
  }
  steps.security_key();
  steps.init_db();

  const fs::path base = config().BASE;
  if (config().TAVEK_RUN_PROFILE == "normal") {
    Json status = steps.evaluate_profile_guard(config().DB_PATH, base / program_files::TEST_DB);
    // Written before the decision, so a blocked start leaves its reason on disk.
    steps.write_guard_status(base / program_files::PROFILE_GUARD_STATE, status);
    if (value::is_set(value::member(status, "block"))) throw StartupStop(steps.profile_guard_message(status));
  }

  try {
    steps.purge_expired_tech_sessions(clock::now());
  } catch (...) {
    // Session bookkeeping never stops a start.
  }

  Json summary = steps.database_integrity_summary();
  if (!integrity_ok(summary)) throw StartupStop(integrity_failure_message(summary));

  steps.write_production_data_anchor(summary);
  // Changes the directory of the whole process, so relative paths used from here on resolve inside
  // WEB.
  fs::current_path(config().WEB);
  print_banner(steps, out);

  // Made before the worker starts, so a failure here ends the start with no worker left running.
  std::unique_ptr<Listener> listener = steps.create_listener();
  steps.start_tech_bridge_worker();
  if (!config().TECH_GATEWAY_URL.empty()) {
    line(out,
         "Tech relay gateway: " + config().TECH_GATEWAY_URL + " (outbound HTTPS; no direct inbound port)");
    out.flush();
  }
  try {
    listener->serve_forever();
  } catch (...) {
    // Same order as the normal exit below: the worker stops first, then the listener closes, and
    // the exception goes on to the caller.
    steps.stop_tech_bridge_worker();
    listener->close();
    throw;
  }
  steps.stop_tech_bridge_worker();
  listener->close();
}

}  // namespace tavek::server
