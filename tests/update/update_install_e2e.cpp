// An installation updated by the built updater as the server's install route starts it: the real
// server of this build in a program folder of its own, its next release as the package, the stand-in
// launcher (or the real one) as TavekPro and the stand-in update service over HTTPS, all on the
// launcher's ports in a private network.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "tests/http/raw_client.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"
#include "tests/update/relaunch_world.h"

namespace tavek::update {
namespace {

namespace us = fakes::update_service;
using testing::PrivatePorts;

// SetUp() feeds this key to the server program and plant_tenant() logs in with it, so both must
// use the same text.
constexpr const char* kOwnerKey = "owner-key-of-the-update-test";
// Compared as part of a whole output line, so a change to the updater's wording has to be repeated
// here.
constexpr const char* kRolledBack = "لم تبدأ النسخة الجديدة بصورة سليمة؛ تمت استعادة النسخة السابقة تلقائيًا";
// The same text as in update/apply.cpp; the refused path follows directly after it.
constexpr const char* kProtected = "حزمة التحديث حاولت استبدال ملف بيانات محمي: ";

// An unreadable file gives the digest of empty input instead of an error, so a missing program
// shows up as a mismatch with a real one's digest.
std::string file_sha(const fs::path& p) { return crypto::sha256_hex(files::read(p).value_or("")); }

// The two login calls pass an empty token because they are what obtains one.
std::string request(const std::string& path, const std::string& token, const Json& body) {
  return tavek::testing::json_post(path, token, json::spaced(body));
}

// One text column of the first row, read-only; "" when there is none.
std::string query(const fs::path& db, const char* sql) {
  sqlite3* c = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // A NULL column comes back as a null pointer, which must not be assigned to a string.
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    // Reached after a failed prepare as well; SQLite leaves the statement null then, and
    // finalizing null does nothing.
    sqlite3_finalize(st);
  }
  // SQLite can hand out a handle even when opening fails, so the close stands outside the success
  // branch.
  sqlite3_close(c);
  return out;
}

// Looks only for the entry's name and reads none of its data. An archive that cannot be opened
// counts as not holding it.
bool archive_holds(const fs::path& zip_path, const char* name) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
  if (!z) return false;
  const bool found = zip_name_locate(z, name, 0) >= 0;
  zip_discard(z);
  return found;
}

// Builds a complete installation in a temporary folder, starts it and stores one tenant. A test
// then calls offer(), starts the updater and compares programs, record and data with what SetUp()
// noted. The PrivatePorts base is constructed before the members, so its constructor has run by
// the time service_ is built.
class UpdateInstall : public PrivatePorts, public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown() still runs, with a program folder that
    // was never filled.
    if (!entered_) GTEST_SKIP() << "no private network namespace: " << why_;
    fs::create_directories(base_ / "updater");
    fs::create_directories(root_ / "home");
    // A copy, never a link: the update replaces this file, and a running server of another test
    // must never count as this folder's.
    fs::copy_file(tavek::testing::dist_dir() / "TavekProServer", base_ / "TavekProServer");
    fs::copy(tavek::testing::dist_dir() / "web", base_ / "web", fs::copy_options::recursive);
    fs::copy_file(tavek::testing::dist_dir() / "updater" / "TavekProUpdater",
                  base_ / "updater" / "TavekProUpdater");
    // Whichever launcher the fixture's constructor chose is installed under the one name that
    // launch() runs.
    fs::copy_file(launcher_program_, base_ / "TavekPro");
    // offer() signs with this same key pair, so the installed updater can verify the manifests of
    // these tests.
    files::write_in_place(base_ / "update_signing_public_key.json",
                          json::indented(testing::signing_key().jwk()));
    // Taken before any update; the rollback and refusal tests expect exactly this digest again.
    old_server_sha_ = file_sha(base_ / "TavekProServer");

    // The owner key is set by a separate run of the server program before the launch, because
    // plant_tenant() needs it as soon as the server answers.
    platform::RunOptions set_key;
    set_key.argv = {(base_ / "TavekProServer").string(), "--set-owner-key"};
    set_key.cwd = base_;
    set_key.env = env();
    set_key.stdin_data = std::string(kOwnerKey) + "\n" + kOwnerKey + "\n";
    set_key.timeout_seconds = 60;
    const auto k = platform::run(set_key);
    ASSERT_TRUE(k.ok()) << k.out << k.err;

    // The order matters: plant_tenant() takes the port from the runtime file, and the files
    // remembered below are read once the installation has been started and used.
    launch();
    plant_tenant();
    for (const char* name : {".tavek_security_key", ".tavek_instance_id", ".tavek_owner_auth",
                             "update_signing_public_key.json"}) {
      kept_[name] = files::read(base_ / name).value_or("<none>");
      EXPECT_NE(kept_[name], "<none>") << name;
    }
  }

  void TearDown() override {
    // An update replaces the server process, so it is looked up by its program file rather than by
    // a pid remembered from SetUp().
    for (pid_t p : platform::pids_executing({base_ / "TavekProServer"})) platform::kill_tree(p);
    tavek::testing::end_descendants();
  }

  // Shared by the key run, the launcher and the updater, so they agree on the update service and
  // its CA. It is built from nothing rather than inherited, which keeps the settings of the
  // machine out of the test, and the home folders point into root_.
  platform::Environment env() const {
    platform::Environment e = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "home" / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "home" / "config").string()},
        {"LOCALAPPDATA", (root_ / "home" / "local").string()},
        {"TAVEK_PBKDF2_ITERATIONS", "120000"},
        {"TAVEK_UPDATE_BASE_URL", service_.url()},
        {"TAVEK_UPDATE_CA_FILE", tavek::testing::TestCa::shared().ca_file.string()},
        {"TAVEK_FAKE_LAUNCHER_LOG", (root_ / "launcher.log").string()},
    };
    // Evaluated at each call: a test that sets health_seconds_ in its body changes the updater it
    // starts, not the server already launched by SetUp().
    if (health_seconds_) e["TAVEK_UPDATE_HEALTH_SECONDS"] = std::to_string(*health_seconds_);
    // Sanitizer options and the time zone are the only settings passed on from the test's own
    // environment, and only where they are set.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) e[name] = v;
    }
    return e;
  }

  // The launcher has to end successfully while the server it brought up goes on running, since
  // port() and health() are used after this returns.
  void launch() {
    const auto r = platform::run({{(base_ / "TavekPro").string()}, base_, env(), 90, false, ""});
    ASSERT_TRUE(r.ok()) << r.start_error << files::read(root_ / "launcher.log").value_or("");
  }

  // The runtime file is read anew each time, so after an update this follows the server that runs
  // now. Without the file, at() throws instead of giving a made-up port.
  int port() const { return runtime().at("port").get<int>(); }
  Json runtime() const { return json::parse(files::read(base_ / ".tavek_runtime.json").value_or("{}")); }
  // An absent record reads as an empty object, which lets a test poll for the status before the
  // updater has written anything.
  Json record() const { return json::parse(files::read(base_ / ".tavek_last_update.json").value_or("{}")); }
  // Any status but 200 gives a null value, so a comparison with a version fails instead of an
  // error body being parsed.
  Json health() const {
    const auto r = tavek::testing::exchange(static_cast<std::uint16_t>(port()),
                                            "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return r.status == 200 ? json::parse(r.body) : Json();
  }

  // Logs in as owner and creates the tenant through the server's own routes. In a fresh database
  // it is expected to become TV-000001, the code used by expect_data_kept() and the client login,
  // and "first-code" is the access code of that login.
  void plant_tenant() {
    const auto p = static_cast<std::uint16_t>(port());
    const auto owner =
        tavek::testing::exchange(p, request("/api/admin/login", "", {{"admin_key", kOwnerKey}}));
    ASSERT_EQ(owner.status, 200) << owner.raw;
    const std::string token = json::parse(owner.body).at("token").get<std::string>();
    const auto created = tavek::testing::exchange(
        p, request("/api/admin/tenants", token,
                   {{"name", "مؤسسة التحديث"}, {"phone", "0551234567"}, {"accessCode", "first-code"}}));
    ASSERT_EQ(created.status, 200) << created.raw;
  }

  // Offers a package whose TavekProServer is the next release's server, announced as this release.
  void offer(const std::string& version, const std::string& build, us::PackageBuilder b) {
    // The release manifest is added just before the build, so callers put their files into the
    // builder before handing it over.
    b.release_manifest(version, build);
    us::Package p = b.build();
    service_.put_package("update.zip", std::move(p.bytes));
    Json m = us::manifest("stable", version, build);
    m["packageUrl"] = service_.url() + "/packages/update.zip";
    // Digest and size are fields of their own and still hold after the bytes were moved into the
    // service.
    m["packageSha256"] = p.sha256;
    m["packageSize"] = p.size;
    // The token signs the manifest as it stands, so it is made after the last field is set.
    service_.set_token("stable", testing::signing_key().token_of(m));
  }
  static us::PackageBuilder next_server() {
    us::PackageBuilder b;
    // value() throws if the next server was not built, rather than packing an empty file. Mode
    // 0100755 is a regular file with rwxr-xr-x; stage_package() examines the type bits and keeps
    // the permissions.
    b.file("TavekProServer", files::read(TAVEK_SERVER_NEXT).value(), 0100755);
    return b;
  }

  // Runs the updater to its end, unlike the install route, so a test can check its exit code and
  // its output.
  platform::RunResult run_updater() {
    platform::RunOptions o;
    o.argv = {(base_ / "updater" / "TavekProUpdater").string(), "--apply-latest", "--channel", "stable"};
    o.cwd = base_;
    o.env = env();
    // Has to cover the download, the replacement, the health wait and a possible rollback with its
    // restart.
    o.timeout_seconds = 200;
    return platform::run(o);
  }

  // What no update may touch.
  void expect_data_kept() {
    for (const auto& [name, bytes] : kept_)
      EXPECT_EQ(files::read(base_ / name).value_or("<none>"), bytes) << name;
    const fs::path db = base_ / "tavek_v09.db";
    // query() gives "" for a missing database or row, so a lost database fails both of these
    // checks.
    EXPECT_EQ(query(db, "SELECT name FROM tenants WHERE tenant_code = 'TV-000001'"), "مؤسسة التحديث");
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
  }

  // Members are built in this order: base_ is derived from root_, so root_ has to stay first. The
  // folder is also removed last.
  files::TempDir root_{"tavek-update-install-"};
  fs::path base_ = root_ / "inst" / "TavekPro";
  us::FakeUpdateService service_;
  // Read by SetUp(), so a derived fixture has to change it in its constructor.
  fs::path launcher_program_ = tavek::testing::fake_path("fake_launcher");
  std::string old_server_sha_;
  std::map<std::string, std::string> kept_;
  // The updater's health wait, where a test must sit through all of it.
  std::optional<int> health_seconds_;
};

// The package announces the release its server was really built as, so the health answer can match
// and the update is kept.
TEST_F(UpdateInstall, TheNextReleaseIsInstalledAndKept) {
  offer(TAVEK_SERVER_NEXT_VERSION, TAVEK_SERVER_NEXT_BUILD, next_server());
  const auto r = run_updater();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json reply = json::parse(r.out);
  EXPECT_EQ(reply["updated"], true);
  EXPECT_EQ(health()["version"], TAVEK_SERVER_NEXT_VERSION);
  EXPECT_EQ(health()["build"], TAVEK_SERVER_NEXT_BUILD);
  EXPECT_EQ(file_sha(base_ / "TavekProServer"), file_sha(TAVEK_SERVER_NEXT));
  // The rollback folder repeats the paths of the program folder, so the replaced server lies there
  // under its own name.
  EXPECT_EQ(file_sha(fs::path(reply["rollback"].get<std::string>()) / "TavekProServer"), old_server_sha_);
  // apply_update() writes "awaiting_health"; "healthy" shows that the wait after it also ended
  // well.
  EXPECT_EQ(record()["status"], "healthy");
  const fs::path backup = reply["dataBackup"].get<std::string>();
  EXPECT_TRUE(archive_holds(backup, "tavek_v09.db"));
  EXPECT_TRUE(archive_holds(backup, ".tavek_security_key"));
  expect_data_kept();

  // The offer is unchanged but now equals the installed release, so a second run finds nothing
  // newer and still ends with 0.
  const auto again = run_updater();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "{\"ok\": true, \"updated\": false, \"message\": \"لا يوجد تحديث أحدث\"}\n");
}

// The packaged server reports its own release, not the announced 1.1.2, so the health wait cannot
// succeed and the old program has to come back.
TEST_F(UpdateInstall, AReleaseThatDoesNotAnswerIsRolledBack) {
  offer("1.1.2", "RC2.11.18", next_server());
  // Set after SetUp() has launched the server, so it shortens only the wait of the updater run
  // below.
  health_seconds_ = 6;
  const auto r = run_updater();
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, json::spaced({{"ok", false}, {"error", kRolledBack}}) + "\n");
  EXPECT_EQ(file_sha(base_ / "TavekProServer"), old_server_sha_);
  EXPECT_EQ(record()["status"], "rolled_back_health_failed");
  EXPECT_EQ(record()["version"], "1.1.2");
  // Three launcher runs are expected: the one in SetUp(), one for the new release and one for the
  // restored server. Health is asked after the third has ended, when the old server should answer
  // again.
  ASSERT_TRUE(testing::launcher_runs_end(root_ / "launcher.log", 3))
      << files::read(root_ / "launcher.log").value_or("");
  EXPECT_EQ(health()["version"], "1.1.0");
  expect_data_kept();
}

// checked_targets() refuses a protected path before stop_running_server() is reached. The
// unchanged pid shows that the server was not even restarted.
TEST_F(UpdateInstall, APackageListingTheDatabaseIsRefusedWhileTheServerRuns) {
  const int pid = runtime().at("pid").get<int>();
  us::PackageBuilder b;
  b.file("tavek_v09.db", "not a database");
  // The version must be above the installed 1.1.0; otherwise the updater would report no update
  // and never look into the package.
  offer("1.1.1", "RC2.11.17", std::move(b));
  const auto r = run_updater();
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, json::spaced({{"ok", false}, {"error", std::string(kProtected) + "tavek_v09.db"}}) + "\n");
  EXPECT_EQ(runtime().at("pid").get<int>(), pid);
  EXPECT_EQ(health()["version"], "1.1.0");
  EXPECT_EQ(file_sha(base_ / "TavekProServer"), old_server_sha_);
  expect_data_kept();
}

// Goes the way of a subscriber: client login, then the install route with that token. Status 202
// only says that the updater was started, so the result has to be polled for.
TEST_F(UpdateInstall, TheInstallRouteHandsOverToThisUpdater) {
  offer(TAVEK_SERVER_NEXT_VERSION, TAVEK_SERVER_NEXT_BUILD, next_server());
  const auto p = static_cast<std::uint16_t>(port());
  const auto login = tavek::testing::exchange(
      p, request("/api/client/login", "", {{"subscriber_id", "TV-000001"}, {"access_code", "first-code"}}));
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string token = json::parse(login.body).at("token").get<std::string>();
  const auto started =
      tavek::testing::exchange(p, request("/api/client/update/install", token, {{"channel", "stable"}}));
  ASSERT_EQ(started.status, 202) << started.raw;

  // The updater outlives the server that started it and stops: only the record tells the outcome.
  for (int i = 0; i < 1200 && record().value("status", "") != "healthy"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(record()["status"], "healthy");
  EXPECT_EQ(health()["version"], TAVEK_SERVER_NEXT_VERSION);
  EXPECT_EQ(file_sha(base_ / "TavekProServer"), file_sha(TAVEK_SERVER_NEXT));
  expect_data_kept();
}

// The desktop launcher of this build in place of the stand-in: an update carries the next release's
// launcher beside its server, since a launcher only accepts a server of its own release.
class UpdateInstallWithTheRealLauncher : public UpdateInstall {
 protected:
  // Set in the constructor because SetUp() copies this program; after the base SetUp() a change
  // would have no effect.
  UpdateInstallWithTheRealLauncher() { launcher_program_ = tavek::testing::dist_dir() / "TavekPro"; }
};

TEST_F(UpdateInstallWithTheRealLauncher, TheNextLauncherBringsUpTheNextServer) {
  // Server and launcher travel in one package, and both must be replaced for the restart to
  // succeed.
  us::PackageBuilder b = next_server();
  b.file("TavekPro", files::read(TAVEK_LAUNCHER_NEXT).value(), 0100755);
  offer(TAVEK_SERVER_NEXT_VERSION, TAVEK_SERVER_NEXT_BUILD, std::move(b));
  const auto r = run_updater();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(health()["version"], TAVEK_SERVER_NEXT_VERSION);
  // The runtime file must name the new release too, not just the server's own answer.
  EXPECT_EQ(runtime()["version"], TAVEK_SERVER_NEXT_VERSION);
  EXPECT_EQ(runtime()["build"], TAVEK_SERVER_NEXT_BUILD);
  EXPECT_EQ(file_sha(base_ / "TavekPro"), file_sha(TAVEK_LAUNCHER_NEXT));
  EXPECT_EQ(record()["status"], "healthy");
  expect_data_kept();
}

}  // namespace
}  // namespace tavek::update
