/*
 * Stores tenant documents as signed backups and checks the verdict for intact and altered rows.
 * create_server_backup writes the compact JSON with its SHA-256 and a signature under the install
 * key; backup_integrity_status later works from the stored row alone. The tests therefore change
 * one column at a time, or the key, and read the row again.
 */
#include "server/store/server_backups.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "server/dates.h"
#include "server/security/backups.h"
#include "server/security/install_key.h"
#include "tests/store/security_store_world.h"

namespace tavek::store {
namespace {

class BackupsTest : public testing::SecurityStoreWorld {
 protected:
  void SetUp() override {
    SecurityStoreWorld::SetUp();
    tenant_ = add_tenant("TV-000001", "");
  }
  Row row(std::int64_t id) {
    return *db().query_one("SELECT * FROM server_backups WHERE id=?", Json::array({id}));
  }
  // Passes the query result on without dereferencing it, unlike row(), so a missing row would get
  // a verdict too.
  std::string status_of(std::int64_t id) {
    return security::backup_integrity_status(
        db().query_one("SELECT * FROM server_backups WHERE id=?", Json::array({id})));
  }
  // A column name can't be a bound parameter, so it is joined into the SQL; the callers pass fixed
  // names.
  void set(std::int64_t id, const char* column, const Json& v) {
    db().execute(std::string("UPDATE server_backups SET ") + column + "=? WHERE id=?", Json::array({v, id}));
  }

  clock::FixedClock clock_{1767254400.0};
  std::int64_t tenant_ = 0;
};

// Picked for what a rewrite could spoil: the order of keys, unescaped Arabic text, a null, and
// 100.0, which must not become 100.
const Json kDocument =
    json::parse(R"({"company":{"name":"مؤسسة النور","vat":"300000000000003"},)"
                R"("techs":[{"id":2,"name":"سالم","techNumber":"00001"}],"amount":100.0,"a":null})");

TEST_F(BackupsTest, StoresTheCompactDocumentSignedUnderTheInstallKey) {
  auto [id, created_at] = create_server_backup(db(), tenant_, kDocument, 7, "manual", "tenant");
  EXPECT_EQ(created_at, server::now_iso());
  const Row r = row(id);
  const std::string expected_json =
      R"({"company":{"name":"مؤسسة النور","vat":"300000000000003"},"techs":[{"id":2,"name":"سالم","techNumber":"00001"}],"amount":100.0,"a":null})";
  EXPECT_EQ(r["data_json"], expected_json);
  EXPECT_EQ(r["revision"], 7);
  EXPECT_EQ(r["created_at"], created_at);
  EXPECT_EQ(r["reason"], "manual");
  EXPECT_EQ(r["actor"], "tenant");
  EXPECT_EQ(r["sha256"], security::backup_sha256(expected_json));
  // The signature covers tenant, revision, time and document, joined by "|": for tenant 1 the text
  // starts with "1|7|".
  const std::string message = std::to_string(tenant_) + "|7|" + created_at + "|" + expected_json;
  EXPECT_EQ(r["signature"], crypto::hmac_sha256_hex(security::security_key(), message));
  EXPECT_EQ(r["signature"], security::backup_signature_under(security::security_key(), tenant_, 7, created_at,
                                                             expected_json));
  EXPECT_EQ(security::backup_integrity_status(r), "verified");
  EXPECT_TRUE(security::verify_backup_integrity(r));
}

TEST_F(BackupsTest, Verdicts) {
  struct Case {
    const char* what;
    const char* column;
    Json value;
    const char* verdict;
  };
  // The hash covers the document alone. A changed revision, time or tenant leaves it valid and
  // breaks just the signature, hence legacy_key. The empty values for the changed character, the
  // tenant and the upper-case hash are filled in by the loop.
  const Case cases[] = {
      {"one changed character", "data_json", "", "corrupted"},
      {"changed revision", "revision", 8, "legacy_key"},
      {"changed time", "created_at", "2026-01-01T00:00:01", "legacy_key"},
      {"changed tenant", "tenant_id", 0, "legacy_key"},
      {"empty signature", "signature", "", "legacy_unsigned"},
      {"null signature", "signature", nullptr, "legacy_unsigned"},
      {"empty sha256", "sha256", "", "legacy_unsigned"},
      {"upper-case sha256", "sha256", "", "corrupted"},
      {"non-ASCII signature", "signature", "تو" + std::string(60, 'a'), "legacy_key"},
  };
  for (const Case& c : cases) {
    auto [id, created_at] = create_server_backup(db(), tenant_, kDocument, 7, "manual", "tenant");
    Json value = c.value;
    const std::string what = c.what;
    if (what == "one changed character") {
      std::string data = row(id)["data_json"];
      // find gives a byte offset, and the space is a single byte, so the text stays valid UTF-8.
      data[data.find("النور") - 1] = 'X';  // the space before the name
      value = data;
    } else if (what == "changed tenant") {
      // The foreign key demands a tenant that exists, and the backup id keeps its code unique.
      value = add_tenant("TV-" + std::to_string(100 + id), "");
    } else if (what == "upper-case sha256") {
      std::string sha = row(id)["sha256"];
      // The cast is needed because toupper is undefined for negative char values. The hash is
      // compared as exact text, so other letter case counts as a mismatch.
      for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      value = sha;
    }
    set(id, c.column, value);
    EXPECT_EQ(status_of(id), c.verdict) << c.what;
    // Only "verified" passes the yes-or-no check; the legacy verdicts fail it as well.
    EXPECT_FALSE(security::verify_backup_integrity(row(id))) << c.what;
  }
}

TEST_F(BackupsTest, AnotherInstallKeyTurnsIntactCopiesIntoLegacyKey) {
  auto [id, created_at] = create_server_backup(db(), tenant_, kDocument, 3, "pre_restore", "system");
  EXPECT_EQ(status_of(id), "verified");
  // Replaces the key while the row stays as it was. The hash still fits, so the verdict is
  // legacy_key and not corrupted.
  install("another installation");
  EXPECT_EQ(status_of(id), "legacy_key");
}

TEST_F(BackupsTest, MissingRowsAndOlderSchemas) {
  EXPECT_EQ(security::backup_integrity_status(std::optional<Row>()), "corrupted");
  EXPECT_EQ(security::backup_integrity_status(Json()), "corrupted");
  EXPECT_EQ(security::backup_integrity_status(Json::object()), "corrupted");
  EXPECT_FALSE(security::verify_backup_integrity(std::optional<Row>()));
  // A row of a schema without the integrity columns.
  const Json old_row = {
      {"id", 1}, {"tenant_id", 1}, {"created_at", "x"}, {"revision", 1}, {"data_json", "{}"}};
  // Absent columns are treated like empty ones, so a row from an old schema is unsigned, not
  // corrupted.
  EXPECT_EQ(security::backup_integrity_status(old_row), "legacy_unsigned");
}

TEST_F(BackupsTest, UnknownTenantIsRefusedByTheDatabase) {
  // No tenant has this id, so the foreign key stops the insert and the error reaches the caller.
  EXPECT_ANY_THROW(create_server_backup(db(), tenant_ + 50, kDocument, 1, "manual", "tenant"));
}

}  // namespace
}  // namespace tavek::store
