// Applying an update to a program folder whose server is the stand-in server program, running as
// BASE/TavekProServer with a child of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/update/file_events.h"
#include "update/apply.h"
#include "update/protected.h"
#include "update/update_config.h"

namespace tavek::update {
namespace {

namespace fs = std::filesystem;
namespace us = fakes::update_service;

// Tests compare these texts whole with the thrown message. The three that end in a colon and a
// blank are followed by the file's relative path, as in kFileFailed + "a.txt"; kUnsafePath stands
// alone.
constexpr const char* kProtected = "حزمة التحديث حاولت استبدال ملف بيانات محمي: ";
constexpr const char* kUnsafePath = "حزمة التحديث تحتوي مسارًا غير آمن";
constexpr const char* kFileFailed = "فشل تحقق ملف التحديث: ";
constexpr const char* kInUse = "ملف البرنامج قيد التشغيل ولا يمكن استبداله: ";

// A zombie counts as dead: a killed process keeps its /proc entry until its parent reaps it, so
// the entry alone proves nothing. The state letter stands two characters after the last ')'. The
// search runs from the end because the program name inside the parentheses may itself hold ')' or
// blanks: in "12 (a) b) S 1" it finds S.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls every 10 ms for about five seconds at most, since a killed process does not vanish at
// once. The last call decides, so one that ends during the final sleep still counts as gone.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

std::string read_text(const fs::path& p) { return files::read(p).value_or("<none>"); }

// base is the program folder being updated. work holds what must stay outside it: packages, server
// logs, the target of a link and a second name of the launcher. A test starts a server, names its
// pid with runtime(), builds a package and calls apply_update, then looks at processes and files.
class ApplyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    UpdateConfig cfg = UpdateConfig::load({}, base.path());
    cfg.stop_pause_ms = 100;
    // The configuration is shared by the whole process, and base is a new folder for each test, so
    // it has to be installed again each time.
    install_update_config(cfg);
    // A copy and not a symbolic link, because the kernel would report a linked program under its
    // real path, outside base.
    fs::copy_file(fs::path(TAVEK_TEST_FAKES_DIR) / "fake_server", base / "TavekProServer");
    put("TavekPro.exe", "old launcher");
    put("web/index.html", "old page");
  }
  void TearDown() override {
    // Several tests leave servers running on purpose, so they are ended here, before the members
    // and with them the folders are destroyed. Killing a server does not end its child, which is
    // why the children are killed by pid as well.
    for (auto& c : servers) c.kill();
    for (pid_t p : children) ::kill(p, SIGKILL);
  }

  // Parent folders are made first, so rel may be nested: "web/app.js" creates web when needed. An
  // existing file gets the new bytes.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((base / rel).parent_path());
    files::write_in_place(base / rel, bytes);
  }

  // Starts the stand-in server; returns its pid and its child's.
  std::pair<pid_t, pid_t> start_server() {
    // The number keeps logs apart (server0.log, server1.log), because a test may start several
    // servers. With one shared name, the wait below would end at once on the log of an earlier
    // server.
    const fs::path log = work / ("server" + std::to_string(servers.size()) + ".log");
    platform::Environment env = platform::current_environment();
    env["TAVEK_FAKE_CHILD"] = "1";
    env["TAVEK_FAKE_LOG"] = log.string();
    env["TAVEK_PORT"] = "0";
    servers.push_back(
        platform::Child::start({{(base / "TavekProServer").string()}, base.path(), env, {}, false}));
    // The log is the test's only source for the child's pid, since the server starts that process
    // itself. The wait lasts about five seconds at most.
    for (int i = 0; i < 500 && !fs::exists(log); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int pid = 0, child = 0;
    std::sscanf(read_text(log).c_str(), "pid=%d child=%d", &pid, &child);
    EXPECT_GT(child, 0);
    children.push_back(child);
    return {pid, child};
  }

  void runtime(const Json& pid) {
    Json r = Json::object();
    r["port"] = 8765;
    // A discarded value means that the pid key is left out. Null could not serve for this, as it
    // would be written as a null pid. Other types go in as they are, so a test can write a number
    // or a text.
    if (!pid.is_discarded()) r["pid"] = pid;
    files::write_in_place(base / ".tavek_runtime.json", json::indented(r));
  }

  // A package of version 1.2.0 with these files, written beside the program folder.
  fs::path package(us::PackageBuilder b, std::optional<Json> listed = std::nullopt) {
    // listed replaces the file list of the release manifest, for tests that need an empty or
    // handmade one. The builder is taken by value, so this manifest is not added to a caller's own
    // copy.
    b.release_manifest("1.2.0", "RC3.0.1", listed);
    const us::Package p = b.build();
    return write_package(p.bytes);
  }
  fs::path write_package(const std::string& bytes) {
    // Counts up (pkg1.zip, pkg2.zip), so a later package in the same test does not overwrite an
    // earlier one.
    const fs::path path = work / ("pkg" + std::to_string(++packages) + ".zip");
    files::write_in_place(path, bytes);
    return path;
  }
  // Version and build are those that package() writes into the archive; change them together.
  Json manifest() const { return us::manifest("stable", "1.2.0", "RC3.0.1"); }

  bool staging_left() const {
    if (!fs::exists(base / "updates")) return false;
    // rfind with position 0 tests for a prefix: "tavek_update_x" counts, "old_tavek_update_x" does
    // not. Other contents of updates are ignored.
    for (const auto& e : fs::directory_iterator(base / "updates"))
      if (e.path().filename().string().rfind("tavek_update_", 0) == 0) return true;
    return false;
  }
  bool rollback_manifest_written() const {
    if (!fs::exists(base / "update_rollback")) return false;
    // The search goes through subfolders because a failed update returns no rollback path to look
    // in. The folder alone does not count, just a written manifest.
    for (const auto& e : fs::recursive_directory_iterator(base / "update_rollback"))
      if (e.path().filename() == "rollback_manifest.json") return true;
    return false;
  }

  files::TempDir base{"tavek-apply-"};
  files::TempDir work{"tavek-apply-work-"};
  std::vector<platform::Child> servers;
  // Pids of the servers' own children. The test did not start them and so has no Child object for
  // them.
  std::vector<pid_t> children;
  int packages = 0;
};

// SetUp has put old contents under both names, so these are replacements, and the text tells
// whether one took place.
us::PackageBuilder two_files() {
  return std::move(
      us::PackageBuilder().file("TavekPro.exe", "new launcher").file("web/index.html", "new page"));
}

// The files are replaced in all four cases; the pid decides just whether the server is stopped
// first. A server left running does not block the update here, because the package does not
// contain its program file.
TEST_F(ApplyUpdate, RuntimeFileDecidesWhatIsStopped) {
  struct Case {
    const char* name;
    std::optional<Json> pid;  // nullopt: no runtime file; discarded: a file without pid
    bool stops;
  };
  const Json no_pid = Json(Json::value_t::discarded);
  // "<pid>" is a marker, as the real pid is known only after the start. The loop turns it into
  // that pid written as text, so 4321 becomes "4321" and must work like the number.
  for (const Case& c : {Case{"no file", std::nullopt, false}, Case{"no pid", no_pid, false},
                        Case{"pid 0", Json(0), false}, Case{"digit text", Json("<pid>"), true}}) {
    SCOPED_TRACE(c.name);
    const auto [pid, child] = start_server();
    // Clears the file of the round before. Removing one that does not exist is no error.
    fs::remove(base / ".tavek_runtime.json");
    if (c.pid) runtime(c.pid->is_string() ? Json(std::to_string(pid)) : *c.pid);
    // Starts as true so that the cases expecting false show that apply_update set it.
    bool stopped = true;
    const Json result = apply_update(package(two_files()), manifest(), &stopped);
    EXPECT_EQ(stopped, c.stops);
    EXPECT_EQ(read_text(base / "TavekPro.exe"), "new launcher");
    EXPECT_EQ(result["changed"], Json::parse(R"(["TavekPro.exe","web/index.html"])"));
    if (c.stops) {
      EXPECT_TRUE(gone_soon(pid));
      EXPECT_TRUE(gone_soon(child));
    } else {
      EXPECT_TRUE(alive(pid));
      EXPECT_TRUE(alive(child));
    }
    // The next round needs the old text again to prove a replacement. The page is not reset
    // because this test never reads it back.
    put("TavekPro.exe", "old launcher");
  }
}

// Two bad pids end differently. "abc" makes the update throw before anything is changed, while the
// pid of a foreign process lets it go on without ending that process or the real server.
TEST_F(ApplyUpdate, UnreadablePidOrAnotherProgramLeavesTheServerRunning) {
  const auto [pid, child] = start_server();
  runtime("abc");
  bool stopped = true;
  EXPECT_THROW(apply_update(package(two_files()), manifest(), &stopped), std::runtime_error);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(read_text(base / "TavekPro.exe"), "old launcher");
  EXPECT_FALSE(staging_left());

  platform::Environment env = platform::current_environment();
  // A live process whose program lies outside base. It goes into servers so that TearDown ends it.
  servers.push_back(platform::Child::start({{"sleep", "60"}, {}, env, {}, false}));
  const pid_t other = servers.back().pid();
  runtime(other);
  apply_update(package(two_files()), manifest(), &stopped);
  // True although both processes live on, so this flag is no proof that a process was ended.
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(read_text(base / "TavekPro.exe"), "new launcher");
}

// The empty object is passed as the list, so there is nothing to copy. The stop, the rollback
// manifest and the last-update record must still take place, with empty arrays for the files.
TEST_F(ApplyUpdate, EmptyFileListStillStopsAndWritesTheRecords) {
  const auto [pid, child] = start_server();
  runtime(pid);
  bool stopped = false;
  const Json result = apply_update(package(us::PackageBuilder(), Json::object()), manifest(), &stopped);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(gone_soon(pid));
  EXPECT_TRUE(gone_soon(child));
  EXPECT_EQ(result["changed"], Json::array());
  const Json rm =
      json::parse(read_text(fs::path(result["rollback"].get<std::string>()) / "rollback_manifest.json"));
  EXPECT_EQ(rm["files"], Json::array());
  EXPECT_EQ(json::parse(read_text(base / ".tavek_last_update.json"))["status"], "awaiting_health");
}

// Each setup changes base or the package after its server has started. Links and folders made by
// earlier cases stay in base, which does no harm as later packages do not name them. The runtime
// file points at the newest server.
TEST_F(ApplyUpdate, RefusalsBeforeTheStopLeaveTheServerRunningAndNothingChanged) {
  struct Case {
    const char* name;
    std::function<fs::path()> setup;
    std::string message;  // empty: any failure
  };
  const std::vector<Case> cases = {
      {"protected third path",
       [&] { return package(two_files().file("updater/TavekProUpdater", "updater").file("d.txt", "d")); },
       std::string(kProtected) + "updater/TavekProUpdater"},
      {"linked destination folder",
       [&] {
         fs::create_directories(work / "elsewhere");
         // Writing linked/x.js through this link would create the file in work/elsewhere, outside
         // the program folder.
         fs::create_symlink(work / "elsewhere", base / "linked");
         return package(two_files().file("linked/x.js", "x"));
       },
       kUnsafePath},
      {"destination is a folder",
       [&] {
         fs::create_directories(base / "folder.txt");
         return package(two_files().file("folder.txt", "x"));
       },
       kUnsafePath},
      {"cannot be extracted",
       [&] {
         // An unlisted member with damaged bytes passes verification but not extraction.
         auto b = two_files();
         // Called before notes.txt is added, which is what keeps that file off the list. Keep this
         // order.
         b.release_manifest("1.2.0", "RC3.0.1");
         b.file("notes.txt", "UNLISTEDBYTES");
         std::string bytes = b.build().bytes;
         // The new text has the same 13 characters, so offsets and sizes in the archive still fit
         // and just the checksum is wrong. The search needs the member to be stored uncompressed;
         // otherwise find gives npos and replace throws.
         bytes.replace(bytes.find("UNLISTEDBYTES"), 13, "unlistedbytes");
         return write_package(bytes);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [pid, child] = start_server();
    runtime(pid);
    const fs::path pkg = c.setup();
    bool stopped = true;
    try {
      apply_update(pkg, manifest(), &stopped);
      ADD_FAILURE() << "applied";
    } catch (const std::exception& e) {
      // The extraction error may have any text, so its type and message are left open and the
      // state checks below do the work.
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(alive(child));
    EXPECT_EQ(read_text(base / "TavekPro.exe"), "old launcher");
    EXPECT_EQ(read_text(base / "web/index.html"), "old page");
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(rollback_manifest_written());
    EXPECT_FALSE(fs::exists(base / ".tavek_last_update.json"));
  }
}

TEST_F(ApplyUpdate, StagedFilesAreHashedAgain) {
  // The package file may change after its verification: staging judges what it extracted.
  Json listed = Json::object();
  // Has the form of a SHA-256 in hex but is not the digest of "a", so the comparison has to refuse
  // it.
  listed["a.txt"] = std::string(64, '0');
  auto b = us::PackageBuilder().file("a.txt", "a");
  b.release_manifest("1.2.0", "RC3.0.1", listed);
  const fs::path pkg = write_package(b.build().bytes);
  const fs::path staging = files::make_temp_dir("tavek_update_", work.path());
  try {
    // Called directly, without apply_update, so the refusal can come only from staging itself.
    stage_package(pkg, staging);
    ADD_FAILURE() << "staged";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kFileFailed) + "a.txt");
  }
}

TEST_F(ApplyUpdate, ProgramInUseIsNotReplaced) {
  const auto [pid, child] = start_server();
  // Pid 0 means that no server is to be stopped, so the program is still running when its file
  // should be replaced.
  runtime(0);
  const std::string before = read_text(base / "TavekProServer");
  bool stopped = true;
  try {
    apply_update(package(two_files().file("TavekProServer", "new server")), manifest(), &stopped);
    ADD_FAILURE() << "applied";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kInUse) + "TavekProServer");
  }
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(read_text(base / "TavekProServer"), before);
  // The launcher is in the same package and stays old: the file in use is found before anything is
  // copied.
  EXPECT_EQ(read_text(base / "TavekPro.exe"), "old launcher");
}

// Files are copied in package order. The launcher and newdir/new.txt are in place when
// locked/x.txt fails, and web/index.html is never reached. Both blocks pass the earlier checks, so
// the failure comes after the stop.
TEST_F(ApplyUpdate, FailedCopyPutsBackWhatWasChanged) {
  struct Case {
    const char* name;
    std::function<void()> block;
    bool needs_non_root;
  };
  const std::vector<Case> cases = {
      {"read-only folder",
       [&] {
         fs::create_directories(base / "locked");
         // Without write permission the folder can be entered and read, but no file can be created
         // in it.
         fs::permissions(base / "locked", fs::perms::owner_read | fs::perms::owner_exec,
                         fs::perm_options::replace);
       },
       true},
      {"a file where the folder must be", [&] { put("locked", "a file"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes into read-only folders
    const auto [pid, child] = start_server();
    runtime(pid);
    c.block();
    const auto pkg = package(us::PackageBuilder()
                                 .file("TavekPro.exe", "new launcher")
                                 .file("newdir/new.txt", "new")
                                 .file("locked/x.txt", "x")
                                 .file("web/index.html", "new page"));
    bool stopped = false;
    // The error of the failed copy itself comes out, after the undo.
    EXPECT_THROW(apply_update(pkg, manifest(), &stopped), std::filesystem::filesystem_error);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(gone_soon(pid));
    EXPECT_EQ(read_text(base / "TavekPro.exe"), "old launcher");
    EXPECT_FALSE(fs::exists(base / "newdir/new.txt"));
    // The undo deletes the file it added but leaves the new folder.
    EXPECT_TRUE(fs::is_directory(base / "newdir"));
    EXPECT_EQ(read_text(base / "web/index.html"), "old page");
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(rollback_manifest_written());
    std::error_code ec;
    fs::permissions(base / "locked", fs::perms::owner_all, fs::perm_options::replace, ec);
    // The next case puts a plain file under this name, which a remaining folder would prevent.
    // newdir goes too, or the folder check would pass without this round having made it.
    fs::remove_all(base / "locked");
    fs::remove_all(base / "newdir");
  }
}

TEST_F(ApplyUpdate, UndoPutsBackTheLastChangeFirst) {
  const auto [pid, child] = start_server();
  runtime(pid);
  put("locked", "a file where a folder must be");
  put("web/app.js", "old script");
  const auto pkg = package(us::PackageBuilder()
                               .file("TavekPro.exe", "new launcher")
                               .file("web/index.html", "new page")
                               .file("locked/x.txt", "x")
                               .file("web/app.js", "new script"));
  // Watches do not reach into subfolders, so web needs its own. They must be set before the update
  // starts, or its first replacements would be missed.
  testing::FileEvents events({{"", base.path()}, {"web", base / "web"}});
  EXPECT_THROW(apply_update(pkg, manifest()), std::filesystem::filesystem_error);
  // Two replacements, then their undo in reverse order. A restore is also a rename and so shows as
  // "put". web/app.js comes after the failing file and causes no event.
  EXPECT_EQ(events.take(), (std::vector<std::string>{"put TavekPro.exe", "put web/index.html",
                                                     "put web/index.html", "put TavekPro.exe"}));
  EXPECT_EQ(read_text(base / "TavekPro.exe"), "old launcher");
  EXPECT_EQ(read_text(base / "web/index.html"), "old page");
  EXPECT_EQ(read_text(base / "web/app.js"), "old script");
}

TEST_F(ApplyUpdate, RecordsModesAndHardLinks) {
  const auto [pid, child] = start_server();
  runtime(pid);
  // Both names share one file. If the update wrote into it instead of renaming a new file over the
  // name, other-name would change as well.
  fs::create_hard_link(base / "TavekPro.exe", work / "other-name");
  fs::permissions(base / "web/index.html", fs::perms(0640), fs::perm_options::replace);
  // Two days back, so that a backup with a fresh time cannot match by chance.
  const auto old_time = fs::last_write_time(base / "TavekPro.exe") - std::chrono::hours(48);
  fs::last_write_time(base / "TavekPro.exe", old_time);

  auto b = us::PackageBuilder();
  b.member({"TavekPro.exe", "new launcher", 0100777, false});
  b.member({"web/index.html", "new page", 0, false});
  b.file("web/new.css", "css");
  Json listed = Json::object();  // a member without a recorded mode is listed by hand
  for (const auto& [name, bytes] : {std::pair{"TavekPro.exe", "new launcher"},
                                    std::pair{"web/index.html", "new page"}, std::pair{"web/new.css", "css"}})
    listed[name] = crypto::sha256_hex(bytes);
  const Json result = apply_update(package(std::move(b), listed), manifest());

  // Keys are collected in the order they are stored, so these comparisons fix the order as well as
  // the names.
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "build", "dataBackup", "rollback", "changed"}));
  EXPECT_EQ(result["changed"], Json::parse(R"(["TavekPro.exe","web/index.html","web/new.css"])"));

  const fs::path rollback = result["rollback"].get<std::string>();
  const Json rm = json::parse(read_text(rollback / "rollback_manifest.json"));
  keys.clear();
  for (auto it = rm.begin(); it != rm.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "createdAt", "fromVersion", "fromBuild", "toVersion",
                                            "toBuild"}));
  // The list also names web/new.css, which had no earlier version.
  EXPECT_EQ(rm["files"], result["changed"]);
  EXPECT_EQ(rm["fromVersion"], update_config().CURRENT_VERSION);
  EXPECT_EQ(rm["toBuild"], "RC3.0.1");

  const Json last = json::parse(read_text(base / ".tavek_last_update.json"));
  keys.clear();
  for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installedAt", "version", "build", "channel", "dataBackup",
                                            "rollback", "status"}));
  EXPECT_EQ(last["channel"], "stable");
  EXPECT_EQ(last["dataBackup"], result["dataBackup"]);
  EXPECT_TRUE(fs::exists(result["dataBackup"].get<std::string>()));

  // Three sources of a mode: the recorded 0777 loses write access for group and others and becomes
  // 0755; a member with mode 0 keeps the 0640 of the file it replaces; the added file gets 0644.
  EXPECT_EQ(fs::status(base / "TavekPro.exe").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(base / "web/index.html").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::status(base / "web/new.css").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(read_text(work / "other-name"), "old launcher");
  EXPECT_EQ(read_text(rollback / "TavekPro.exe"), "old launcher");
  EXPECT_EQ(fs::last_write_time(rollback / "TavekPro.exe"), old_time);
  EXPECT_FALSE(staging_left());
  EXPECT_TRUE(gone_soon(pid));
}

}  // namespace
}  // namespace tavek::update
