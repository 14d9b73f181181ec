// The start-up sequence with recorded stand-in steps: the order of the steps, the console lines and
// the two refusals to start.
#include "server/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/config.h"

namespace tavek::server {
namespace {

// Listener without a socket. It writes into the fixture's own log by reference, so its calls
// appear in one sequence with the start-up steps. With fail set, serve_forever logs first and then
// throws, so a test can see that serving began before it broke.
class RecordingListener : public Listener {
 public:
  explicit RecordingListener(std::vector<std::string>& log, bool fail) : log_(log), fail_(fail) {}
  void serve_forever() override {
    log_.push_back("serve");
    if (fail_) throw std::runtime_error("accept failed");
  }
  void close() override { log_.push_back("close"); }

 private:
  std::vector<std::string>& log_;
  bool fail_;
};

// Gives run_startup a temporary program folder and a set of recorded steps. A test sets the answer
// fields or the failure flags, calls run() and compares log_ and the console text. The web folder
// must exist because the sequence makes it the current directory.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current directory belongs to the whole process, so it is saved here and put back in
    // TearDown.
    cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_ / "web");
    install({});
  }
  // TearDown runs before the members are destroyed, so the process has left the temporary folder
  // by the time dir_ goes away.
  void TearDown() override { std::filesystem::current_path(cwd_); }

  void install(platform::Environment env) {
    // emplace keeps a port that the test has supplied; otherwise 8765 appears in the expected
    // banner lines.
    env.emplace("TAVEK_PORT", "8765");
    // The installed configuration is shared by the program, so SetUp installs a plain one for each
    // test. A test that needs other variables calls install again before run().
    install_config(ServerConfig::load(env, dir_.path()));
  }

  // Steps that record their calls; the guard and the integrity summary answer as set.
  StartupSteps steps() {
    // The lambdas read the fixture's fields when a step runs. profile_guard_message stays unset
    // here; the test that blocks the start supplies it.
    StartupSteps s;
    // Keeps the name as a bare pointer, which is enough because the callers pass string literals.
    auto rec = [this](const char* name) { return [this, name] { log_.push_back(name); }; };
    s.adopt_previous_db_if_available = rec("adopt");
    s.recover_sparse_production_if_available = rec("recover");
    s.create_preupgrade_snapshot = [this] {
      log_.push_back("snapshot");
      return snapshot_;
    };
    s.security_key = rec("key");
    s.init_db = rec("init_db");
    s.evaluate_profile_guard = [this](const std::filesystem::path& normal,
                                      const std::filesystem::path& test) {
      // Logs file names only, as the temporary folder differs from run to run.
      log_.push_back("guard " + normal.filename().string() + " " + test.filename().string());
      return guard_;
    };
    s.write_guard_status = [this](const std::filesystem::path& p, const Json& status) {
      // dump() writes the flag as JSON text, so an entry ends in block=false or block=true.
      log_.push_back("guard status " + p.filename().string() +
                     " block=" + std::string(status["block"].dump()));
    };
    s.purge_expired_tech_sessions = [this](double) {
      log_.push_back("purge");
      // Thrown after the log entry, so a test can tell a purge that failed from one that was
      // skipped.
      if (purge_fails_) throw std::runtime_error("locked");
    };
    s.database_integrity_summary = [this] {
      log_.push_back("integrity");
      return summary_;
    };
    s.write_production_data_anchor = [this](const Json& integrity) {
      log_.push_back("anchor");
      anchor_input_ = integrity;
    };
    s.mobile_access_info = [this] {
      log_.push_back("mobile");
      return mobile_;
    };
    // Reads the address without logging, so this step does not appear in the expected sequences.
    s.configured_public_url = [this] { return public_url_; };
    s.create_listener = [this]() -> std::unique_ptr<Listener> {
      log_.push_back("listen");
      // Fails with the error a real bind gives for a taken port. No listener is returned, so there
      // is none to close.
      if (bind_fails_) throw std::system_error(std::make_error_code(std::errc::address_in_use), "bind");
      return std::make_unique<RecordingListener>(log_, serve_fails_);
    };
    s.start_tech_bridge_worker = rec("bridge");
    s.stop_tech_bridge_worker = rec("bridge stop");
    return s;
  }

  // The collected text is lost when run_startup throws. Tests that inspect the output of a failed
  // start pass their own stream instead.
  std::string run() {
    std::ostringstream out;
    run_startup(steps(), out);
    return out.str();
  }

  files::TempDir dir_{"tavek-startup-"};
  std::filesystem::path cwd_;
  std::vector<std::string> log_;
  std::optional<std::filesystem::path> snapshot_;
  // The defaults describe a healthy start: the guard does not block and the integrity summary has
  // no errors.
  Json guard_ = Json::object({{"block", false}});
  Json summary_ = Json::object({{"quickCheck", "ok"}, {"foreignKeyErrors", 0}});
  Json anchor_input_;
  Json mobile_ = Json::object({{"enabled", false}, {"url", ""}});
  std::string public_url_;
  bool purge_fails_ = false;
  bool bind_fails_ = false;
  bool serve_fails_ = false;
};

const std::string kRule(68, '=');

TEST_F(Startup, StepsInOrderAndTheBanner) {
  std::string out = run();
  // The order carries the rules: the guard judges after init_db, the anchor is written only after
  // the integrity check, the bridge starts once the listener exists, and on the way out it stops
  // before the listener closes.
  EXPECT_EQ(log_, (std::vector<std::string>{"adopt", "recover", "snapshot", "key", "init_db",
                                            "guard tavek_v09.db tavek_subscription_test.db",
                                            "guard status .tavek_data_profile_guard.json block=false",
                                            "purge", "integrity", "anchor", "mobile", "listen", "bridge",
                                            "serve", "bridge stop", "close"}));
  // The anchor must receive the very summary that passed the check.
  EXPECT_EQ(anchor_input_, summary_);
  EXPECT_EQ(out,
            kRule +
                "\n"
                "Tavek Pro v1.1.2 Commercial RC2.11.16 - Commercial Distribution & Safe Auto Update\n"
                "Client : http://127.0.0.1:8765/client\n"
                "Owner  : http://127.0.0.1:8765/owner\n"
                "Tech local: http://127.0.0.1:8765/technician\n"
                "Network mode: local\n"
                "Tech LAN  : unavailable | enabled=False\n"
                "Commercial QA: credentials are not printed to the console.\n"
                "Storage: normalized multi-tenant tables + revision conflict protection + signed local "
                "restore + QA integrity check\n"
                "Security: PBKDF2 + throttling + signed backups + safe diagnostics/repair + technician-only "
                "LAN gate + Production hard lock\n"
                "Press Ctrl+C to stop the local server.\n" +
                kRule + "\n");
  // canonical resolves links in the temporary path, since current_path reports the resolved form.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir_ / "web"));
}

TEST_F(Startup, BannerVariants) {
  install({{"TAVEK_NETWORK_MODE", "lan"}, {"TAVEK_TECH_GATEWAY_URL", "https://relay.example.com/"}});
  snapshot_ = dir_ / "qa_safety_snapshots" / "tavek_v09_before_v100.db";
  mobile_ = Json::object({{"enabled", true}, {"url", "http://192.168.1.20:8765/technician"}});
  // Two trailing slashes, both of which must go: the banner joins /technician with a single slash.
  public_url_ = "https://pub.example.com//";
  std::string out = run();
  // The snapshot line comes ahead of the opening rule and shows the file name without its folder.
  EXPECT_EQ(out.rfind("QA safety snapshot: tavek_v09_before_v100.db\n" + kRule + "\n", 0), 0u);
  EXPECT_NE(out.find("\nNetwork mode: lan\nTech LAN  : http://192.168.1.20:8765/technician | enabled=True\n"),
            std::string::npos);
  EXPECT_NE(out.find("Production hard lock\nPublic technician URL (HTTPS gateway): "
                     "https://pub.example.com/technician\nPress Ctrl+C"),
            std::string::npos);
  // The relay line is the one line printed after the closing rule.
  EXPECT_TRUE(out.ends_with(kRule +
                            "\nTech relay gateway: https://relay.example.com (outbound HTTPS; no direct "
                            "inbound port)\n"));
}

TEST_F(Startup, GuardBlockStopsAfterWritingItsStatus) {
  guard_ = Json::object({{"block", true}, {"reason", "normal_empty_test_has_tenants"}});
  StartupSteps s = steps();
  // Builds the text of the stop from the guard's status, so the reason reaches the exception's
  // message.
  s.profile_guard_message = [](const Json& status) { return "stop: " + status["reason"].get<std::string>(); };
  std::ostringstream out;
  try {
    run_startup(s, out);
    FAIL() << "started";
  } catch (const StartupStop& e) {
    EXPECT_STREQ(e.what(), "stop: normal_empty_test_has_tenants");
  }
  // The status is the last entry: it is written before the stop, and neither the purge nor the
  // listener is reached.
  EXPECT_EQ(log_.back(), "guard status .tavek_data_profile_guard.json block=true");
  EXPECT_EQ(out.str(), "");
}

TEST_F(Startup, SubscriptionTestProfileSkipsTheGuard) {
  // The mixed-case value must still select the profile. The guard is set to block, so calling it
  // would stop the start.
  install({{"TAVEK_RUN_PROFILE", "Subscription_Test"}});
  guard_ = Json::object({{"block", true}});
  run();
  // The prefix covers both the guard's evaluation and the writing of its status.
  for (const auto& step : log_) EXPECT_EQ(step.rfind("guard", 0), std::string::npos) << step;
}

TEST_F(Startup, IntegrityFailureStopsBeforeAnyListener) {
  // The second summary holds an apostrophe and a line break. In the Python-like form the text then
  // stands in double quotes and the break is written as \n, which keeps the message on one line.
  struct {
    Json summary;
    const char* message;
  } cases[] = {
      {Json::object({{"quickCheck", "ok"}, {"foreignKeyErrors", 2}}),
       "Database integrity check failed: {'quickCheck': 'ok', 'foreignKeyErrors': 2}"},
      {Json::object({{"quickCheck", "*** in database main ***\nPage 5: it's bad"}, {"foreignKeyErrors", 0}}),
       "Database integrity check failed: {'quickCheck': \"*** in database main ***\\nPage 5: it's bad\", "
       "'foreignKeyErrors': 0}"},
  };
  for (const auto& c : cases) {
    summary_ = c.summary;
    log_.clear();
    try {
      run();
      ADD_FAILURE() << "started";
    } catch (const StartupStop& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
    }
    // Nothing follows the check, so no anchor is written for a damaged database.
    EXPECT_EQ(log_.back(), "integrity");
  }
  summary_ = Json::object({{"quickCheck", "ok"}});  // a missing count is no error
  EXPECT_NO_THROW(run());
}

TEST_F(Startup, FailuresOfTheLaterSteps) {
  // A failed purge does not stop the start. The flag stays set for the rest of the test.
  purge_fails_ = true;
  EXPECT_NO_THROW(run());

  // Without the folder the change of directory fails. The anchor as last entry places that change
  // after it and before the mobile step.
  std::filesystem::remove_all(dir_ / "web");
  log_.clear();
  EXPECT_THROW(run(), std::filesystem::filesystem_error);
  EXPECT_EQ(log_.back(), "anchor");

  // Puts the folder back so that the run gets as far as the bind.
  std::filesystem::create_directories(dir_ / "web");
  bind_fails_ = true;
  std::ostringstream out;
  EXPECT_THROW(run_startup(steps(), out), std::system_error);
  EXPECT_TRUE(out.str().ends_with(kRule + "\n"));  // after the banner

  bind_fails_ = false;
  serve_fails_ = true;
  log_.clear();
  // The error from serving reaches the caller, but the bridge is still stopped and the listener
  // closed first.
  EXPECT_THROW(run(), std::runtime_error);
  // Guards the end() - 3 below, which needs at least three entries.
  ASSERT_GE(log_.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log_.end() - 3, log_.end()),
            (std::vector<std::string>{"serve", "bridge stop", "close"}));
}

TEST(Repr, PythonLikeForms) {
  // Single quotes are the default. Text with only an apostrophe switches to double quotes; text
  // with both kinds keeps single quotes and escapes the apostrophe.
  EXPECT_EQ(text::quoted("plain"), "'plain'");
  EXPECT_EQ(text::quoted("it's"), "\"it's\"");
  EXPECT_EQ(text::quoted("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(text::quoted("tab\tback\\"), "'tab\\tback\\\\'");
  // true and null become True and None, and Arabic text is left unescaped.
  EXPECT_EQ(repr_value(Json::parse(R"({"a": [1, 2.5, true, null], "b": "عربي"})")),
            "{'a': [1, 2.5, True, None], 'b': 'عربي'}");
}

}  // namespace
}  // namespace tavek::server
