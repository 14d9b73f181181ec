// The production data anchor: where it lies, when it is written and exactly what, and what reading
// it back yields.
#include "server/recovery/data_anchor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "server/config.h"
#include "server/dates.h"
#include "tests/recovery/continuity_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;

class Anchor : public ContinuityWorld {
 public:
  const Json ok_ = Json::object({{"quickCheck", "ok"}, {"foreignKeyErrors", 0}});
};

TEST_F(Anchor, Location) {
  const fs::path h = root() / "h";
  struct {
    const char* name;
    platform::Environment env;
    fs::path folder;
  } cases[] = {
      {"variable set", {{"LOCALAPPDATA", "/la"}, {"XDG_DATA_HOME", "/xd"}, {"HOME", h}}, "/la"},
      {"empty variable: XDG_DATA_HOME", {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xd"}, {"HOME", h}}, "/xd"},
      {"only HOME", {{"HOME", h}}, h / ".local" / "share"},
      {"all three unset", {}, base()},
      {"all three empty", {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}}, base()},
  };
  for (const auto& c : cases) {
    install(c.env, false);
    EXPECT_EQ(production_data_anchor_file(), c.folder / "TavekPro" / "production_data_anchor.json") << c.name;
  }
}

TEST_F(Anchor, ExactRecordOfOneTenantAlone) {
  tenant_shell(db(), {"TV-000001"});
  write_production_data_anchor(ok_);
  const std::string expected = "{\n  \"build\": \"RC2.11.16\",\n  \"dbPath\": \"" +
                               fs::canonical(db()).string() +
                               "\",\n  \"identities\": [\n    {\n      \"tenant_code\": \"TV-000001\",\n"
                               "      \"name\": \"مؤسسة TV-000001\"\n    }\n  ],\n"
                               "  \"operationalRows\": 0,\n  \"tenantDataBytes\": 0,\n  \"updatedAt\": \"" +
                               server::now_iso() + "\"\n}";
  EXPECT_EQ(bytes(anchor()), expected);
  EXPECT_EQ(listing(anchor().parent_path()), std::vector<std::string>{"production_data_anchor.json"});
  struct stat st {};
  ASSERT_EQ(::stat(anchor().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The full form, as after a recovery, writes the same record.
  fs::remove(anchor());
  write_production_data_anchor();
  EXPECT_EQ(bytes(anchor()), expected);
}

TEST_F(Anchor, WhenItIsWritten) {
  struct {
    const char* name;
    std::function<void(Anchor&)> prepare;
    Json integrity;
    bool written;
  } cases[] = {
      {"no foreign-key errors", [](Anchor& t) { tenant_shell(t.db(), {"A1"}); }, ok_, true},
      {"null foreign-key count", [](Anchor& t) { tenant_shell(t.db(), {"A1"}); },
       Json::object({{"quickCheck", "ok"}, {"foreignKeyErrors", nullptr}}), true},
      {"one foreign-key error", [](Anchor& t) { tenant_shell(t.db(), {"A1"}); },
       Json::object({{"quickCheck", "ok"}, {"foreignKeyErrors", 1}}), false},
      {"quick check not ok", [](Anchor& t) { tenant_shell(t.db(), {"A1"}); },
       Json::object({{"quickCheck", "row 3 missing"}, {"foreignKeyErrors", 0}}), false},
      {"no tenant", [](Anchor& t) { real_schema(t.db()); }, ok_, false},
      {"no database", [](Anchor&) {}, ok_, false},
      {"another profile",
       [](Anchor& t) {
         t.install({{"TAVEK_RUN_PROFILE", "subscription_test"}});
         tenant_shell(t.base() / "tavek_subscription_test.db", {"A1"});
         tenant_shell(t.db(), {"A1"});
       },
       ok_, false},
  };
  for (const auto& c : cases) {
    install({});
    fs::remove_all(base());
    fs::create_directories(base());
    fs::create_directories(anchor().parent_path());
    files::atomic_write(anchor(), "earlier anchor");
    c.prepare(*this);
    write_production_data_anchor(c.integrity);
    if (c.written) {
      EXPECT_EQ(json::parse(bytes(anchor()))["dbPath"], fs::canonical(db()).string()) << c.name;
    } else {
      EXPECT_EQ(bytes(anchor()), "earlier anchor") << c.name;
    }
    EXPECT_EQ(listing(anchor().parent_path()), std::vector<std::string>{"production_data_anchor.json"})
        << c.name;
  }
  // A real violation found by the full form leaves the anchor too.
  install({});
  fs::remove_all(base());
  fs::create_directories(base());
  tenant_shell(db(), {"A1"});
  add_foreign_key_error(db());
  write_production_data_anchor();
  EXPECT_EQ(bytes(anchor()), "earlier anchor");
}

TEST_F(Anchor, ContentsOfASummaryAlreadyTaken) {
  tenant_shell(db(), {"A1"});
  const Json contents = json::parse(
      R"({"tenants": 1, "identities": [{"tenant_code": "A1", "name": "x"}], "operationalRows": 7,
          "tenantDataBytes": 9000})");
  write_production_data_anchor(Json::object({{"quickCheck", "ok"}, {"foreignKeyErrors", 1}}), contents);
  EXPECT_FALSE(fs::exists(anchor()));
  write_production_data_anchor(ok_, contents);
  const Json a = json::parse(bytes(anchor()));
  EXPECT_EQ(a["identities"], contents["identities"]);
  EXPECT_EQ(a["operationalRows"], 7);
  EXPECT_EQ(a["tenantDataBytes"], 9000);
}

TEST_F(Anchor, TenantsWithoutName) {
  run_sql(
      db(),
      "CREATE TABLE tenants(id INTEGER PRIMARY KEY, tenant_code TEXT); INSERT INTO tenants VALUES(1,'A1')");
  write_production_data_anchor(ok_);
  EXPECT_EQ(json::parse(bytes(anchor()))["identities"], json::parse(R"([{"tenant_code": "A1"}])"));
}

TEST_F(Anchor, Reader) {
  const fs::path home_db = root() / "home" / "x.db";
  fs::create_directories(home_db.parent_path());
  tenant_shell(home_db, {"A1"});
  fs::create_directories(base() / "folder.db");
  const fs::path cwd = fs::current_path();
  fs::current_path(root() / "home");
  struct {
    const char* name;
    std::string text;
    std::optional<fs::path> expected;
  } cases[] = {
      {"a folder", "{\"dbPath\": \"" + (base() / "folder.db").string() + "\"}", std::nullopt},
      {"a missing file", "{\"dbPath\": \"" + (base() / "gone.db").string() + "\"}", std::nullopt},
      {"empty text", R"({"dbPath": ""})", std::nullopt},
      {"false", R"({"dbPath": false})", std::nullopt},
      {"0", R"({"dbPath": 0})", std::nullopt},
      {"no member", R"({"build": "RC2.11.16"})", std::nullopt},
      {"an array", "[\"" + home_db.string() + "\"]", std::nullopt},
      {"not JSON", "dbPath=" + home_db.string(), std::nullopt},
      {"home folder", R"({"dbPath": "~/x.db"})", root() / "home" / "x.db"},
      {"relative to the current folder", R"({"dbPath": "x.db"})", fs::path("x.db")},
      {"absolute", "{\"dbPath\": \"" + home_db.string() + "\"}", home_db},
  };
  fs::create_directories(anchor().parent_path());
  for (const auto& c : cases) {
    files::atomic_write(anchor(), c.text);
    EXPECT_EQ(read_production_data_anchor_db(), c.expected) << c.name;
  }
  fs::remove(anchor());
  EXPECT_EQ(read_production_data_anchor_db(), std::nullopt);
  fs::current_path(cwd);
}

TEST_F(Anchor, WriteThenReadGivesTheResolvedDatabase) {
  fs::create_directories(root() / "real");
  fs::create_symlink(root() / "real", root() / "inst" / "Linked");
  install({});
  server::install_config(
      server::ServerConfig::load({{"HOME", (root() / "home").string()}, {"LOCALAPPDATA", local().string()}},
                                 root() / "inst" / "Linked"));
  tenant_shell(root() / "inst" / "Linked" / "tavek_v09.db", {"A1"});
  write_production_data_anchor(ok_);
  EXPECT_EQ(read_production_data_anchor_db(), root() / "real" / "tavek_v09.db");
}

}  // namespace
}  // namespace tavek::recovery
