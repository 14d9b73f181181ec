// The production backup (signed, pruned to the tenant's newest 30, linked and audited) and the
// request configuration of a production profile.
#include "server/einvoice/production/production_csr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/einvoice/production/production_profile.h"
#include "server/security/backups.h"
#include "server/store/server_backups.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/production/production_world.h"
#include "tests/support/locked_run.h"

namespace tavek::einvoice::detail {
namespace {

using testing::merged;
using testing::ProductionWorld;

class ProductionBackup : public ProductionWorld {
 protected:
  // Ascending ids put the oldest backup first, which the pruning test relies on when it drops the
  // first element.
  std::vector<std::int64_t> backup_ids(std::int64_t tenant) {
    std::vector<std::int64_t> out;
    for (const auto& r :
         db().query("SELECT id FROM server_backups WHERE tenant_id=? ORDER BY id", Json::array({tenant})))
      out.push_back(r.at("id").get<std::int64_t>());
    return out;
  }
  // One commit covers the whole batch, so the locked run that follows sees all of them stored.
  void fill_backups(std::int64_t tenant, int n, const char* reason) {
    for (int i = 0; i < n; ++i)
      store::create_server_backup(db(), tenant, Json::object(), 1, reason, "tenant");
    db().commit();
  }
  // The backup as its route takes it, once the fixture's own writes are committed.
  Json backup(std::int64_t tenant) {
    return tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_create_production_backup(c, tenant); });
  }
};

TEST_F(ProductionBackup, LinksTheNewBackupAndKeepsTheNewestThirty) {
  const std::int64_t id = add_company("TV-1", {{"name", "مؤسسة"}});
  const std::int64_t other = add_company("TV-2", {{"name", "أخرى"}});
  // Exactly at the limit, so one more backup must push one out. The reason differs from that of
  // the production backup, which shows that pruning counts backups of every reason together.
  fill_backups(id, 30, "manual");
  fill_backups(other, 30, "manual");
  const std::vector<std::int64_t> before = backup_ids(id);
  // The request columns and the state must survive the backup, while the old error must be
  // cleared.
  plant(id, {{"csr_base64", "Q1NS"},
             {"private_key_protected", "DPAPI:k"},
             {"activation_state", "prepared_local"},
             {"last_error", "old"}});

  const Json reply = backup(id);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "backupId", "createdAt", "revision"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["revision"], 1);  // the company was stored once
  const std::int64_t backup = reply["backupId"];
  // The oldest goes and the new one comes last. For example, if the tenant held 1 to 30 and the
  // new backup is 61, the list becomes 2 to 30 and 61.
  std::vector<std::int64_t> expected(before.begin() + 1, before.end());
  expected.push_back(backup);
  EXPECT_EQ(backup_ids(id), expected);
  // The other company is also at the limit and loses nothing, so pruning stays within one tenant.
  EXPECT_EQ(backup_ids(other).size(), 30u);

  const store::Row row = *production(id);
  EXPECT_EQ(row.at("prepared_backup_id"), backup);
  EXPECT_EQ(row.at("prepared_backup_at"), reply["createdAt"]);
  EXPECT_EQ(row.at("last_operation"), "تم إنشاء نسخة أمان قبل ربط ZATCA");
  EXPECT_EQ(row.at("last_error"), "");
  EXPECT_EQ(row.at("activation_state"), "prepared_local");
  EXPECT_EQ(row.at("csr_base64"), "Q1NS");
  const auto stored = db().query_one("SELECT * FROM server_backups WHERE id=?", Json::array({backup}));
  EXPECT_EQ(stored->at("reason"), "zatca_production_preonboarding");
  // Checked on the row as read back from the table, so the signature must match what was really
  // stored.
  EXPECT_TRUE(security::verify_backup_integrity(stored));
  EXPECT_EQ(audit_details("zatca_production_backup"),
            std::vector<std::string>{"تم إنشاء نسخة أمان موقعة قبل تجهيز Production رقم " +
                                     std::to_string(backup)});
}

// No company data was stored, so the revision is 0, and there is no profile row to link the backup
// to. Neither may stop the backup or its audit entry.
TEST_F(ProductionBackup, ATenantWithoutAProfileRowStillGetsItsBackup) {
  const std::int64_t id = add_tenant("TV-3", "");
  const Json reply = backup(id);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["revision"], 0);
  EXPECT_EQ(backup_ids(id), std::vector<std::int64_t>{reply["backupId"].get<std::int64_t>()});
  // Linking updates an existing row only and must not create a profile as a side effect.
  EXPECT_FALSE(production(id));
  EXPECT_EQ(audit_details("zatca_production_backup").size(), 1u);
}

// The VAT number mixes Arabic-Indic digits with a hyphen. The expected text has
// UID=310000000000003, so the digits are converted and the hyphen is dropped.
const Json kProfile = {{"country", "SA"},
                       {"organization_unit", "الفرع الرئيسي"},
                       {"organization_name", "مؤسسة النور"},
                       {"common_name", "TAVEK-TV-1-PROD"},
                       {"egs_serial", "1-TavekPro|2-Windows-EGS|3-0A1B2C3D4E"},
                       {"vat_number", "٣١٠-000000000003"},
                       {"functionality_map", "1100"},
                       {"location", "الرياض"},
                       {"industry", "صيانة"}};

TEST(ProductionCsrConfig, TheTemplateFilledFromTheProfile) {
  // The whole text is compared, because openssl reads it by section and line and a misplaced entry
  // would change the request.
  EXPECT_EQ(
      zatca_production_csr_config_text(kProfile),
      "oid_section = OIDs\n[OIDs]\ncertificateTemplateName=1.3.6.1.4.1.311.20.2\n\n[ req ]\n"
      "default_bits = 2048\nreq_extensions = v3_req\nprompt = no\nutf8 = yes\nstring_mask = utf8only\n"
      "default_md = sha256\ndistinguished_name = dn\n\n[ dn ]\nC=SA\nOU=الفرع الرئيسي\nO=مؤسسة النور\n"
      "CN=TAVEK-TV-1-PROD\n\n[ v3_req ]\ncertificateTemplateName = ASN1:PRINTABLESTRING:ZATCA-Code-Signing\n"
      "subjectAltName = dirName:alt_names\n\n[ alt_names ]\nSN=1-TavekPro|2-Windows-EGS|3-0A1B2C3D4E\n"
      "UID=310000000000003\ntitle=1100\nregisteredAddress=الرياض\nbusinessCategory=صيانة\n");
  // A line break inside a value would start a new configuration entry, so each break character
  // becomes a space. In " a\r\nb " the ends are trimmed and two spaces remain in the middle.
  // Backslash and dollar are escaped, names in braces are not filled in a second time, and a
  // country that is blank after cleaning becomes SA.
  const struct {
    Json fields;
    const char* line;
  } cases[] = {
      {{{"organization_name", "سطر\nثان"}}, "O=سطر ثان\n"},
      {{{"organization_name", " a\r\nb "}}, "O=a  b\n"},
      {{{"organization_name", "a\\b"}}, "O=a\\\\b\n"},
      {{{"organization_name", "{cn} {ou}"}}, "O={cn} {ou}\n"},
      {{{"organization_name", "${ENV::HOME}"}}, "O=\\${ENV::HOME}\n"},
      {{{"country", ""}}, "C=SA\n"},
      {{{"country", " \n "}}, "C=SA\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    const std::string text = zatca_production_csr_config_text(merged(kProfile, c.fields));
    // The newline in front ties the match to the start of a line, and the one ending each expected
    // text ties it to the end, so extra characters on either side fail.
    EXPECT_NE(text.find(std::string("\n") + c.line), std::string::npos) << text;
    // The line after the organization must still be whole, which shows that the value did not
    // spill into its neighbour.
    EXPECT_NE(text.find("\nCN=TAVEK-TV-1-PROD\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavek::einvoice::detail
