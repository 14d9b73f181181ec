/*
 * Checks how audit rows are stored and how a tenant row becomes the view given to clients. The
 * audit tests write through a connection that stays in the caller's transaction, then commit or
 * roll back to see what remains. The view tests read a row with SELECT * and pass it to
 * tenant_public, which reports whether an access code exists without giving its value. One of them
 * starts from an older table and lets init_db upgrade it, so init_db must not run before that
 * table exists.
 */
#include "server/store/audit.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "server/dates.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "store_world.h"

namespace tavek::store {
namespace {

using testing::StoreWorld;

class AuditTest : public StoreWorld {
 protected:
  void SetUp() override {
    StoreWorld::SetUp();
    init_db();
  }
  // Holds time still, so the time stored by audit equals the now_iso() taken later in the
  // comparison.
  clock::FixedClock clock_{1738333530};
};

TEST_F(AuditTest, RowsAreWrittenInTheCallersTransaction) {
  Connection c = conn();
  audit(c, std::nullopt, "system", "central_migration", "نص");
  // No tenant 404 exists here, yet the row must be accepted: the audit keeps the id it is given.
  audit(c, 404, "owner", "tenant_update", "unknown tenant");
  // audit neither commits nor ends the transaction; that is left to the caller, so the entry
  // stands or falls with the change it describes.
  EXPECT_TRUE(c.in_transaction());
  c.commit();
  const auto rows = c.query("SELECT at, tenant_id, actor, action, detail FROM audit ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"at", server::now_iso()},
                           {"tenant_id", nullptr},
                           {"actor", "system"},
                           {"action", "central_migration"},
                           {"detail", "نص"}}));
  EXPECT_EQ(rows[1].at("tenant_id"), 404);

  audit(c, 1, "tenant", "backup", "a");
  audit(c, 1, "tenant", "restore", "b");
  c.rollback();
  // Only the two committed rows remain; the rollback took the later pair with it.
  EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM audit")->at("n"), 2);
}

// Lists the names in the order the object yields them, so that the order can be compared as well
// as the set.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

const std::vector<std::string> kViewKeys = {
    "id", "name", "phone", "hasAccessCode", "tenantCode", "crNumber", "entityType", "activity", "createdAt"};

TEST_F(AuditTest, TenantViewHidesTheAccessCode) {
  // The first four values go into the row; has_code and the three *_view values are what the view
  // must show for them.
  struct Case {
    const char* name;
    Json access_code, cr_number, entity_type, activity;
    bool has_code;
    Json cr_view, entity_view, activity_view;
  };
  // Empty and null differ by field: crNumber keeps "" or null as stored, entityType falls back to
  // مؤسسة for both, and activity turns null into "".
  const Case cases[] = {
      {"hashed code", "pbkdf2_sha256$1$aa$bb", "123", "شركة", "صيانة", true, "123", "شركة", "صيانة"},
      {"empty values", "", "", "", "", false, "", "مؤسسة", ""},
      {"null values", nullptr, nullptr, nullptr, nullptr, false, nullptr, "مؤسسة", ""},
  };
  Connection c = conn();
  // A separate table without NOT NULL rules, so that a null access code can be stored at all.
  c.executescript(
      "CREATE TABLE loose(id INTEGER, tenant_code TEXT, cr_number TEXT, name TEXT, phone TEXT, entity_type "
      "TEXT, "
      "activity TEXT, created_at TEXT, access_code TEXT);");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Leaves one row per case, so query_one returns the row just inserted.
    c.execute("DELETE FROM loose");
    c.execute("INSERT INTO loose VALUES(5,'T5',?,'الاسم',NULL,?,?,'2025-01-01T10:00:00',?)",
              Json::array({k.cr_number, k.entity_type, k.activity, k.access_code}));
    const Json view = tenant_public(c.query_one("SELECT * FROM loose"));
    EXPECT_EQ(keys(view), kViewKeys);
    EXPECT_EQ(view, (Json{{"id", 5},
                          {"name", "الاسم"},
                          {"phone", nullptr},
                          {"hasAccessCode", k.has_code},
                          {"tenantCode", "T5"},
                          {"crNumber", k.cr_view},
                          {"entityType", k.entity_view},
                          {"activity", k.activity_view},
                          {"createdAt", "2025-01-01T10:00:00"}}));
  }
  // A lookup that found nothing gives a null view, whether it comes as an empty optional or as
  // null Json.
  EXPECT_TRUE(tenant_public(std::optional<Row>()).is_null());
  EXPECT_TRUE(tenant_public(Json()).is_null());
  // A row that lacks needed columns is an error and does not yield a partial view.
  EXPECT_THROW(tenant_public(Json{{"id", 1}, {"cr_number", ""}, {"created_at", ""}}), std::invalid_argument);
}

// Does not call init_db in SetUp, so the test can create the old table first.
class TenantViewTest : public StoreWorld {};

TEST_F(TenantViewTest, OlderTenantsTableGivesTheSameView) {
  {
    // An early layout: created_at and access_code before the columns added later.
    Connection c = conn();
    c.executescript(
        "CREATE TABLE tenants(id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_code TEXT UNIQUE NOT NULL, "
        "cr_number TEXT "
        "DEFAULT '', name TEXT NOT NULL, phone TEXT DEFAULT '', created_at TEXT NOT NULL, access_code TEXT "
        "NOT NULL "
        "DEFAULT '');"
        "INSERT INTO tenants(tenant_code,name,phone,created_at,access_code) "
        "VALUES('OLD','قديمة','0500','2024-01-01T09:00:00','pbkdf2_sha256$1$aa$bb');");
  }
  // Upgrades the table made above. It had no entity_type column, so the مؤسسة expected below shows
  // that the old row gets the usual default.
  init_db();
  Connection c = conn();
  const Json view = tenant_public(c.query_one("SELECT * FROM tenants"));
  EXPECT_EQ(keys(view), kViewKeys);
  // The stored hash must not slip through under its column name either.
  EXPECT_FALSE(view.contains("access_code"));
  EXPECT_EQ(view.at("hasAccessCode"), true);
  EXPECT_EQ(view.at("entityType"), "مؤسسة");
  EXPECT_EQ(view.at("phone"), "0500");
}

}  // namespace
}  // namespace tavek::store
