// The data-profile guard's verdict over two database files, its stop messages and its status file.
#include "server/recovery/profile_guard.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/recovery/recovery_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;

// A database as the guard sees it, made of hand-made tables.
struct Db {
  // When false, make() creates no file at all, which the guard judges differently from a database
  // without tenants.
  bool exists = true;
  std::vector<std::string> codes;
  int data = 0;  // characters of tenant data
  bool foreign_key_error = false;
  bool damaged = false;
};

Db tenants(std::vector<std::string> codes, int data = 0) {
  Db d;
  d.codes = std::move(codes);
  d.data = data;
  return d;
}
// Takes and returns a copy, so the modifiers can be wrapped around tenants() inside the table of
// cases.
Db with_foreign_key_error(Db d) {
  d.foreign_key_error = true;
  return d;
}
Db damaged(Db d) {
  d.damaged = true;
  return d;
}

// Writes the file in a fixed order: tables, tenants and data, commit, and only then the faults.
void make(const fs::path& p, const Db& d) {
  if (!d.exists) return;
  // Just three tables, without the rest of the real schema; the verdicts have to come out right on
  // such a database too.
  run_sql(p,
          "CREATE TABLE tenants(id INTEGER PRIMARY KEY, tenant_code, name);"
          "CREATE TABLE tenant_data(tenant_id, data_json);"
          "CREATE TABLE clients(tenant_id REFERENCES tenants(id))");
  store::Connection c(p);
  for (const auto& code : d.codes)
    c.execute("INSERT INTO tenants(tenant_code,name) VALUES(?,'مؤسسة')", Json::array({code}));
  // The row belongs to tenant 1, the id SQLite gives the first tenant inserted, so data needs at
  // least one code.
  if (d.data) c.execute("INSERT INTO tenant_data VALUES(1,?)", Json::array({std::string(d.data, 'x')}));
  // Must come before the run_sql calls below, which open a second connection: SQLite allows one
  // writer at a time, and an open transaction here would hold it off.
  c.commit();
  // No tenant 99 exists, so enforcement is switched off first to let the row in.
  if (d.foreign_key_error) run_sql(p, "PRAGMA foreign_keys=OFF; INSERT INTO clients VALUES(99)");
  if (d.damaged) add_not_null_damage(p);
}

// A block needs an existing, undamaged normal database without tenants and an undamaged test
// database that has some. Foreign key errors in the test database don't lift the block, while
// damage on either side does. A blocked result carries no warning, even with 90000 characters of
// test data.
TEST(ProfileGuard, BlockAndWarningRules) {
  Db missing;
  missing.exists = false;
  // A sound database with no tenants, as opposed to missing, which has no file. Against a test
  // database with a tenant, empty blocks and missing does not.
  const Db empty;
  struct {
    const char* name;
    Db normal, test;
    bool block;
    // The rows pin both limits of the warning, which also needs a shared tenant code. Against 2000
    // characters, 8192 already exceeds four times as much (8000) but gives no warning, while 8193
    // does. Against 10000, exactly four times (40000) stays silent and 40001 warns. " a1" counts
    // as A1.
    const char* warning;
  } cases[] = {
      {"normal missing", missing, tenants({"A1"}), false, ""},
      {"test missing", empty, missing, false, ""},
      {"test damaged", empty, damaged(tenants({"A1"})), false, ""},
      {"test with foreign key errors", empty, with_foreign_key_error(tenants({"A1", "B2"})), true, ""},
      {"normal damaged", damaged(empty), tenants({"A1"}), false, ""},
      {"blocked never warns", empty, tenants({"A1"}, 90000), true, ""},
      {"no shared code", tenants({"A1"}), tenants({"B2"}, 90000), false, ""},
      {"8192 against 2000", tenants({"A1"}, 2000), tenants({" a1"}, 8192), false, ""},
      {"8193 against 2000", tenants({"A1"}, 2000), tenants({" a1"}, 8193), false,
       "isolated_test_profile_is_richer"},
      {"40000 against 10000", tenants({"A1"}, 10000), tenants({"A1", "C3"}, 40000), false, ""},
      {"40001 against 10000", tenants({"A1"}, 10000), tenants({"A1", "C3"}, 40001), false,
       "isolated_test_profile_is_richer"},
      {"test without tenants", tenants({"A1"}), empty, false, ""},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so no database of an earlier row can affect the verdict.
    files::TempDir dir("tavek-guard-");
    make(dir / "normal.db", c.normal);
    make(dir / "test.db", c.test);
    Json s = evaluate_profile_guard(dir / "normal.db", dir / "test.db");
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    // Comparing a vector also fixes the order of the keys, which is the order they take in the
    // written status file.
    EXPECT_EQ(keys, (std::vector<std::string>{"build", "checkedAt", "normal", "test", "block", "reason",
                                              "warning"}))
        << c.name;
    EXPECT_EQ(s["build"], "RC2.11.16");
    EXPECT_TRUE(std::regex_match(s["checkedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << s["checkedAt"];
    EXPECT_EQ(s["normal"]["path"], (dir / "normal.db").string());
    EXPECT_EQ(s["test"]["path"], (dir / "test.db").string());
    EXPECT_EQ(s["block"], c.block) << c.name;
    EXPECT_EQ(s["reason"], c.block ? "normal_empty_test_has_tenants" : "ok") << c.name;
    EXPECT_EQ(s["warning"], c.warning) << c.name;
  }
}

TEST(ProfileGuard, StopMessages) {
  EXPECT_EQ(
      profile_guard_message(Json::object({{"reason", "normal_empty_test_has_tenants"}})),
      "تم إيقاف تشغيل تافك برو لحماية البيانات: قاعدة التشغيل العادية لا تحتوي مؤسسات، بينما قاعدة اختبار "
      "الاشتراك المعزولة تحتوي بيانات. لم يتم نسخ أي شيء تلقائياً. إذا كانت بيانات الاختبار هي البيانات التي "
      "تريد اعتمادها، أغلق تافك برو ثم شغّل PROMOTE_SUBSCRIPTION_TEST_TO_NORMAL.bat.");
  // Every status without the known reason gets the general text: no reason, an empty one, "ok",
  // null, and even an array instead of an object.
  for (const Json& status : {Json::object(), Json::object({{"reason", ""}}), Json::object({{"reason", "ok"}}),
                             Json::object({{"reason", nullptr}}), Json::array()}) {
    EXPECT_EQ(profile_guard_message(status), "تم إيقاف التشغيل بواسطة حماية ملف البيانات.")
        << json::compact(status);
  }
}

TEST(ProfileGuard, StatusFileBytes) {
  files::TempDir dir("tavek-guard-");
  const Json status = Json::object(
      {{"build", "RC2.11.16"},
       {"normal", Json::object({{"identities", Json::array({Json::object({{"name", "مؤسسة النور"}})})},
                                {"foreignKeyErrors", nullptr}})},
       {"block", true},
       {"warning", ""}});
  const fs::path path = dir / ".tavek_data_profile_guard.json";
  // The older content is longer than the new, so a write that did not cut the file would leave a
  // tail behind and fail the byte comparison.
  files::write_in_place(path, "older status, longer than the new one ......................................");
  write_guard_status(path, status);
  // Fixes the format: two spaces per level, keys in insertion order, Arabic text unescaped, and no
  // line break at the end.
  EXPECT_EQ(bytes(path),
            "{\n"
            "  \"build\": \"RC2.11.16\",\n"
            "  \"normal\": {\n"
            "    \"identities\": [\n"
            "      {\n"
            "        \"name\": \"مؤسسة النور\"\n"
            "      }\n"
            "    ],\n"
            "    \"foreignKeyErrors\": null\n"
            "  },\n"
            "  \"block\": true,\n"
            "  \"warning\": \"\"\n"
            "}");
  // No temporary file may remain beside the status file.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{".tavek_data_profile_guard.json"});
}

TEST(ProfileGuard, StatusWriteFailureIsSilent) {
  files::TempDir dir("tavek-guard-");
  const fs::path path = dir / ".tavek_data_profile_guard.json";
  // A folder with content at the status path makes the write fail, since a file can neither be
  // opened there nor renamed over it.
  fs::create_directories(path / "inside");
  // Failing to record the status must not reach the caller as an exception, and what stood in the
  // way must stay untouched.
  EXPECT_NO_THROW(write_guard_status(path, Json::object({{"block", false}})));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{".tavek_data_profile_guard.json",
                                                           ".tavek_data_profile_guard.json/inside"}));
}

}  // namespace
}  // namespace tavek::recovery
