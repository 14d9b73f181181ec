#pragma once
// The server program's start-up sequence: bring the database and the installation's state files
// into a safe, current shape, refuse to start on a wrong data profile or a damaged database, print
// the banner, then serve until interrupted. The steps are given as functions, so the order, the
// console lines and the stops can be checked on their own; the program wires in the real ones.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::server {

// A refusal to start (the data-profile guard's block, a failed integrity check). The program prints
// the message and ends with exit status 1.
class StartupStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listening server as the sequence sees it: already bound when it is handed over.
class Listener {
 public:
  virtual ~Listener() = default;
  // Serves until interrupted; a failure while serving propagates.
  virtual void serve_forever() = 0;
  virtual void close() = 0;
};

struct StartupSteps {
  // Takes other users' access away from the data an earlier version left open; runs before anything
  // opens the database.
  std::function<void()> narrow_data_files = [] {};
  // Steps of other subsystems that handle their own failures; they do nothing until wired in.
  std::function<void()> adopt_previous_db_if_available = [] {};
  std::function<void()> recover_sparse_production_if_available = [] {};
  std::function<std::optional<std::filesystem::path>()> create_preupgrade_snapshot = [] {
    return std::optional<std::filesystem::path>();
  };
  std::function<void()> security_key = [] {};
  std::function<void()> init_db = [] {};
  // The data-profile guard: (normal database, isolated test database) -> status with `block`.
  std::function<Json(const std::filesystem::path&, const std::filesystem::path&)> evaluate_profile_guard =
      [](const std::filesystem::path&, const std::filesystem::path&) {
        Json s = Json::object();
        s["block"] = false;
        return s;
      };
  std::function<void(const std::filesystem::path&, const Json&)> write_guard_status =
      [](const std::filesystem::path&, const Json&) {};
  // The stop message for a blocking status; asked only when the guard blocks.
  std::function<std::string(const Json&)> profile_guard_message;
  // Deletes technician sessions that ended before the given epoch seconds and commits.
  std::function<void(double)> purge_expired_tech_sessions = [](double) {};
  // {"quickCheck": ..., "foreignKeyErrors": ...}
  std::function<Json()> database_integrity_summary = [] {
    Json s = Json::object();
    s["quickCheck"] = "ok";
    s["foreignKeyErrors"] = 0;
    return s;
  };
  // Receives the integrity summary just passed; nothing writes the database in between.
  std::function<void(const Json&)> write_production_data_anchor = [](const Json&) {};
  // The mobile-access summary for any tenant, and the public root address ("" when none).
  std::function<Json()> mobile_access_info = [] { return Json::object(); };
  std::function<std::string()> configured_public_url = [] { return std::string(); };
  std::function<std::unique_ptr<Listener>()> create_listener;
  std::function<void()> start_tech_bridge_worker = [] {};
  // Runs once serving has ended, also when serving failed, so the bridge never outlives serving.
  std::function<void()> stop_tech_bridge_worker = [] {};
};

// Runs the whole sequence on the installed configuration, writing the console lines to out.
// Returns after serving has ended and the listener is closed.
void run_startup(const StartupSteps& steps, std::ostream& out);

// "Database integrity check failed: {'quickCheck': 'ok', 'foreignKeyErrors': 2}"
std::string integrity_failure_message(const Json& summary);
bool integrity_ok(const Json& summary);

// A value as console and log lines show it: texts in the quoted form of text::quoted,
// True/False/None and {'name': value, ...}.
std::string repr_value(const Json& value);

}  // namespace tavek::server
