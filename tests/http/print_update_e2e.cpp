// PDF printing and the update start through the built server in a temporary program folder whose
// search path holds only fake browsers (or the real one behind a name of its own), with a fake
// updater program that records how it was started and waits on a fifo until the test lets it go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/browser.h"
#include "platform/process.h"
#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"

namespace tavek::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBannerEnd = "Press Ctrl+C to stop the local server.\n" + std::string(68, '=') + "\n";
const std::string kMissing = "مكوّن التحديث الآمن غير موجود في هذه النسخة";
const std::string kStarted =
    "بدأ تنزيل التحديث والتحقق منه. سيعاد تشغيل تافك برو تلقائيًا بعد اكتمال التثبيت الآمن.";
const std::string kTracePrefix = "حدث خطأ داخلي. رقم التتبع: ";

std::string error_of(const RawReply& r) {
  const Json body = json::parse(r.body);
  return body.contains("error") ? body["error"].get<std::string>() : "<no error>";
}

// One start of the fake updater, as it recorded it.
struct Record {
  std::multimap<std::string, std::string> lines;
  std::string one(const std::string& key) const {
    auto it = lines.find(key);
    return it == lines.end() ? "<none>" : it->second;
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> v;
    for (auto [it, end] = lines.equal_range(key); it != end; ++it) v.push_back(it->second);
    return v;
  }
};

bool alive(pid_t pid) {
  // A zombie has no command line left; a live process of ours keeps one.
  return ::kill(pid, 0) == 0 &&
         !files::read("/proc/" + std::to_string(pid) + "/cmdline").value_or("").empty();
}

class PrintUpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(records());
    ASSERT_EQ(::mkfifo((records() / "release").c_str(), 0600), 0);
    write_script("xdg-open", "exit 0");
    start("developer");
  }
  void TearDown() override {
    release();
    for (const Record& r : read_records()) {
      const pid_t pid = std::stoi(r.one("self"));
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  fs::path bin() const { return folder_.root() / "bin"; }
  fs::path records() const { return folder_.root() / "records"; }
  fs::path updater_in_folder() const { return folder_ / "updater" / "TavekProUpdater"; }
  fs::path updater_in_base() const { return folder_ / "TavekProUpdater"; }

  void write_script(const std::string& name, const std::string& body) {
    files::write_in_place(bin() / name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n", 0755);
  }
  void place_updater(const fs::path& where, mode_t mode = 0755) {
    fs::create_directories(where.parent_path());
    files::write_in_place(where, files::read(fs::path(TAVEK_TEST_FAKES_SRC) / "fake_updater").value(), mode);
  }

  void start(const std::string& profile) {
    server_.reset();
    const std::uint16_t port = free_port();
    auto env = folder_.environment(port);
    env["PATH"] = bin().string();
    env["TAVEK_RUN_PROFILE"] = profile;
    env["TAVEK_ADMIN_KEY"] = "owner-key-of-the-test";
    env["FAKE_UPDATER_DIR"] = records().string();
    env["FAKE_UPDATER_LIST_FDS"] = (fs::path(TAVEK_TEST_FAKES_DIR) / "list_fds").string();
    server_ = std::make_unique<ServerProcess>(folder_, env);
    ASSERT_TRUE(server_->wait_for_output(kBannerEnd)) << server_->out() << server_->err();
    for (int i = 0; i < 500 && !port_open(port); ++i) ::usleep(10000);
    port_ = port;
    const auto owner =
        post("/api/admin/login", json::spaced(Json{{"admin_key", "owner-key-of-the-test"}}), "");
    ASSERT_EQ(owner.status, 200) << owner.raw;
    const std::string owner_token = json::parse(owner.body).at("token").get<std::string>();
    if (!tenant_made_) {
      const auto created =
          post("/api/admin/tenants",
               json::spaced(Json{{"name", "مؤسسة"}, {"phone", "0551234567"}, {"accessCode", "first-code"}}),
               owner_token);
      ASSERT_EQ(created.status, 200) << created.raw;
      tenant_made_ = true;
    }
    const auto login =
        post("/api/client/login",
             json::spaced(Json{{"subscriber_id", "TV-000001"}, {"access_code", "first-code"}}), "");
    ASSERT_EQ(login.status, 200) << login.raw;
    token_ = json::parse(login.body).at("token").get<std::string>();
  }

  RawReply post(const std::string& path, const std::string& body, const std::string& token) {
    return tavek::testing::exchange(port_, tavek::testing::json_post(path, token, body));
  }
  RawReply post(const std::string& path, const std::string& body) { return post(path, body, token_); }

  std::vector<Record> read_records() const {
    std::vector<Record> out;
    for (const auto& e : fs::directory_iterator(records())) {
      if (e.path().extension() != ".record") continue;
      Record r;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        const std::size_t sp = line.find(' ');
        r.lines.emplace(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // Waits for the detached program to leave its record (it runs on its own, outside our control).
  Record next_record() {
    for (int i = 0; i < 1000; ++i) {
      std::vector<Record> all = read_records();
      for (Record& r : all) {
        if (seen_.insert(r.one("self")).second) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the updater left no record";
    return {};
  }
  // Lets every waiting fake end: a writer that opens without blocking only when a reader is there.
  void release() {
    const int fd = ::open((records() / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, "go\n", 3);
    ::close(fd);
  }

  ProgramFolder folder_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  bool tenant_made_ = false;
  std::set<std::string> seen_;
};

TEST_F(PrintUpdateProgram, TheGateComesBeforeTheBodyAndABodyMustBeAnObject) {
  for (const char* path : {"/api/client/render-pdf", "/api/client/update/install"}) {
    for (const char* body : {"{not json", "[1]", "{}"}) {
      const auto r = post(path, body, "");
      EXPECT_EQ(r.status, 401) << path << " " << body;
      EXPECT_EQ(error_of(r), "الرجاء تسجيل الدخول") << path << " " << body;
    }
    const auto list = post(path, "[{\"html\": \"<p>x</p>\", \"channel\": \"stable\"}]");
    EXPECT_EQ(list.status, 400) << path;
    EXPECT_EQ(error_of(list), "صيغة JSON غير صحيحة") << path;
    const auto broken = post(path, "{\"html\": ");
    EXPECT_EQ(broken.status, 400) << path;
  }
}

TEST_F(PrintUpdateProgram, PrintAnswersTheRenderersOwnTexts) {
  const auto empty = post("/api/client/render-pdf", json::spaced(Json{{"html", " \n\t "}}));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(error_of(empty), "محتوى PDF فارغ");

  const std::string page = json::spaced(Json{{"html", "<p>فاتورة</p>"}, {"fileName", "فاتورة 7.pdf"}});
  const auto none = post("/api/client/render-pdf", page);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(error_of(none), "تعذر العثور على Microsoft Edge لإنشاء PDF");

  write_script("msedge", "echo 'renderer crashed' >&2; exit 3");
  const auto failing = post("/api/client/render-pdf", page);
  EXPECT_EQ(failing.status, 500);
  EXPECT_TRUE(error_of(failing).starts_with("تعذر إنشاء PDF")) << failing.body;
  EXPECT_FALSE(error_of(failing).starts_with(kTracePrefix));

  write_script(
      "msedge",
      "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; esac; done\n"
      "head -c 2000 /dev/zero > \"$out\"");
  const auto good = post("/api/client/render-pdf", page);
  ASSERT_EQ(good.status, 200) << good.body;
  const Json result = json::parse(good.body);
  const fs::path folder = folder_.home() / "Downloads" / "Tavek Pro PDF";
  const std::string name = result.at("fileName").get<std::string>();
  EXPECT_TRUE(name.starts_with("فاتورة 7_") && name.ends_with(".pdf")) << name;
  EXPECT_EQ(result,
            (Json{{"ok", true}, {"fileName", name}, {"path", (folder / name).string()}, {"opened", true}}));
  EXPECT_EQ(fs::file_size(folder / name), 2000u);
}

// An institution's page prints what it holds and nothing of the computer's files: not in a frame,
// not by sending the browser to a file. The browser is the real one, behind the name the search path
// of the server holds; the PDF's text is read by pdftotext.
TEST_F(PrintUpdateProgram, APrintedPageShowsNoFileOfTheComputer) {
  const platform::Environment system_path{{"PATH", "/usr/bin:/bin"}};
  const auto chromium = platform::family_browser_on_path(system_path);
  if (!chromium || !platform::find_on_path("pdftotext", "/usr/bin:/bin"))
    GTEST_SKIP() << "needs a Chromium-family browser and pdftotext";
  write_script("msedge", "exec " + chromium->string() + " \"$@\"");
  const std::string marker = "OWNERKEYHASH4417";
  const fs::path key_file = folder_ / ".tavek_owner_auth";
  files::write_in_place(key_file, "pbkdf2_sha256$260000$c2FsdA$" + marker);
  const std::string file = "file://" + key_file.string();

  const std::string shown = "<p>فاتورة مطبوعة</p>";
  const std::string pages[] = {
      "<!doctype html><html><body>" + shown + "<iframe src=\"" + file + "\"></iframe></body></html>",
      "<!doctype html><html><head><meta http-equiv=\"refresh\" content=\"0;url=" + file + "\"></head><body>" +
          shown + "</body></html>",
      "<!doctype html><html><body>" + shown + "<script>location.href='" + file + "'</script></body></html>",
  };
  for (const std::string& html : pages) {
    // A name that would show as ending in "exe.pdf" loses its direction controls.
    const auto r = post("/api/client/render-pdf",
                        json::spaced(Json{{"html", html}, {"fileName", "فاتورة\u202Efdp.exe"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json result = json::parse(r.body);
    EXPECT_TRUE(result.at("fileName").get<std::string>().starts_with("فاتورةfdp.exe_")) << r.body;
    platform::RunOptions pdftotext;
    pdftotext.argv = {"pdftotext", result.at("path").get<std::string>(), "-"};
    pdftotext.env = system_path;
    pdftotext.timeout_seconds = 60;
    const platform::RunResult text = platform::run(pdftotext);
    ASSERT_TRUE(text.ok()) << text.start_error << text.err;
    EXPECT_NE(text.out.find("مطبوعة"), std::string::npos) << html << "\n" << text.out;
    EXPECT_EQ(text.out.find(marker), std::string::npos) << html << "\n" << text.out;
  }
}

TEST_F(PrintUpdateProgram, TheUpdaterIsFoundInTheUpdaterFolderFirstAndOnlyAsAFile) {
  const auto none = post("/api/client/update/install", "{}");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(error_of(none), kMissing);
  fs::create_directories(updater_in_folder());
  const auto folder_alone = post("/api/client/update/install", "{}");
  EXPECT_EQ(folder_alone.status, 500);
  EXPECT_EQ(error_of(folder_alone), kMissing);

  struct Case {
    bool in_folder;  // else a folder of the name stands there
    bool in_base;
    fs::path started;
  } cases[] = {
      {false, true, updater_in_base()},
      {true, true, updater_in_folder()},
      {true, false, updater_in_folder()},
  };
  for (const auto& c : cases) {
    fs::remove_all(updater_in_folder());
    fs::remove_all(updater_in_base());
    if (c.in_folder)
      place_updater(updater_in_folder());
    else
      fs::create_directories(updater_in_folder());
    if (c.in_base) place_updater(updater_in_base());
    const auto r = post("/api/client/update/install", "{}");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(json::parse(r.body), (Json{{"ok", true}, {"message", kStarted}}));
    EXPECT_EQ(next_record().one("program"), c.started.string());
  }

  fs::remove_all(updater_in_base());
  fs::remove_all(updater_in_folder());
  place_updater(updater_in_folder(), 0644);
  const auto refused = post("/api/client/update/install", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(error_of(refused).starts_with(kTracePrefix)) << refused.body;
}

TEST_F(PrintUpdateProgram, TheChannelIsTheOneTheProfileAllows) {
  place_updater(updater_in_folder());
  struct Case {
    std::string profile;
    std::string body;
    std::string channel;
  } cases[] = {
      {"developer", R"({"channel": " TEST "})", "test"}, {"developer", R"({"channel": "beta"})", "stable"},
      {"developer", R"({"channel": 5})", "stable"},      {"developer", "{}", "stable"},
      {"normal", R"({"channel": "test"})", "stable"},
  };
  for (const auto& c : cases) {
    if (c.profile != "developer") start(c.profile);
    const auto r = post("/api/client/update/install", c.body);
    ASSERT_EQ(r.status, 202) << c.profile << " " << c.body << " " << r.body;
    EXPECT_EQ(next_record().all("arg"), (std::vector<std::string>{"--apply-latest", "--channel", c.channel}))
        << c.profile << " " << c.body;
  }
}

TEST_F(PrintUpdateProgram, TheUpdaterRunsDetachedAndOutlivesTheServersTree) {
  place_updater(updater_in_folder());
  const auto r = post("/api/client/update/install", R"({"channel": "stable"})");
  // The fake cannot end before the fifo is opened, so this reply came while it waits.
  ASSERT_EQ(r.status, 202) << r.body;
  const Record rec = next_record();
  const pid_t updater = std::stoi(rec.one("self"));
  EXPECT_TRUE(alive(updater));

  EXPECT_EQ(rec.one("cwd"), fs::canonical(folder_.path()).string());
  EXPECT_EQ(rec.all("fd"), (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  const pid_t server = server_->pid();
  EXPECT_NE(rec.one("sid"), std::to_string(::getsid(server)));
  EXPECT_NE(rec.one("sid"), std::to_string(::getsid(0)));
  EXPECT_NE(rec.one("pgid"), std::to_string(::getpgid(server)));
  EXPECT_NE(rec.one("parent"), std::to_string(server));
  EXPECT_FALSE(platform::descendant_pids(server).contains(updater));

  EXPECT_GE(platform::kill_tree(server), 1);
  server_->wait_exit(10000);
  EXPECT_TRUE(alive(updater)) << "the updater must survive the stop of the server";

  release();
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !alive(updater);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the fake ends once the fifo is opened";
}

}  // namespace
}  // namespace tavek::testing
