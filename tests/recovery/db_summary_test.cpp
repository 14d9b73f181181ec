// The read-only database summary on real files, and the tenant identity rules.
#include "server/recovery/db_summary.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/recovery/recovery_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;

// Every counted table of the real schema, empty.
const std::string kZeroCounts =
    R"({"clients":0,"assets":0,"orders":0,"contracts":0,"events":0,"techs":0,"technician_accounts":0,)"
    R"("company_profiles":0,"tenant_settings":0})";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(DatabaseSummary, FilesToWholeRecords) {
  const std::string none =
      R"({"path":"%PATH%","exists":false,"quickCheck":"missing","foreignKeyErrors":null,"tenants":0,)"
      R"("tenantDataBytes":0,"operationalRows":0,"counts":{},"identities":[],"meaningful":false})";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected;  // compact text with %PATH% and %COUNTS% (every counted table, empty)
  };
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, none},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, none},
      {"not a database",
       [](const fs::path& p) { files::write_in_place(p, "these are not the pages of a database\n"); },
       R"({"path":"%PATH%","exists":true,"quickCheck":"error","foreignKeyErrors":null,"tenants":0,)"
       R"("tenantDataBytes":0,"operationalRows":0,"counts":{},"identities":[],"meaningful":false,)"
       R"("error":"file is not a database"})"},
      {"zero length", [](const fs::path& p) { files::write_in_place(p, ""); },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":0,)"
       R"("tenantDataBytes":0,"operationalRows":0,"counts":{},"identities":[],"meaningful":false})"},
      {"no tenants table",
       [](const fs::path& p) {
         run_sql(p,
                 "CREATE TABLE orders(x); INSERT INTO orders VALUES(1),(2); CREATE TABLE tenant_settings(x);"
                 "INSERT INTO tenant_settings VALUES(1); CREATE TABLE customer_receipts(x);"
                 "INSERT INTO customer_receipts VALUES(1)");
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":0,)"
       R"("tenantDataBytes":0,"operationalRows":2,"counts":{"orders":2,"tenant_settings":1},"identities":[],)"
       R"("meaningful":false})"},
      {"tenant_code only, values as text",
       [](const fs::path& p) {
         run_sql(p,
                 "CREATE TABLE tenants(id INTEGER PRIMARY KEY, tenant_code);"
                 "INSERT INTO tenants VALUES(3,' a1 '),(1,NULL),(2,0),(4,12),(5,''),(6,2.5)");
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":6,)"
       R"("tenantDataBytes":0,"operationalRows":0,"counts":{},"identities":[{"tenant_code":""},)"
       R"({"tenant_code":""},{"tenant_code":" a1 "},{"tenant_code":"12"},{"tenant_code":""},{"tenant_code":"2.5"}],)"
       R"("meaningful":false})"},
      {"data 4096 is not enough",
       [](const fs::path& p) {
         tenant_shell(p, {"A1"});
         set_tenant_data(p, 4096);
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":1,)"
       R"("tenantDataBytes":4096,"operationalRows":0,"counts":%COUNTS%,)"
       R"("identities":[{"tenant_code":"A1","name":"مؤسسة A1"}],"meaningful":false})"},
      {"data 4097 is",
       [](const fs::path& p) {
         tenant_shell(p, {"A1"});
         set_tenant_data(p, 4097);
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":1,)"
       R"("tenantDataBytes":4097,"operationalRows":0,"counts":%COUNTS%,)"
       R"("identities":[{"tenant_code":"A1","name":"مؤسسة A1"}],"meaningful":true})"},
      {"one company profile",
       [](const fs::path& p) {
         tenant_shell(p, {"A1"});
         run_sql(
             p,
             "INSERT INTO company_profiles VALUES(1,'{}'); INSERT INTO tenant_settings(tenant_id) VALUES(1)");
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":1,)"
       R"("tenantDataBytes":0,"operationalRows":0,"counts":{"clients":0,"assets":0,"orders":0,"contracts":0,)"
       R"("events":0,"techs":0,"technician_accounts":0,"company_profiles":1,"tenant_settings":1},)"
       R"("identities":[{"tenant_code":"A1","name":"مؤسسة A1"}],"meaningful":true})"},
      {"rows without tenants",
       [](const fs::path& p) {
         run_sql(p,
                 "CREATE TABLE tenants(id INTEGER PRIMARY KEY, tenant_code, name); CREATE TABLE events(x);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                 " INSERT INTO events SELECT i FROM n");
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":0,)"
       R"("tenantDataBytes":0,"operationalRows":3000,"counts":{"events":3000},"identities":[],"meaningful":false})"},
      {"quick check complaint, summary goes on",
       [](const fs::path& p) {
         tenant_shell(p, {"A1"});
         add_clients(p);
         add_foreign_key_error(p);
         add_not_null_damage(p);
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"NULL value in damaged.a","foreignKeyErrors":1,"tenants":1,)"
       R"("tenantDataBytes":0,"operationalRows":2,"counts":{"clients":2,"assets":0,"orders":0,"contracts":0,)"
       R"("events":0,"techs":0,"technician_accounts":0,"company_profiles":0,"tenant_settings":0},)"
       R"("identities":[{"tenant_code":"A1","name":"مؤسسة A1"}],"meaningful":true})"},
      {"tenants without id",
       [](const fs::path& p) {
         run_sql(p,
                 "CREATE TABLE tenants(tenant_code, name); INSERT INTO tenants VALUES('A1','x');"
                 "CREATE TABLE tenant_data(data_json); INSERT INTO tenant_data VALUES('abc');"
                 "CREATE TABLE clients(x); INSERT INTO clients VALUES(1)");
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"error","foreignKeyErrors":0,"tenants":1,)"
       R"("tenantDataBytes":0,"operationalRows":0,"counts":{},"identities":[],"meaningful":false,)"
       R"("error":"no such column: id"})"},
      {"tenant_data without data_json",
       [](const fs::path& p) {
         run_sql(p,
                 "CREATE TABLE tenants(id INTEGER PRIMARY KEY, name); INSERT INTO tenants VALUES(1,'مؤسسة "
                 "النور');"
                 "CREATE TABLE tenant_data(tenant_id); INSERT INTO tenant_data VALUES(1)");
       },
       R"({"path":"%PATH%","exists":true,"quickCheck":"ok","foreignKeyErrors":0,"tenants":1,)"
       R"("tenantDataBytes":0,"operationalRows":0,"counts":{},"identities":[{"name":"مؤسسة النور"}],)"
       R"("meaningful":false})"},
  };
  for (const Case& c : cases) {
    files::TempDir dir("tavek-summary-");
    const fs::path p = dir / "db.sqlite";
    c.make(p);
    const std::string expected =
        replace_all(replace_all(c.expected, "%COUNTS%", kZeroCounts), "%PATH%", p.string());
    EXPECT_EQ(json::compact(summarize_database(p)), expected) << c.name;
  }
}

TEST(DatabaseSummary, ReadsWithoutChangingOrCreating) {
  files::TempDir dir("tavek-summary-");
  // URI syntax in a folder name must not change which file is opened.
  const fs::path folder = dir / "a?b#c%20";
  fs::create_directory(folder);
  const fs::path db = folder / "tavek_v09.db";
  tenant_shell(db, {"A1", "B2"});
  run_sql(db, "PRAGMA journal_mode=DELETE");
  const std::string before = bytes(db);

  Json s = summarize_database(db);
  EXPECT_EQ(s["quickCheck"], "ok");
  EXPECT_EQ(s["tenants"], 2);
  EXPECT_EQ(s["path"], db.string());
  EXPECT_EQ(bytes(db), before);
  EXPECT_EQ(listing(folder), std::vector<std::string>{"tavek_v09.db"});

  const fs::path missing = folder / "missing.db";
  EXPECT_EQ(summarize_database(missing)["exists"], false);
  EXPECT_THROW(detail::connect_ro(missing), std::exception);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(dir / "a"));
}

Json with_codes(const std::vector<const char*>& codes) {
  Json ids = Json::array();
  for (const char* c : codes) ids.push_back(Json::object({{"tenant_code", c}, {"name", "n"}}));
  return Json::object({{"identities", ids}});
}

TEST(TenantIdentities, NormalisedCodesAndExactMatch) {
  EXPECT_EQ(detail::identity_map(with_codes({" ab1 ", "AB1", "", "b2", "\u00a0b2\t"})),
            (std::vector<std::string>{"AB1", "B2"}));
  EXPECT_EQ(detail::identity_map(with_codes({"stra\u00dfe"})), std::vector<std::string>{"STRASSE"});
  EXPECT_TRUE(detail::identity_map(Json::object()).empty());
  EXPECT_TRUE(
      detail::identity_map(Json::object({{"identities", Json::array({Json::object({{"name", "x"}})})}}))
          .empty());

  struct {
    Json a, b;
    bool match;
  } cases[] = {
      {with_codes({"A1", "B2"}), with_codes({"b2 ", "a1"}), true},
      {with_codes({"A1", "B2"}), with_codes({"A1", "B2", "C3"}), false},
      {with_codes({"A1", "B2", "C3"}), with_codes({"A1", "B2"}), false},
      {with_codes({}), with_codes({}), false},
      {with_codes({"", " "}), with_codes({""}), false},
      {Json::object(), Json::object(), false},
      {with_codes({"A1"}),
       Json::object(
           {{"identities", Json::array({Json::object({{"tenant_code", "a1"}, {"name", "other"}})})}}),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::identities_exact_match(c.a, c.b), c.match)
        << json::compact(c.a) << " / " << json::compact(c.b);
  }
}

}  // namespace
}  // namespace tavek::recovery
