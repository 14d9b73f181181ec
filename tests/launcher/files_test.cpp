// The launcher's own files and choices: folder identity, runtime file, mobile-access switch, start-up
// log and its rotation, the end of the server's error log, the page and the environment defaults.
#include "base/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_text.h"
#include "launcher/launcher_log.h"
#include "launcher/page.h"
#include "launcher/runtime_file.h"
#include "launcher/server_control.h"

namespace tavek::launcher {
namespace {

// Exercises the launcher's file and choice functions in throwaway folders, comparing what they
// return with what they leave on disk. Tables pair a stored text, an argument or a variable with
// its expected outcome, and cases start from a fresh folder or overwritten input so that earlier
// ones do not leak in. RuntimeFileTest keeps one folder and identity from which its helpers build
// records. EnvironmentTest works on process-wide variables, so it saves and clears them before a
// test and puts them back afterwards. Sorted folder listings show that no temporary file stayed
// behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The length test is needed because find_first_not_of alone would also accept an empty or short
// string. Upper-case digits fail.
bool lower_hex40(const std::string& s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// An identity is kept from 24 characters on, counted after trimming: the two blanks before and one
// after "a" to "x" do not count, and the 23 letters "a" to "w" are replaced. Bytes that are not
// UTF-8 are refused even though they are long enough.
TEST(InstanceIdentity, KeptWhenLongEnoughElseReplaced) {
  const std::string digits = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> kept;  // none: a fresh identity replaces the file
  } cases[] = {
      {"digits with CR LF", digits + "\r\n", digits},
      {"24 characters with blanks", "  abcdefghijklmnopqrstuvwx ", "abcdefghijklmnopqrstuvwx"},
      {"24 Arabic characters", "معرّف-تافك-برو-للمجلد-١٢", "معرّف-تافك-برو-للمجلد-١٢"},
      {"23 characters", "abcdefghijklmnopqrstuvw", std::nullopt},
      {"invalid UTF-8", std::string("\xff\xfe") + std::string(30, 'a'), std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TempDir dir;
    const fs::path file = dir / INSTANCE_FILE;
    if (c.stored) files::write_in_place(file, *c.stored);
    const std::string id = ensure_instance_id(dir.path());
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      // Trimming affects the returned value, not the file: 40 digits plus CR LF return 40
      // characters while the file keeps its 42 bytes.
      EXPECT_EQ(files::read(file), c.stored);
    } else {
      EXPECT_TRUE(lower_hex40(id)) << id;
      EXPECT_EQ(files::read(file), id);  // no line end
      // The second call finds what the first one stored, which is what makes the identity stable
      // from run to run.
      EXPECT_EQ(ensure_instance_id(dir.path()), id);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{INSTANCE_FILE});  // no temporary file left
  }
}

TEST(InstanceIdentity, UnstorableIdentityServesTheRun) {
  files::TempDir dir;
  // A folder in the file's place: nothing can be stored there, even with every right.
  fs::create_directories(dir / INSTANCE_FILE / "inside");
  const std::string id = ensure_instance_id(dir.path());
  EXPECT_TRUE(lower_hex40(id)) << id;
  // With nothing stored there is nothing to read back, so the two calls must differ; equal values
  // would mean the identity is not generated afresh.
  EXPECT_NE(ensure_instance_id(dir.path()), id);  // the next run makes another one
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{INSTANCE_FILE});
}

class RuntimeFileTest : public ::testing::Test {
 protected:
  // Stores raw text without going through write_runtime, so that tests can also supply malformed
  // records.
  void write(const std::string& text) { files::write_in_place(inst_.file(RUNTIME_FILE), text); }
  // port_text goes in unquoted, so the caller decides its JSON type: 8770, "8770" in quotes, or
  // null. extra must start with its own comma, because it follows the last member directly.
  std::string record(const std::string& port_text, const std::string& extra = "") {
    return R"({"version": "1.1.0", "build": "RC2.11.16", "port": )" + port_text +
           R"(, "pid": 5, "instanceId": ")" + inst_.INSTANCE_ID + "\"" + extra + "}";
  }
  // Must stay declared before inst_, whose initializer takes its path from this folder.
  files::TempDir dir_;
  Installation inst_{dir_.path(), "0123456789abcdef0123456789abcdef01234567"};
};

// Accepted ports run from 8765 to 8790, both ends included; 8764 and 8791 give no record. Version,
// build and identity must match exactly and be strings, so an array holding the right version is
// refused, as is a record wrapped in an array.
TEST_F(RuntimeFileTest, ReadOnlyForThisReleaseIdentityAndAKnownPort) {
  const std::string id = inst_.INSTANCE_ID;
  const struct {
    std::string text;
    // Numbers and strings convert differently: the number 8770.6 is cut to 8770, while the string
    // "8770.5" is no whole number and gives no record. Blanks around a string of digits are
    // allowed.
    std::optional<long long> port;  // none: no record
  } cases[] = {
      {record("8790"), 8790},
      {record("8765"), 8765},
      {record("8764"), std::nullopt},
      {record("8791"), std::nullopt},
      {record("\"8770\""), 8770},
      {record("\" 8770 \""), 8770},
      {record("8770.6"), 8770},
      {record("\"8770.5\""), std::nullopt},
      {record("null"), std::nullopt},
      {record("true"), std::nullopt},
      {R"({"version": "1.1.0", "build": "RC2.11.16", "instanceId": ")" + id + "\"}",
       std::nullopt},  // no port
      {R"({"version": "1.1.0", "build": "RC2.11.15", "port": 8765, "instanceId": ")" + id + "\"}",
       std::nullopt},
      {R"({"version": "1.1.0", "build": "RC2.11.16", "port": 8765, "instanceId": ")" + id.substr(1) + "\"}",
       std::nullopt},
      {R"({"version": "1.1.0", "build": "RC2.11.16", "port": 8765})", std::nullopt},  // no instanceId
      {R"({"version": ["1.1.0"], "build": "RC2.11.16", "port": 8765, "instanceId": ")" + id + "\"}",
       std::nullopt},
      {"[" + record("8765") + "]", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF" + record("8765"), std::nullopt},
      {record("8765").substr(0, 40), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto rt = read_runtime(inst_);
    // Stops the test on a mismatch, before the port of a record that should not be there is looked
    // at.
    ASSERT_EQ(rt.has_value(), c.port.has_value());
    if (rt) {
      EXPECT_EQ(runtime_port(*rt), c.port);
    }
    // Reading a refused record does not delete or repair it.
    EXPECT_EQ(files::read(inst_.file(RUNTIME_FILE)), c.text);  // never changed
  }
  // A folder that does not exist gives no record and throws nothing.
  EXPECT_FALSE(read_runtime(Installation{dir_ / "missing", id}));
}

TEST_F(RuntimeFileTest, ExtraMembersAndStoredFormsComeBack) {
  write(record("\"8770\"", R"(, "note": "ملاحظة", "nested": {"a": [1]})"));
  auto rt = read_runtime(inst_);
  ASSERT_TRUE(rt);
  // The member comes back as the string it was stored as; turning it into a number is left to
  // runtime_port.
  EXPECT_EQ(rt->at("port"), "8770");
  EXPECT_EQ(rt->at("note"), "ملاحظة");
  EXPECT_EQ(json::compact(rt->at("nested")), R"({"a":[1]})");
}

TEST_F(RuntimeFileTest, WrittenTextIsExactAndReadsBack) {
  Installation arabic{dir_.path(), "مجلد-" + std::string(24, 'x') + "\U0001F600"};
  EXPECT_EQ(
      runtime_text(arabic, 8766, 4321, 1798294317.6181436),
      R"({"version": "1.1.0", "build": "RC2.11.16", "port": 8766, "pid": 4321, "instanceId": )"
      R"("\u0645\u062c\u0644\u062f-xxxxxxxxxxxxxxxxxxxxxxxx\ud83d\ude00", "updated": 1798294317.6181436})");

  // A pid of 0 and no pid at all are written alike, as 0.
  for (std::optional<pid_t> pid : {std::optional<pid_t>(0), std::optional<pid_t>()}) {
    // Fixes the time that write_runtime stamps, so the "updated" member can be compared literally.
    clock::FixedClock fixed(1798294317.5);
    write_runtime(inst_, 8770, pid);
    EXPECT_EQ(files::read(inst_.file(RUNTIME_FILE)),
              R"({"version": "1.1.0", "build": "RC2.11.16", "port": 8770, "pid": 0, "instanceId": ")" +
                  inst_.INSTANCE_ID + R"(", "updated": 1798294317.5})");
    ASSERT_TRUE(read_runtime(inst_));
    EXPECT_EQ(read_runtime(inst_)->at("port"), 8770);
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{RUNTIME_FILE});
  // Only the owner may read or write the record. The mask limits the comparison to the owner,
  // group and other bits.
  EXPECT_EQ(fs::status(inst_.file(RUNTIME_FILE)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RuntimeFileTest, FailedWriteLeavesNothingBehind) {
  // A folder in the file's place refuses the rename whatever the rights.
  fs::create_directories(inst_.file(RUNTIME_FILE) / "inside");
  // The failure is neither thrown nor reported here; the checks below show that the obstacle
  // survives and that no temporary file is left beside it.
  write_runtime(inst_, 8770, 9);
  EXPECT_TRUE(fs::is_directory(inst_.file(RUNTIME_FILE)));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{RUNTIME_FILE});
  fs::remove_all(inst_.file(RUNTIME_FILE));
  // The same call succeeds once the obstacle is gone, so the earlier failure has no lasting
  // effect.
  write_runtime(inst_, 8770, 9);
  ASSERT_TRUE(read_runtime(inst_));
  EXPECT_EQ(read_runtime(inst_)->at("pid"), 9);
}

// The value of "enabled" counts by truthiness, not by type: 1 and even the string "false" switch
// access on, while 0, null and the empty string do not. A missing file, text that does not parse,
// a leading byte order mark and a top-level array all mean off.
TEST(MobileAccess, EnabledByItsTruthValue) {
  const struct {
    std::optional<std::string> text;
    bool on;
  } cases[] = {
      {std::nullopt, false},
      {"not json", false},
      {"[true]", false},
      {"{}", false},
      {R"({"enabled": false})", false},
      {R"({"enabled": null})", false},
      {R"({"enabled": 0})", false},
      {R"({"enabled": ""})", false},
      {"\xEF\xBB\xBF{\"enabled\": true}", false},
      {R"({"enabled": true, "updatedAt": "2026-12-01T10:00:00"})", true},
      {R"({"enabled": 1})", true},
      {R"({"enabled": "false"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(missing)"));
    files::TempDir dir;
    if (c.text) files::write_in_place(dir / MOBILE_ACCESS_FILE, *c.text);
    EXPECT_EQ(mobile_access_configured(Installation{dir.path(), ""}), c.on);
  }
}

TEST(StartupLog, EntriesCarryTheStampAndKeepTheirLines) {
  files::TempDir dir;
  Installation inst{dir.path(), ""};
  log(inst, "first");
  log(inst, "ERROR: سطر أول\nsecond line");
  const std::string text = *files::read(inst.file(STARTUP_LOG));
  // The stamp stands once per entry, so the second line of a message has none. The whole file must
  // match, which also rules out extra lines.
  const std::regex entry(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] first\n)"
                         R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ERROR: سطر أول\nsecond line\n)");
  EXPECT_TRUE(std::regex_match(text, entry)) << text;

  log(Installation{dir / "missing", ""}, "lost");  // the folder does not exist: nothing, no failure
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The limit is exclusive: a log of exactly 1500000 bytes stays, and one byte more moves it to the
// .old name.
TEST(StartupLog, RotatesOnlyAboveTheLimit) {
  files::TempDir dir;
  const fs::path path = dir / STARTUP_LOG;
  fs::path old = path;
  // Appends to the file name itself; the / operator would make a path inside the log instead.
  old += ".old";
  rotate_log(path);  // no log: nothing
  EXPECT_TRUE(fs::is_empty(dir.path()));

  files::write_in_place(path, std::string(1500000, 'a'));
  files::write_in_place(old, "older generation");
  rotate_log(path);
  EXPECT_EQ(fs::file_size(path), 1500000u);
  // Without a rotation the previous generation must stay untouched too.
  EXPECT_EQ(files::read(old), "older generation");

  files::append(path, "b");
  rotate_log(path);
  // Rotation moves the log away and creates no empty successor; the next write does that.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(old), 1500001u);  // the older copy is gone
  // The size check below proves that this entry begins a new file: appended to the old content it
  // would exceed 1500000 bytes.
  log_to(path, "new");
  EXPECT_LT(fs::file_size(path), 100u);
}

// Line ends are folded to a single line feed and trailing blanks dropped before the cut, so a
// limit of 4 on "0123456789" with blank lines after it gives "6789". "ab", "cd" and "EF" fold to 8
// characters, of which 7 leave "b\ncd\nEF". Blanks at the start of the cut text stay.
TEST(ServerErrorTail, FoldedTrimmedAndCut) {
  const struct {
    const char* name;
    std::optional<std::string> log;
    // Counts characters, not bytes: 6 keeps a blank and five Arabic letters, which take 11 bytes
    // in UTF-8.
    std::size_t limit;
    std::string tail;
  } cases[] = {
      {"missing", std::nullopt, 900, ""},
      {"blank lines only", "\n\r\n  \n\t\n", 900, ""},
      {"trailing blank lines", "Traceback\nValueError: bad port\n\n\n", 900,
       "Traceback\nValueError: bad port"},
      {"cut before the trailing blanks", "0123456789\n\n \n", 4, "6789"},
      {"CR LF counts as one", "ab\r\ncd\rEF\r\n", 7, "b\ncd\nEF"},
      {"CR LF inside the limit", "ab\r\ncd", 3, "\ncd"},
      {"invalid UTF-8", "خطأ \xff\xfe!", 900, "خطأ \uFFFD\uFFFD!"},
      {"Arabic counted by characters", "قاعدة البيانات تالفة", 6, " تالفة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TempDir dir;
    Installation inst{dir.path(), ""};
    if (c.log) files::write_in_place(inst.file(ERROR_LOG), *c.log);
    EXPECT_EQ(last_server_error(inst, c.limit), c.tail);
  }
}

// Slashes are stripped from both ends only, so "owner/" is known but "own/er" is not. Case and
// blanks matter, and whatever is not recognised falls back to the client page.
TEST(Page, ChosenFromTheArgument) {
  const struct {
    std::optional<std::string> arg;
    const char* page;
  } cases[] = {
      {std::nullopt, "client"},
      {"client", "client"},
      {"//client///", "client"},
      {"", "client"},
      {"///", "client"},
      {"Owner", "client"},
      {" owner", "client"},
      {"owner/", "owner"},
      {"/technician", "technician"},
      {"developer", "developer"},
      {"tech", "client"},
      {"own/er", "client"},
  };
  for (const auto& c : cases) {
    // The first element stands for the program name; the page is read from the one after it.
    std::vector<const char*> argv = {"TavekPro"};
    if (c.arg) argv.push_back(c.arg->c_str());
    EXPECT_EQ(choose_page(static_cast<int>(argv.size()), argv.data()), c.page) << c.arg.value_or("(none)");
  }
  // The developer page has no path of its own: it is the client page with an extra developer=1 in
  // the query.
  EXPECT_EQ(page_address(8765, "developer"), "http://127.0.0.1:8765/client?v=1.1.0&developer=1");
  EXPECT_EQ(page_address(8766, "technician"), "http://127.0.0.1:8766/technician?v=1.1.0");
  EXPECT_EQ(page_address(8790, "owner"), "http://127.0.0.1:8790/owner?v=1.1.0");
  EXPECT_EQ(page_address(8765, "client"), "http://127.0.0.1:8765/client?v=1.1.0");
}

// The five variables of the client defaults, saved and restored around each case.
class EnvironmentTest : public ::testing::Test {
 protected:
  // TAVEK_TEST_SWITCH is no client default; it is listed so that the switch test's variable is
  // saved and cleared with the others.
  static constexpr const char* kNames[] = {"TAVEK_RUN_PROFILE",  "TAVEK_FORCE_LOCAL",
                                           "TAVEK_NETWORK_MODE", "TAVEK_TECH_GATEWAY_URL",
                                           "TAVEK_PUBLIC_URL",   "TAVEK_TEST_SWITCH"};
  void SetUp() override {
    for (const char* n : kNames) {
      // Copied into strings before the variable is unset, since the pointer from getenv need not
      // stay valid after that.
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    // Clears first, so that a variable which was unset before the test ends unset again; saved_
    // holds only those that had a value.
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  // Keeps unset apart from empty, which the defaults test relies on.
  static std::optional<std::string> get(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Defaults apply only to the client page under the normal profile, which is compared trimmed and
// without case. There, " Normal ", "0" and " lan " stay exactly as set, while an empty profile and
// a public URL of blanks count as gaps and are filled. Another profile or page leaves the
// environment alone.
TEST_F(EnvironmentTest, ClientDefaultsFillOnlyTheGaps) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  // Must outlive the table, which holds pointers into this string.
  const std::string gw = tech_gateway_endpoint();
  const struct {
    const char* name;
    const char* page;
    Env before;
    Env after;  // every variable not named here ends unset
  } cases[] = {
      {"client, nothing set",
       "client",
       {},
       {{"TAVEK_RUN_PROFILE", "normal"},
        {"TAVEK_FORCE_LOCAL", "1"},
        {"TAVEK_NETWORK_MODE", "local"},
        {"TAVEK_TECH_GATEWAY_URL", gw.c_str()},
        {"TAVEK_PUBLIC_URL", gw.c_str()}}},
      {"client, Normal with blanks and values kept",
       "client",
       {{"TAVEK_RUN_PROFILE", " Normal "},
        {"TAVEK_FORCE_LOCAL", "0"},
        {"TAVEK_PUBLIC_URL", "   "},
        {"TAVEK_NETWORK_MODE", " lan "}},
       {{"TAVEK_RUN_PROFILE", " Normal "},
        {"TAVEK_FORCE_LOCAL", "0"},
        {"TAVEK_NETWORK_MODE", " lan "},
        {"TAVEK_TECH_GATEWAY_URL", gw.c_str()},
        {"TAVEK_PUBLIC_URL", gw.c_str()}}},
      {"client, empty profile",
       "client",
       {{"TAVEK_RUN_PROFILE", ""}},
       {{"TAVEK_RUN_PROFILE", "normal"},
        {"TAVEK_FORCE_LOCAL", "1"},
        {"TAVEK_NETWORK_MODE", "local"},
        {"TAVEK_TECH_GATEWAY_URL", gw.c_str()},
        {"TAVEK_PUBLIC_URL", gw.c_str()}}},
      {"client, test profile",
       "client",
       {{"TAVEK_RUN_PROFILE", "subscription_test"}},
       {{"TAVEK_RUN_PROFILE", "subscription_test"}}},
      {"client, developer profile",
       "client",
       {{"TAVEK_RUN_PROFILE", "developer"}},
       {{"TAVEK_RUN_PROFILE", "developer"}}},
      {"technician", "technician", {}, {}},
      {"owner", "owner", {}, {}},
      {"developer page", "developer", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : c.before) ::setenv(n, v, 1);
    apply_production_client_defaults(c.page);
    // Walks all the names, not just the expected ones, so a variable set by mistake fails the case
    // too.
    for (const char* n : kNames) {
      std::optional<std::string> want;
      for (const auto& [an, av] : c.after)
        if (std::string(an) == n) want = av;
      EXPECT_EQ(get(n), want) << n;
    }
  }
  // The table takes the address from the same function as the code under test, so its form needs a
  // check of its own.
  EXPECT_TRUE(gw.starts_with("https://"));
}

// The words that switch on are 1, true, yes and on. Near misses such as "y", "2" and "enabled"
// stay off, as do an empty and an unset variable.
TEST_F(EnvironmentTest, SwitchesReadTrimmedAndCaseFolded) {
  const struct {
    std::optional<const char*> value;
    bool on;
  } cases[] = {{"1", true},        {"true", true}, {"TRUE", true},       {"Yes", true}, {"  on  ", true},
               {"\t1\n", true},    {"0", false},   {"false", false},     {"y", false},  {"2", false},
               {"enabled", false}, {"", false},    {std::nullopt, false}};
  for (const auto& c : cases) {
    ::unsetenv("TAVEK_TEST_SWITCH");
    if (c.value) ::setenv("TAVEK_TEST_SWITCH", *c.value, 1);
    EXPECT_EQ(env_true("TAVEK_TEST_SWITCH"), c.on) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tavek::launcher
