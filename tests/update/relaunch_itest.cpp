// The end of an installation in the updater: the health wait on the launcher's ports, the rollback,
// and the whole installation of the newest update with the stand-in server, launcher and service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "tests/update/file_events.h"
#include "tests/update/relaunch_world.h"
#include "update/apply.h"
#include "update/relaunch.h"

namespace tavek::update {
namespace {

using tavek::testing::port_open;
using testing::FakeHealth;
using testing::SilentPort;
namespace us = fakes::update_service;

// Raised after the rollback is finished, so a caller that sees this text has the previous files in
// place again.
constexpr const char* kRolledBack = "لم تبدأ النسخة الجديدة بصورة سليمة؛ تمت استعادة النسخة السابقة تلقائيًا";
// Raised before anything is stopped or copied, both for an absent launcher and for one that cannot
// be executed.
constexpr const char* kNoLauncher = "مشغل تافك برو غير موجود في مجلد البرنامج";

std::string read_text(const fs::path& p) { return files::read(p).value_or("<none>"); }

// Fixture for the wait and the rollback, with fake servers on real ports. The wait finds its port
// in the runtime file, so a test writes that file as well as starting a server.
class HealthWait : public testing::RelaunchWorld {
 protected:
  // The defaults are the release that a successful test's server reports. The values are passed as
  // pointers because the wait also accepts null for an unknown expectation.
  bool wait(double seconds, const Json& version = "1.2.0", const Json& build = "RC3.0.1") {
    return wait_for_updated_health(&version, &build, seconds);
  }
};

TEST_F(HealthWait, RuntimeFileWithoutAUsablePortIsNeverProbed) {
  // Silent listeners that count connections: one on the first usable port and one just outside
  // each end of the range 8765 to 8790.
  SilentPort below(8764), first(8765), above(8791);
  // All three must hold their ports, or a count of zero connections would mean nothing.
  ASSERT_TRUE(below.bound() && first.bound() && above.bound());
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no runtime file
  };
  for (const Case& c :
       {Case{"missing", std::nullopt}, Case{"not JSON", "{port: 8765"}, Case{"an array", "[8765]"},
        Case{"no port", R"({"pid": 1})"}, Case{"zero", R"({"port": 0})"}, Case{"8764", R"({"port": 8764})"},
        Case{"8791", R"({"port": 8791})"}, Case{"text", R"({"port": "x"})"}}) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, which the "missing" case depends on.
    fs::remove(dir / ".tavek_runtime.json");
    if (c.text) files::write_in_place(dir / ".tavek_runtime.json", *c.text);
    const double start = clock::monotonic();
    EXPECT_FALSE(wait(0.3));
    // An unusable runtime file does not end the wait early: the launcher may still write a good
    // one, so the full time is used.
    EXPECT_GE(clock::monotonic() - start, 0.3);
    EXPECT_EQ(below.connections() + first.connections() + above.connections(), 0);
  }
}

TEST_F(HealthWait, BothEndsOfTheRangeAreProbed) {
  // The last entry gives the port as text. It has no server of its own and relies on the one
  // started for the number 8790, which is still running.
  for (const Json& port : {Json(8765), Json(8790), Json("8790")}) {
    SCOPED_TRACE(json::compact(port));
    if (port.is_number()) serve_health(port.get<int>(), {"1.2.0", "RC3.0.1", "200", std::nullopt});
    runtime({{"port", port}, {"pid", 0}});
    // Ten seconds is an upper limit that leaves the server time to start; the wait returns as soon
    // as the right release answers.
    EXPECT_TRUE(wait(10));
  }
}

// Each case keeps the expected release out of reach in one way, and the wait must then run out.
// Version, build, status code and the shape of the answer are all needed together.
TEST_F(HealthWait, OnlyTheExactReleaseEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"another build",
       [&] {
         serve_health(8765, {"1.2.0", "RC3.0.2", "200", std::nullopt});
       }},
      {"another version, same build",
       [&] {
         // The only difference is a space at the end of the version; values are compared exactly
         // and not trimmed.
         serve_health(8765, {"1.2.0 ", "RC3.0.1", "200", std::nullopt});
       }},
      {"the old server on the old port",
       [&] {
         serve_health(8765, {});
         // The right release does answer, but on a port that the runtime file does not name.
         // Neighbouring ports are not searched.
         serve_health(8766, {"1.2.0", "RC3.0.1", "200", std::nullopt});
       }},
      {"not 200",
       [&] {
         // The body names the right release, so the status code alone has to keep the wait going.
         serve_health(8765, {"1.2.0", "RC3.0.1", "503", std::nullopt});
       }},
      {"refused", [] {}},
      {"not JSON",
       [&] {
         serve_health(8765, {"1.2.0", "RC3.0.1", "200", "version 1.2.0"});
       }},
      {"JSON that is no object",
       [&] {
         serve_health(8765, {"1.2.0", "RC3.0.1", "200", R"(["1.2.0"])"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    runtime({{"port", 8765}});
    EXPECT_FALSE(wait(1.0));
    // Ends this case's servers so that the next one can bind port 8765, and so that the "refused"
    // case finds nobody listening there.
    tavek::testing::end_descendants();
  }
}

TEST_F(HealthWait, ZeroSecondsProbesNothing) {
  SilentPort first(8765);
  runtime({{"port", 8765}});
  // The time limit is checked before the first probe, so zero seconds makes no connection even
  // with a usable port.
  EXPECT_FALSE(wait(0));
  EXPECT_EQ(first.connections(), 0);
}

TEST_F(HealthWait, BlankExpectationsMatchBlankAnswers) {
  // The answer has an empty version and a null build. Both count as blank and match a null pointer
  // as the expectation.
  serve_health(8765, {"1.2.0", "RC3.0.1", "200", R"({"version": "", "build": null})"});
  runtime({{"port", 8765}});
  EXPECT_TRUE(wait_for_updated_health(nullptr, nullptr, 10));
  const Json none(nullptr);
  // Here the blank build matches but the version 1.2.0 does not match the blank answer, so one
  // agreeing field is not enough.
  EXPECT_FALSE(wait(1.0, "1.2.0", none));
}

// The list of changed files is worked through from its end. A saved copy is put back, a file
// without a copy is deleted as an addition of the update, a protected path is passed over, and a
// path that cannot be written does not stop the rest.
TEST_F(HealthWait, RollbackPutsBackLastFirstAndSkipsWhatItMayNotOrCannotTouch) {
  const fs::path rb = dir / "update_rollback" / "20260101_100000";
  auto put = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    files::write_in_place(p, bytes);
  };
  put(dir / "TavekPro.exe", "new launcher");
  put(dir / "web/index.html", "new page");
  put(dir / "web/new.js", "added by the update");
  put(dir / "tavek_v09.db", "live database");
  put(dir / "blocked", "a file where the saved copy's folder must be");
  put(rb / "TavekPro.exe", "old launcher");
  put(rb / "web/index.html", "old page");
  put(rb / "tavek_v09.db", "old database");
  put(rb / "blocked/x.txt", "cannot go back");
  // Moves the saved copy's time three days back, so that the check below can tell a restored time
  // from a fresh one.
  const auto old_time = fs::last_write_time(rb / "TavekPro.exe") - std::chrono::hours(72);
  fs::last_write_time(rb / "TavekPro.exe", old_time);
  serve_health(8765, {});
  // Finds the fake server by the path of its executable. The 0 for "none found" is turned into a
  // test failure by the assertion that follows.
  const pid_t server = platform::pids_executing({dir / "TavekProServer"}).empty()
                           ? 0
                           : *platform::pids_executing({dir / "TavekProServer"}).begin();
  ASSERT_GT(server, 0);
  // The process id in this file is how the rollback knows which server to stop before it touches
  // files.
  runtime({{"port", 8765}, {"pid", server}});

  // Started after the files are laid out, so it records only what the rollback does.
  testing::FileEvents events({{"", dir.path()}, {"web", dir / "web"}});
  rollback_application(
      rb, Json::array({"TavekPro.exe", "blocked/x.txt", "web/new.js", "tavek_v09.db", "web/index.html"}));
  // The reverse of the given order: web/index.html was last in the list and is first here. The
  // database and blocked/x.txt cause no event.
  EXPECT_EQ(events.take(),
            (std::vector<std::string>{"put web/index.html", "deleted web/new.js", "put TavekPro.exe"}));
  EXPECT_EQ(read_text(dir / "TavekPro.exe"), "old launcher");
  EXPECT_EQ(fs::last_write_time(dir / "TavekPro.exe"), old_time);
  EXPECT_EQ(read_text(dir / "web/index.html"), "old page");
  EXPECT_FALSE(fs::exists(dir / "web/new.js"));
  EXPECT_EQ(read_text(dir / "tavek_v09.db"), "live database");
  // The saved copies remain after the rollback, so they are still there if they are needed again.
  EXPECT_TRUE(fs::is_directory(rb));
  EXPECT_TRUE(platform::pids_executing({dir / "TavekProServer"}).empty());
  EXPECT_FALSE(port_open(8765));

  // A stop that cannot be made ends the rollback before anything is touched.
  put(dir / "TavekPro.exe", "new launcher");
  // A process id that is not a number makes the stop fail. Restoring files under a server that may
  // still run is avoided by giving up at that point.
  runtime({{"port", 8765}, {"pid", "abc"}});
  EXPECT_THROW(rollback_application(rb, Json::array({"TavekPro.exe"})), std::runtime_error);
  EXPECT_EQ(read_text(dir / "TavekPro.exe"), "new launcher");
}

// ---- The whole installation ----

class ApplyLatest : public testing::RelaunchWorld {
 protected:
  void SetUp() override {
    RelaunchWorld::SetUp();
    // A skip in the base class leaves only that class's SetUp, so without this check the launcher
    // would be started in a skipped test.
    if (IsSkipped()) return;
    fs::create_directories(dir / "web");
    files::write_in_place(dir / "web/index.html", "old page");
    // Starts the old release through the launcher. This is the first start, which the counts in
    // the tests below include.
    launch();
    ASSERT_TRUE(port_open(runtime().at("port").get<std::uint16_t>()));
  }

  // Offers 1.2.0 (RC3.0.1) with a package of these files, from /packages/p.zip.
  void offer_update(us::PackageBuilder b, const std::string& version = "1.2.0",
                    const std::string& build = "RC3.0.1") {
    // The inner manifest gets the same release as the signed one, since the package would
    // otherwise fail on its identity.
    b.release_manifest(version, build);
    us::Package p = b.build();
    // Only the bytes are moved out; digest and size are separate members filled in at build time
    // and are still used below.
    service.put_package("p.zip", std::move(p.bytes));
    Json m = us::manifest("stable", version, build);
    m["packageUrl"] = service.url() + "/packages/p.zip";
    m["packageSha256"] = p.sha256;
    m["packageSize"] = p.size;
    offer("stable", m);
  }
  // The release that servers started from now on report.
  void next_servers_report(const std::string& version, const std::string& build) {
    ::setenv("TAVEK_FAKE_VERSION", version.c_str(), 1);
    ::setenv("TAVEK_FAKE_BUILD", build.c_str(), 1);
  }
  // Reads the file again on every call, so it shows the record as the last step of the
  // installation left it.
  Json record() const { return json::parse(read_text(dir / ".tavek_last_update.json")); }
  std::optional<Json> health_now() const {
    // The port is taken from the runtime file each time, because a relaunched server may use
    // another one. An empty result means that no usable answer came.
    return detail::local_health(runtime().at("port").get<int>(), 2.0);
  }
};

// Keeps the order of the keys, which the tests compare as part of the format.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(ApplyLatest, NoNewerUpdateTouchesNothing) {
  offer("stable", us::manifest("stable", "1.1.0", "RC2.11.16"));
  // Not even valid JSON, so finding the same text afterwards shows that the record was not
  // rewritten.
  files::write_in_place(dir / ".tavek_last_update.json", "earlier record");
  const Json reply = apply_latest("stable", 3);
  EXPECT_EQ(json::spaced(reply), R"({"ok": true, "updated": false, "message": "لا يوجد تحديث أحدث"})");
  // Only the start from SetUp; without a newer release the running program is not stopped or
  // started again.
  EXPECT_EQ(launcher_starts(), 1);
  EXPECT_EQ(read_text(dir / ".tavek_last_update.json"), "earlier record");
  EXPECT_FALSE(fs::exists(dir / "update_data_backups"));
}

TEST_F(ApplyLatest, HealthyUpdateIsKept) {
  offer_update(std::move(us::PackageBuilder().file("web/index.html", "new page")));
  // Affects servers started from now on. The one already running keeps its release, so the health
  // wait can succeed only after a real relaunch.
  next_servers_report("1.2.0", "RC3.0.1");
  const Json reply = apply_latest("stable", 10);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "version", "build", "dataBackup", "rollback",
                                                      "changed", "updated"}));
  EXPECT_EQ(reply["updated"], true);
  EXPECT_EQ(read_text(dir / "web/index.html"), "new page");
  const Json r = record();
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"installedAt", "version", "build", "channel", "dataBackup",
                                                  "rollback", "status"}));
  // The final status. A record still saying "awaiting_health" would not count as installed when
  // the next release check settles the version.
  EXPECT_EQ(r["status"], "healthy");
  EXPECT_EQ(r["version"], "1.2.0");
  EXPECT_EQ(r["rollback"], reply["rollback"]);
  // One start from SetUp and one after the files were replaced.
  EXPECT_EQ(launcher_starts(), 2);
  EXPECT_EQ(health_now().value_or(Json())["version"], "1.2.0");
}

TEST_F(ApplyLatest, FailedHealthRollsBackAndStartsThePreviousRelease) {
  // The reported release is not changed here, so the relaunched server still answers 1.1.0 and the
  // wait of three seconds runs out.
  offer_update(std::move(us::PackageBuilder().file("web/index.html", "new page").file("web/new.js", "js")));
  try {
    apply_latest("stable", 3);
    ADD_FAILURE() << "kept";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), kRolledBack);
  }
  EXPECT_EQ(read_text(dir / "web/index.html"), "old page");
  // This file did not exist before the update, so going back means deleting it.
  EXPECT_FALSE(fs::exists(dir / "web/new.js"));
  const Json r = record();
  EXPECT_EQ(r["status"], "rolled_back_health_failed");
  // The record names the release that was tried, not the one that was restored; the status tells
  // them apart.
  EXPECT_EQ(r["version"], "1.2.0");
  EXPECT_EQ(r["build"], "RC3.0.1");
  // Waits for the third launcher run to end before counting, since the restart after a rollback
  // may still be under way when the error arrives.
  ASSERT_TRUE(launcher_runs_end(3)) << launcher_text();
  // SetUp, the failed new release and the restored old one.
  EXPECT_EQ(launcher_starts(), 3) << launcher_text();
  EXPECT_EQ(health_now().value_or(Json())["version"], "1.1.0");
}

TEST_F(ApplyLatest, MissingLauncherStopsNothing) {
  offer_update(std::move(us::PackageBuilder().file("web/index.html", "new page")));
  const pid_t server = runtime().at("pid").get<pid_t>();
  for (bool present_but_not_executable : {false, true}) {
    SCOPED_TRACE(present_but_not_executable);
    // The first round has no launcher at all, the second an ordinary file that cannot be executed;
    // both must be refused in the same way.
    fs::remove(dir / "TavekPro");
    if (present_but_not_executable) files::write_in_place(dir / "TavekPro", "not a program");
    try {
      apply_latest("stable", 3);
      ADD_FAILURE() << "applied";
    } catch (const UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), kNoLauncher);
    }
    // Signal 0 delivers nothing and only tests whether the process exists, so this shows that the
    // same server process is still there.
    EXPECT_EQ(::kill(server, 0), 0);
    EXPECT_TRUE(health_now().has_value());
    EXPECT_EQ(read_text(dir / "web/index.html"), "old page");
    // The launcher is checked before the data backup, so a refusal leaves no new folder behind.
    EXPECT_FALSE(fs::exists(dir / "update_data_backups"));
  }
}

TEST_F(ApplyLatest, CopyFailureAfterTheStopStartsTheLauncherAgain) {
  // The package holds locked/x.txt, but a plain file occupies the folder's name, so the copy fails
  // after the server has been stopped.
  files::write_in_place(dir / "locked", "a file where a folder must be");
  offer_update(std::move(us::PackageBuilder().file("web/index.html", "new page").file("locked/x.txt", "x")));
  // The caller gets the file error itself, not the text used for a failed health wait.
  EXPECT_THROW(apply_latest("stable", 3), fs::filesystem_error);
  EXPECT_EQ(read_text(dir / "web/index.html"), "old page");
  ASSERT_TRUE(launcher_runs_end(2)) << launcher_text();
  // SetUp and the restart after the failure; the new release was never launched, so there is one
  // start fewer than after a failed health wait.
  EXPECT_EQ(launcher_starts(), 2) << launcher_text();
  EXPECT_EQ(health_now().value_or(Json())["version"], "1.1.0");
}

TEST_F(ApplyLatest, AHealthyRecordOfANewerReleaseIsTheInstalledOne) {
  Json rec = Json::object();
  rec["installedAt"] = "2026-01-01T10:00:00Z";
  rec["version"] = "1.1.2";
  rec["build"] = "RC2.11.18";
  rec["status"] = "healthy";
  detail::write_json_atomic(dir / ".tavek_last_update.json", rec);
  UpdateConfig cfg = update_config();
  // Replaces the built-in version and build with those of the record, because the record is marked
  // healthy and is newer than 1.1.0.
  settle_installed_release(cfg);
  EXPECT_EQ(cfg.CURRENT_VERSION, "1.1.2");
  EXPECT_EQ(cfg.CURRENT_BUILD, "RC2.11.18");
  // apply_latest() takes the installed release from the installed configuration, so changing the
  // local copy alone would have no effect.
  install_update_config(cfg);
  // The offer 1.1.1 lies between the built-in 1.1.0 and the recorded 1.1.2. It would count as an
  // update against the built-in release but must not against the recorded one.
  offer_update(std::move(us::PackageBuilder().file("web/index.html", "older page")), "1.1.1", "RC2.11.17");
  EXPECT_EQ(apply_latest("stable", 3)["updated"], false);
  EXPECT_EQ(read_text(dir / "web/index.html"), "old page");
  ASSERT_FALSE(service.requests().empty());
  // The settled release also goes to the service with the check, so both sides compare against the
  // same version.
  EXPECT_NE(service.requests().back().target.find("version=1.1.2&build=RC2.11.18"), std::string::npos);

  // Any other record, or an older release, leaves the built-in one.
  for (const char* status : {"awaiting_health", "rolled_back_health_failed"}) {
    rec["status"] = status;
    detail::write_json_atomic(dir / ".tavek_last_update.json", rec);
    // A freshly loaded configuration starts again from the built-in release; the earlier copy
    // already carries 1.1.2 and would hide a mistake.
    UpdateConfig other = UpdateConfig::load({}, dir.path());
    settle_installed_release(other);
    EXPECT_EQ(other.CURRENT_VERSION, "1.1.0");
  }
  rec["status"] = "healthy";
  // Healthy, but older than the built-in 1.1.0, so the record must not move the installed release
  // backwards.
  rec["version"] = "1.0.9";
  detail::write_json_atomic(dir / ".tavek_last_update.json", rec);
  UpdateConfig older = UpdateConfig::load({}, dir.path());
  settle_installed_release(older);
  EXPECT_EQ(older.CURRENT_VERSION, "1.1.0");
  EXPECT_EQ(older.CURRENT_BUILD, "RC2.11.16");
}

}  // namespace
}  // namespace tavek::update
