// The local production workflow and the activation dry run: one table of profile states to the six
// steps, the refusal with its committed record, and the plan's fingerprint.
#include "server/einvoice/production/production_activation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/text.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/production/production_profile.h"
#include "server/release.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/production/production_tools_world.h"
#include "tests/support/locked_run.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

using testing::merged;
using testing::ProductionToolsWorld;

// Enough by itself for the identity step to read pass, while backup and csr then only reach ready.
const Json kIdentity =
    merged(testing::identity_columns(), {{"egs_serial", "1-TavekPro|2-Windows-EGS|3-0A1B2C3D4E"}});
// The fingerprint test hashes csr_pem byte for byte, closing newline included. It computes its
// expected value from this same constant, so an edit here carries over to both sides.
const Json kCsr = {
    {"csr_pem", "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n"},
    {"csr_base64", "LS0t"},
    {"private_key_protected", "DPAPI:k"}};

// Two companies exist, but only id_ gets a live profile. other_ is there to own a backup that must
// not count for id_.
class ProductionActivation : public ProductionToolsWorld {
 protected:
  void SetUp() override {
    ProductionToolsWorld::SetUp();  // no tool on PATH: no process is started
    id_ = add_company("TV-000012", {{"name", "مؤسسة النور"}});
    other_ = add_company("TV-000013", {{"name", "أخرى"}});
    live_profile(id_);
  }
  // The commit ends the write transaction here, so the locked run that follows starts from a
  // stored backup and not from a pending one.
  std::int64_t backup_of(std::int64_t tenant) {
    const auto [id, at] = store::create_server_backup(db(), tenant, store::empty_data(""), 1, "t", "tenant");
    db().commit();
    return id;
  }
  // The dry run as its route runs it, once the fixture's own writes are committed: the section keeps
  // the record a refusal wrote.
  Json dry_run() {
    return tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_production_activation_dry_run(c, id_); });
  }
  // Each call is a complete dry run that writes its record again, so a second call in the same
  // test replaces last_error.
  std::string refusal() {
    return tavek::testing::refusal_message([&] { dry_run(); });
  }
  // The workflow as its route runs it, once the fixture's own writes are committed.
  Json workflow(const Json& profile = nullptr, const Json& readiness = nullptr) {
    return tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
      return zatca_production_local_workflow(c, id_, profile, readiness);
    });
  }
  std::int64_t id_ = 0, other_ = 0;
};

// Each row plants profile columns, hands in a preflight report and compares all six statuses in
// order, so a step that moves or changes its rule shows up under the name of the case.
TEST_F(ProductionActivation, WorkflowStepsFollowTheProfile) {
  const std::int64_t own = backup_of(id_);
  // A valid backup with the wrong owner. Linking it must leave the backup step at ready, which
  // shows that an existing id is not enough.
  const std::int64_t foreign = backup_of(other_);
  const Json ready = {{"preflightReady", true}};
  const Json not_ready = {{"preflightReady", false}};
  // Identity, request columns and the tenant's own backup together: what the first three steps
  // need in order to pass.
  const Json prepared = merged(merged(kIdentity, kCsr), {{"prepared_backup_id", own}});
  const struct {
    const char* name;
    Json columns;
    Json readiness;
    std::vector<std::string> statuses;  // identity, backup, csr, preflight, dry run, live
    // True just in the rows where the first four steps all pass. In the row with another tenant's
    // backup preflight passes, but backup and csr are still ready, so it stays false.
    bool local_prepared;
  } cases[] = {
      {"nothing",
       Json::object(),
       not_ready,
       {"blocked", "pending", "pending", "pending", "pending", "locked"},
       false},
      {"identity only",
       kIdentity,
       not_ready,
       {"pass", "ready", "ready", "pending", "pending", "locked"},
       false},
      {"another tenant's backup",
       merged(kIdentity, {{"prepared_backup_id", foreign}}),
       ready,
       {"pass", "ready", "ready", "pass", "pending", "locked"},
       false},
      {"prepared, no preflight",
       prepared,
       not_ready,
       {"pass", "pass", "pass", "pending", "pending", "locked"},
       false},
      {"prepared", prepared, ready, {"pass", "pass", "pass", "pass", "ready", "locked"}, true},
      {"dry run recorded",
       merged(prepared,
              {{"activation_dry_run_at", "2026-03-02T09:00:00"}, {"activation_dry_run_fingerprint", "AB"}}),
       ready,
       {"pass", "pass", "pass", "pass", "pass", "locked"},
       true},
      {"a time without fingerprint",
       merged(prepared, {{"activation_dry_run_at", "2026-03-02T09:00:00"}}),
       not_ready,
       {"pass", "pass", "pass", "pending", "pending", "locked"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh row for each case. plant sets only the columns it is given, so a request or a dry
    // run time from an earlier case would otherwise stay and change the statuses.
    db().execute("DELETE FROM zatca_production_profiles");
    live_profile(id_);
    plant(id_, c.columns);
    // The report comes from the table and not from the real preflight checks, so the fourth status
    // depends on the case alone.
    const Json w = workflow(*production(id_), c.readiness);
    std::vector<std::string> statuses;
    for (const Json& s : w["steps"]) statuses.push_back(s["status"]);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(w["localPrepared"], c.local_prepared);
    EXPECT_EQ(w["networkAllowed"], false);
    EXPECT_EQ(w["build"], server::BUILD_ID);
    const Json& dry = w["steps"][4];
    // The detail text follows the time alone. In the last case the step is pending, yet its detail
    // still shows the recorded time.
    const bool has_time = c.columns.contains("activation_dry_run_at");
    EXPECT_EQ(dry["detail"], has_time ? "تمت المحاكاة محليًا — 2026-03-02T09:00:00"
                                      : "تتحقق من خطة Production كاملة بدون أي اتصال شبكي");
    EXPECT_EQ(w["steps"][5]["detail"], "مقفل عمدًا في RC2.9.6 — لا يوجد إرسال إلى ZATCA Production");
    // The backup number appears in the detail of a passed step, so it is compared only there, and
    // it must be the tenant's own backup.
    if (c.statuses[1] == "pass") {
      EXPECT_EQ(w["steps"][1]["detail"], "نسخة موقعة ومتحققة #" + std::to_string(own));
    }
  }
  // Without a profile and report it reads both itself.
  const Json w = workflow();
  // Just the number of steps is checked, because the statuses would depend on the preflight report
  // the call works out.
  EXPECT_EQ(w["steps"].size(), 6u);
}

TEST_F(ProductionActivation, ABlockedDryRunCommitsItsRecordAndRefuses) {
  // An unfinished sandbox is the first of three blockers. The missing backup and the missing
  // request follow in that order in the joined text.
  plant_sandbox(id_, false);
  // The row starts with an old dry run and the network flag at 1, so the checks below can show
  // that a refusal changes neither the state, nor the old fingerprint, nor the flag.
  plant(id_, merged(kIdentity, {{"activation_state", "prepared_local"},
                                {"activation_dry_run_at", "2026-01-01T00:00:00"},
                                {"activation_dry_run_fingerprint", "OLD"},
                                {"network_enabled", 1}}));
  const std::string sandbox = "اختبارات Developer Sandbox/Test Production غير مكتملة";
  const std::string tail =
      "نسخة الأمان التحضيرية غير موجودة أو لم تجتز فحص السلامة؛ CSR ومفتاح Production "
      "المستقلان غير جاهزين";
  EXPECT_EQ(refusal(), "لا يمكن تشغيل محاكاة التفعيل بعد: " + sandbox + "؛ " + tail);
  EXPECT_FALSE(db().in_transaction());  // committed by the section
  store::Row row = *production(id_);
  // The profile stores the blockers without the sentence that opens the shown message. The audit
  // entry puts its own opening before the same text.
  EXPECT_EQ(row.at("last_error"), sandbox + "؛ " + tail);
  EXPECT_EQ(row.at("last_operation"), "فشلت محاكاة تفعيل Production المحلية");
  EXPECT_NE(row.at("last_error_at"), "");
  EXPECT_EQ(row.at("activation_state"), "prepared_local");
  EXPECT_EQ(row.at("activation_dry_run_fingerprint"), "OLD");
  EXPECT_EQ(row.at("network_enabled"), 1);
  // The whole list is compared, so one refusal must leave exactly one entry.
  EXPECT_EQ(audit_details("zatca_production_activation_dry_run_failed"),
            std::vector<std::string>{"فشلت محاكاة التفعيل المحلية: " + sandbox + "؛ " + tail});

  // Ten identity errors: eight are listed.
  plant(id_, {{"vat_number", ""},
              {"seller_id", ""},
              {"functionality_map", "0000"},
              {"organization_unit", ""},
              {"location", ""},
              {"street", ""},
              {"building_number", ""},
              {"district", ""},
              {"postal_code", ""},
              {"city", ""}});
  const std::string message = refusal();
  // Errors keep the order of the rules: VAT, seller, functionality map, unit, location, street,
  // building, district. District is the eighth and still shown, while the postal code is the ninth
  // and drops out.
  EXPECT_NE(message.find("الحي مطلوب"), std::string::npos);
  EXPECT_EQ(message.find("الرمز البريدي"), std::string::npos);
  row = *production(id_);
  const std::string stored = row.at("last_error");
  // The stored text is cut to the same eight errors, so the message and the record cannot
  // disagree.
  EXPECT_EQ(message, "لا يمكن تشغيل محاكاة التفعيل بعد: " + stored);
}

TEST_F(ProductionActivation, TheRefusalMessageDropsBlankAndRepeatedBlockers) {
  // Longer than the 500 the audit entry keeps, so the cut must show there and nowhere else.
  const std::string long_text(600, 'x');
  try {
    // As the route runs it: the section keeps the work of the refusal.
    store::locked_section(
        [&](store::LockedConnection& c) {
          // Seven entries become four. The blank and the empty one go, the second أ goes because
          // the first is kept, and the last keeps its own spaces, which is why two spaces stand
          // before ج in the expected text.
          zatca_refuse_production_dry_run(c, id_, {"أ", "  ", "ب", "أ", "", long_text, " ج "});
        },
        store::RefusedWork::KeptWhenInvalid);
    ADD_FAILURE() << "no refusal";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "لا يمكن تشغيل محاكاة التفعيل بعد: أ؛ ب؛ " + long_text + "؛  ج ");
  }
  EXPECT_FALSE(db().in_transaction());
  const std::string stored = production(id_)->at("last_error");
  EXPECT_EQ(stored, "أ؛ ب؛ " + long_text + "؛  ج ");
  // The cut applies to the joined blockers and not to the opening words. The 600 x characters
  // alone pass the limit, so the last blocker is missing from the audit entry while the profile
  // keeps it.
  EXPECT_EQ(audit_details("zatca_production_activation_dry_run_failed"),
            std::vector<std::string>{"فشلت محاكاة التفعيل المحلية: " + text::cut(stored, 500)});
}

TEST_F(ProductionActivation, ASuccessfulDryRunRecordsTheFingerprintOfItsPlan) {
  plant_sandbox(id_, true);
  const std::int64_t backup = backup_of(id_);
  const std::string serial = "1-TavekPro|2-Windows-EGS|3-وحدة";
  // The later merge wins, so this serial replaces the one in kIdentity. The network flag starts at
  // 1 so that its reset below is visible.
  plant(id_, merged(merged(kIdentity, kCsr),
                    {{"prepared_backup_id", backup}, {"network_enabled", 1}, {"egs_serial", serial}}));
  const Json first = dry_run();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // Comparing vectors checks the order of the reply's keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "dryRunReady", "networkSent", "networkAllowed", "at",
                                            "fingerprint", "fingerprintShort", "plan", "message"}));
  const std::string pem = kCsr["csr_pem"];
  // The hashed text written out by hand: keys in alphabetical order at both levels, no spaces, and
  // the request present only as its own hash. A new backup, build, serial or request therefore
  // gives a new fingerprint.
  const std::string canonical =
      std::string("{\"backupId\":") + std::to_string(backup) + ",\"build\":\"" + server::BUILD_ID +
      "\",\"csrSha256\":\"" + text::ascii_upper(crypto::sha256_hex(pem)) + "\",\"egsSerial\":\"" + serial +
      "\",\"networkAllowed\":false,\"productionBase\":\"" + einvoice::ZATCA_PRODUCTION_BASE +
      "\",\"sequence\":[{\"method\":\"POST\",\"name\":\"Production CSID "
      "Onboarding\",\"path\":\"/production/csids\","
      "\"step\":1},{\"method\":\"POST\",\"name\":\"Standard Invoice Clearance\",\"path\":"
      "\"/invoices/clearance/single\",\"step\":2},{\"method\":\"POST\",\"name\":\"Simplified Invoice "
      "Reporting\","
      "\"path\":\"/invoices/reporting/single\",\"step\":3}],\"tenantId\":" +
      std::to_string(id_) + ",\"vat\":\"310000000000003\"}";
  const std::string fingerprint = text::ascii_upper(crypto::sha256_hex(canonical));
  EXPECT_EQ(first["fingerprint"], fingerprint);
  EXPECT_EQ(text::length(first["fingerprintShort"].get<std::string>()), 33u);
  EXPECT_EQ(first["message"], "اكتملت محاكاة التفعيل محليًا. لم يتم إرسال أي بيانات إلى ZATCA Production.");
  const store::Row row = *production(id_);
  EXPECT_EQ(row.at("activation_state"), "activation_candidate");
  // A successful run turns the flag off, while the refusal above leaves it at 1.
  EXPECT_EQ(row.at("network_enabled"), 0);
  EXPECT_EQ(row.at("activation_dry_run_at"), first["at"]);
  EXPECT_EQ(row.at("activation_dry_run_fingerprint"), fingerprint);
  EXPECT_EQ(row.at("last_operation"), "نجحت محاكاة تفعيل Production المحلية — بدون إرسال");
  // The audit entry names only the first 16 hex digits, while the profile row holds the whole
  // fingerprint.
  EXPECT_EQ(audit_details("zatca_production_activation_dry_run"),
            std::vector<std::string>{"نجحت محاكاة تفعيل Production المحلية بدون شبكة — fingerprint " +
                                     fingerprint.substr(0, 16)});

  // By now the row has a new state, a recorded time and a cleared flag. None of these enters the
  // canonical text, so the second run must give the same plan and fingerprint.
  const Json second = dry_run();
  EXPECT_EQ(second["fingerprint"], first["fingerprint"]);
  EXPECT_EQ(second["plan"], first["plan"]);
}

}  // namespace
}  // namespace tavek::einvoice::detail
