// The launcher program as a user starts it, with the real server beside it in a folder of its own,
// in a private network: reuse, starts on the right port and interface, the failures, the dialogs.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "launcher/installation.h"
#include "launcher/launch.h"
#include "tests/launcher/fake_peer.h"
#include "tests/launcher/launcher_world.h"
#include "tests/launcher/x_display.h"

namespace tavek::launcher {
namespace {

using testing::LauncherFolder;

class Launch : public testing::PrivateNetworkTest {
 protected:
  void SetUp() override {
    PrivateNetworkTest::SetUp();
    // A skip in the base SetUp only leaves that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    bin_ = folder_.root() / "bin";
    fs::create_directories(bin_);
    // Stand-ins of the desktop: each records its arguments, one per line.
    for (const char* tool : {"xdg-open", "zenity"}) {
      const fs::path script = bin_ / tool;
      // The script appends to a file named after the tool in the root folder, so the record
      // outlives removal of the script and repeated calls add up.
      files::write_in_place(script, std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '") +
                                        (folder_.root() / tool).string() + ".args'\n");
      fs::permissions(script, fs::perms::owner_all);
    }
  }

  // Nothing is inherited beyond the names passed on here. DISPLAY is absent unless a test adds it,
  // so launches normally take the path without a display.
  platform::Environment environment() const {
    platform::Environment env = {
        {"PATH", bin_.string() + ":/usr/bin:/bin"},
        {"HOME", (folder_.root() / "home").string()},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    // Comes last so that a test can replace even PATH.
    for (const auto& [k, v] : extra_) env[k] = v;
    return env;
  }

  platform::RunResult launch(const std::vector<std::string>& args = {}) {
    platform::RunOptions o;
    o.argv = {(folder_ / "TavekPro").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = environment();
    o.timeout_seconds = 120;
    return platform::run(o);
  }

  // A missing log reads as empty text, so searches simply find nothing.
  std::string startup_log() const { return folder_.read(STARTUP_LOG).value_or(""); }
  std::optional<std::string> recorded(const char* tool) const {
    return files::read(folder_.root() / (std::string(tool) + ".args"));
  }
  // A missing record becomes JSON null instead of a parse failure.
  Json runtime() const { return json::parse(folder_.read(RUNTIME_FILE).value_or("null")); }
  std::vector<pid_t> servers() const { return testing::running(folder_ / "TavekProServer"); }
  void stop_servers() {
    for (pid_t p : servers()) testing::end_process(p);
  }
  void enable_mobile_access() {
    files::write_in_place(folder_ / MOBILE_ACCESS_FILE,
                          R"({"enabled": true, "updatedAt": "2026-12-01T09:00:00"})");
  }

  LauncherFolder folder_;
  fs::path bin_;
  platform::Environment extra_;
};

// The same text is expected on standard error and in the start-up log.
std::string no_display(const std::string& url) {
  return "no X display available (DISPLAY is not set); page not opened: " + url;
}

// Three launches share one server: the first starts it, the second finds it through the runtime
// record, and the third, with that record deleted, finds it by asking the primary port.
TEST_F(Launch, FirstStartThenBothReuses) {
  auto r = launch();
  ASSERT_EQ(r.exit_code, 0) << r.err << startup_log();
  const std::string url = "http://127.0.0.1:8765/client?v=1.1.0";
  EXPECT_EQ(r.err, "TavekPro: " + no_display(url) + "\n");
  ASSERT_EQ(servers().size(), 1u);
  const Json rt = runtime();
  EXPECT_EQ(rt.at("port"), 8765);
  EXPECT_EQ(rt.at("pid"), servers()[0]);
  const std::string id = *folder_.read(INSTANCE_FILE);
  EXPECT_EQ(rt.at("instanceId"), id);
  const std::string log = startup_log();
  EXPECT_NE(log.find("] TAVEK_FORCE_LOCAL enabled; using localhost only\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] " + no_display(url) + "\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\] SAFE LOCAL fallback port=8765 pid=\d+ page=client elapsed=\d+\.\d{3}s\n$)")))
      << log;
  // Taken before the second launch, to show that reuse through the record does not rewrite it.
  const auto runtime_text = folder_.read(RUNTIME_FILE);

  r = launch({"/owner/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(folder_.read(RUNTIME_FILE), runtime_text);  // byte for byte
  EXPECT_EQ(servers().size(), 1u);
  EXPECT_TRUE(std::regex_search(
      startup_log(), std::regex(R"(\] reuse runtime port=8765 page=owner elapsed=\d+\.\d{3}s\n$)")))
      << startup_log();

  // Without the record the launcher has to recognise its server from the health report on the
  // primary port.
  fs::remove(folder_ / RUNTIME_FILE);
  r = launch({"developer"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("page not opened: http://127.0.0.1:8765/client?v=1.1.0&developer=1\n"),
            std::string::npos);
  // The rewritten record carries 0, as this launch did not start the process it adopted.
  EXPECT_EQ(runtime().at("pid"), 0);
  EXPECT_EQ(runtime().at("port"), 8765);
  EXPECT_EQ(servers().size(), 1u);
  EXPECT_TRUE(std::regex_search(
      startup_log(), std::regex("\\] reuse primary port=8765 build=RC2.11.16 instance=" + id.substr(0, 8) +
                                R"( page=developer elapsed=\d+\.\d{3}s\n$)")))
      << startup_log();
}

// The launcher moves on to 8766 when 8765 answers with another version or identity, and logs what
// it met there; members missing from the report appear as "?".
TEST_F(Launch, AForeignServerOnThePrimaryPortIsLeftAlone) {
  const struct {
    std::string report;
    std::string line;
  } cases[] = {
      {R"({"version": "1.0.9", "build": "RC2.11.16", "instanceId": "another-folder"})",
       "primary port 8765 belongs to another Tavek instance/version=1.0.9 instance=another-folder; choosing "
       "a "
       "different port"},
      {R"({"build": "RC2.11.16"})",
       "primary port 8765 belongs to another Tavek instance/version=? instance=?; choosing a different port"},
      {"{}", ""},  // a report without any member counts as none: no line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    // Holds the port until the end of the iteration, when its destructor frees it for the next
    // case's peer.
    testing::FakePeer foreign(testing::FakePeer::http(200, c.report), testing::FakePeer::Mode::Answer, 8765);
    auto r = launch({"technician"});
    ASSERT_EQ(r.exit_code, 0) << r.err << startup_log();
    if (c.line.empty()) {
      EXPECT_EQ(startup_log().find("belongs to another"), std::string::npos) << startup_log();
    } else {
      EXPECT_NE(startup_log().find("] " + c.line + "\n"), std::string::npos) << startup_log();
    }
    EXPECT_NE(startup_log().find("] SAFE LOCAL fallback port=8766 "), std::string::npos);
    EXPECT_EQ(runtime().at("port"), 8766);
    // The next case needs a free 8766, no record to reuse and an empty log; a leftover log would
    // still hold the "belongs to another" line that the last case must not find.
    stop_servers();
    fs::remove(folder_ / RUNTIME_FILE);
    fs::remove(folder_ / STARTUP_LOG);
  }
}

// With mobile access on, the technician, owner and developer pages listen on all interfaces unless
// TAVEK_FORCE_LOCAL is truthy; "0" and "false" do not count. The client page stays local even
// without the variable, because its defaults set it to 1.
TEST_F(Launch, MobileAccessAndTheLocalSwitchChooseTheInterface) {
  enable_mobile_access();
  const struct {
    const char* page;
    std::optional<const char*> force_local;
    bool lan;
    const char* reason;  // the local-only line, or "" for none
  } cases[] = {
      {"technician", std::nullopt, true, ""},
      {"owner", "0", true, ""},
      {"developer", "false", true, ""},
      {"client", std::nullopt, false,
       "TAVEK_FORCE_LOCAL enabled; using localhost only"},  // the client defaults
      {"technician", " TRUE ", false, "TAVEK_FORCE_LOCAL enabled; using localhost only"},
      {"technician", "on", false, "TAVEK_FORCE_LOCAL enabled; using localhost only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " / " + c.force_local.value_or("(unset)"));
    extra_.clear();
    if (c.force_local) extra_["TAVEK_FORCE_LOCAL"] = *c.force_local;
    auto r = launch({c.page});
    ASSERT_EQ(r.exit_code, 0) << r.err << startup_log();
    // Fatal, since the next line takes the first element.
    ASSERT_EQ(servers().size(), 1u);
    // Read from the running server, so this checks what the launcher really handed over and not
    // just what it logged.
    const auto env = testing::environ_of(servers()[0]);
    EXPECT_EQ(env.at("TAVEK_HOST"), c.lan ? "0.0.0.0" : "127.0.0.1");
    EXPECT_EQ(env.at("TAVEK_NETWORK_MODE"), c.lan ? "lan" : "local");
    const std::string log = startup_log();
    EXPECT_NE(log.find(c.lan ? "] cold start LAN port=8765 pid=" : "] SAFE LOCAL fallback port=8765 pid="),
              std::string::npos)
        << log;
    if (*c.reason) {
      EXPECT_NE(log.find(std::string("] ") + c.reason + "\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("using localhost only"), std::string::npos) << log;
    }
    stop_servers();
    fs::remove(folder_ / RUNTIME_FILE);
    fs::remove(folder_ / STARTUP_LOG);
  }
  // Mobile access off: the technician page starts local-only and says why.
  fs::remove(folder_ / MOBILE_ACCESS_FILE);
  // The last case left TAVEK_FORCE_LOCAL set to "on", which would give the other reason for
  // staying local.
  extra_.clear();
  ASSERT_EQ(launch({"technician"}).exit_code, 0);
  EXPECT_NE(startup_log().find("] mobile access not configured; using localhost only\n"), std::string::npos);
}

TEST_F(Launch, NoFreePortShowsTheDialogAndEndsWithTwo) {
  // Held through pointers because a FakePeer can be neither copied nor moved.
  std::vector<std::unique_ptr<testing::FakePeer>> held;
  for (int p = PRIMARY_PORT; p <= LAST_PORT; ++p) {
    // A silent peer accepts the connection but sends nothing, so the port is taken and yet never
    // identifies itself.
    held.push_back(std::make_unique<testing::FakePeer>("", testing::FakePeer::Mode::Silent, p));
  }
  auto r = launch();
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, std::string(NO_PORT_MESSAGE) + "\n");  // no X display: standard output
  EXPECT_NE(startup_log().find(std::string("] ERROR: ") + NO_PORT_MESSAGE + "\n"), std::string::npos);
  EXPECT_TRUE(servers().empty());
  // A launch that found no port leaves no record for the next one to follow.
  EXPECT_FALSE(folder_.read(RUNTIME_FILE));
}

TEST_F(Launch, AServerThatStopsAtStartShowsTheTailOfItsLog) {
  // This launch succeeds and leaves behind the database that is damaged below.
  ASSERT_EQ(launch().exit_code, 0);
  stop_servers();
  {
    SQLite::Database db((folder_ / "tavek_v09.db").string(), SQLite::OPEN_READWRITE);
    // Enforcement is off so that a row for tenant 99 can be inserted without its parent. The file
    // itself stays sound, which is why the server reports quickCheck "ok" with one foreign key
    // error.
    db.exec("PRAGMA foreign_keys=OFF");
    db.exec("INSERT INTO tenant_meta(tenant_id,revision,updated_at) VALUES(99,1,'2026-01-01T00:00:00')");
  }
  testing::VirtualDisplay display;
  const bool shown = display.start();
  if (shown) extra_["DISPLAY"] = display.name();
  auto r = launch();
  EXPECT_EQ(r.exit_code, 4) << r.err;
  const std::string log = startup_log();
  // The server ended by itself, so its exit code 1 is logged along with the tail of its error log.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\] local fallback failed port=8765 exit=1 error_tail="[^\n]*)"
                                        R"(Database integrity check failed: \{'quickCheck': 'ok', )"
                                        R"('foreignKeyErrors': 1\}[^\n]*"\n)")))
      << log;
  const std::string message = shown ? recorded("zenity").value_or("") : r.out;
  EXPECT_NE(message.find(std::string(START_FAILED_MESSAGE) + "\n\n" + TAIL_HEADING + "\n"), std::string::npos)
      << message;
  EXPECT_NE(message.find("Database integrity check failed: {'quickCheck': 'ok', 'foreignKeyErrors': 1}"),
            std::string::npos);
  if (shown) {
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(recorded("zenity")->starts_with("--error\n--no-markup\n--title=تافك برو\n--text="));
  }
  EXPECT_TRUE(servers().empty());
}

// The network start fails first and the local one follows on the same port; both failures must be
// logged before the error line.
TEST_F(Launch, NoServerProgramLogsBothFailuresAndEndsWithFour) {
  fs::remove(folder_ / "TavekProServer");
  enable_mobile_access();
  auto r = launch({"technician"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  // No server ran to write an error log, so the message ends without the tail and its heading.
  EXPECT_EQ(r.out, std::string(START_FAILED_MESSAGE) + "\n");  // no tail: no heading
  const std::string log = startup_log();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\] LAN start exception port=8765: tavek::platform::ProcessError\([^\n]+\); retrying local-only\n)"
          R"(\[.*\] local fallback exception port=8765: tavek::platform::ProcessError\([^\n]+\)\n)"
          R"(\[.*\] ERROR: )")))
      << log;
}

TEST_F(Launch, ANetworkServerThatNeverAnswersIsStoppedAndLocalFollows) {
  // A server that hangs when asked for all interfaces and is the real one otherwise.
  fs::rename(folder_ / "TavekProServer", folder_ / "TavekProServer.real");
  // exec replaces the shell, so the hanging server is the sleep process itself and stopping it
  // leaves no child behind.
  files::write_in_place(folder_ / "TavekProServer",
                        "#!/bin/sh\nif [ \"$TAVEK_HOST\" = 0.0.0.0 ]; then exec sleep 60; fi\n"
                        "exec \"$(dirname \"$0\")/TavekProServer.real\"\n");
  fs::permissions(folder_ / "TavekProServer", fs::perms::owner_all);
  enable_mobile_access();
  auto r = launch({"technician"});
  ASSERT_EQ(r.exit_code, 0) << r.err << startup_log();
  const std::string log = startup_log();
  // The exit is None because the server was still running when the launcher gave up on it. The
  // local start gets port 8765 again, so the stopped one has released it or never held it.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\] LAN start failed port=8765 exit=None error_tail=''; retrying local-only\n)"
                      R"([\s\S]*\] SAFE LOCAL fallback port=8765 pid=\d+ page=technician )")))
      << log;
  EXPECT_EQ(testing::running(folder_ / "TavekProServer.real").size(), 1u);
  // Both usual places of sleep are checked, since the path depends on the system; a match would
  // mean the hanging server survived.
  EXPECT_TRUE(testing::running("/usr/bin/sleep").empty() && testing::running("/bin/sleep").empty());
}

// Either launch may come first, so the checks do not say which one starts the server, only that
// one starts it and the other reuses it through the record.
TEST_F(Launch, TwoLaunchesAtOnceShareOneServerAndOneIdentity) {
  // Each thread fills its own result, and both are read only after the joins.
  platform::RunResult a, b;
  std::thread first([&] { a = launch(); });
  std::thread second([&] { b = launch({"owner"}); });
  first.join();
  second.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(servers().size(), 1u);
  const std::string log = startup_log();
  EXPECT_NE(log.find("] SAFE LOCAL fallback port=8765 "), std::string::npos) << log;
  EXPECT_NE(log.find("] reuse runtime port=8765 "), std::string::npos) << log;
  EXPECT_EQ(runtime().at("instanceId"), *folder_.read(INSTANCE_FILE));
}

TEST_F(Launch, ALogHeldByARunningServerIsNotRotated) {
  ASSERT_EQ(launch().exit_code, 0);
  // Takes both logs just over the 1500000-byte limit while the server from the first launch still
  // runs, so only the holder of the file decides which one rotates.
  files::append(folder_ / ERROR_LOG, std::string(1500001, 'e'));
  files::append(folder_ / STARTUP_LOG, std::string(1500001, 's'));
  ASSERT_EQ(launch().exit_code, 0);
  EXPECT_GT(fs::file_size(folder_ / ERROR_LOG), 1500000u);  // the server still writes there
  EXPECT_FALSE(fs::exists(folder_ / "tavek_server_error.log.old"));
  EXPECT_TRUE(fs::exists(folder_ / "tavek_startup.log.old"));
  // The new log holds just the few lines of the second launch.
  EXPECT_LT(fs::file_size(folder_ / STARTUP_LOG), 1000u);
  stop_servers();
  // With the server stopped, the same oversized error log is rotated at the next start.
  ASSERT_EQ(launch().exit_code, 0);  // nobody holds it now
  EXPECT_TRUE(fs::exists(folder_ / "tavek_server_error.log.old"));
}

TEST_F(Launch, WithADisplayThePageGoesToTheDesktop) {
  testing::VirtualDisplay display;
  if (!display.start()) GTEST_SKIP() << "Xvfb is not available";
  extra_["DISPLAY"] = display.name();
  // No browser on the search path: the page goes to the desktop's default one.
  extra_["PATH"] = bin_.string();
  auto r = launch({"technician"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The desktop tool may write its record after the launcher has returned, so this waits up to 500
  // times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !recorded("xdg-open"); ++i) ::usleep(10000);
  EXPECT_EQ(recorded("xdg-open"), "http://127.0.0.1:8765/technician?v=1.1.0\n");

  fs::remove(bin_ / "xdg-open");  // none installed: no error
  EXPECT_EQ(launch().exit_code, 0);

  // A display that is set but cannot be opened is reported with its name, unlike an unset one. The
  // launch still ends with 0, because the server is up and only the page was not opened.
  extra_["DISPLAY"] = ":4711";
  r = launch();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "TavekPro: no X display available (cannot open DISPLAY=':4711'); page not opened: "
            "http://127.0.0.1:8765/client?v=1.1.0\n");
}

}  // namespace
}  // namespace tavek::launcher
