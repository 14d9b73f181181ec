/*
 * Checks the status record that owner_zatca_tenant_status builds for one tenant from its stored
 * rows, and the identity rules that decide what is missing. The fixture adds two tenants; a test
 * writes profile, invoice, backup or audit rows through small helpers, then calls status() and
 * compares members of the returned JSON. Rows of the second tenant sit beside the first tenant's
 * so that a query without a tenant filter shows up as a wrong count or text. Profile writes build
 * up on one row within a test, so the tests either delete that row, overwrite the same columns, or
 * rely on the earlier values staying. The last test needs no database and calls the rule function
 * directly.
 */
#include "server/einvoice/production/owner_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/einvoice/production/production_identity.h"
#include "server/release.h"
#include "server/security/process_lock.h"
#include "server/store/server_backups.h"
#include "tests/einvoice/production/seller_data.h"
#include "tests/store/security_store_world.h"

namespace tavek::einvoice::detail {
namespace {

using testing::kCompleteIdentity;
using testing::set_production_profile;

// tenant_ is the one status() reports on, while other_ exists to hold data that must not leak into
// that report. Both ids are set in SetUp, so the helpers work only from inside a test body.
class OwnerStatus : public store::testing::SecurityStoreWorld {
 protected:
  void SetUp() override {
    SecurityStoreWorld::SetUp();
    // Must precede any protect_local_secret call in a test, so that sealing uses a key directory
    // under this test's own folder instead of the user's.
    platform::set_local_secret_key_dir(dir_ / "user-config");
    tenant_ = add_tenant("TV-000001", "");
    other_ = add_tenant("TV-000002", "");
  }
  void TearDown() override {
    // The override is set through a free function and would outlive the fixture, so it is cleared
    // here before the base class tears down.
    platform::set_local_secret_key_dir(std::nullopt);
    SecurityStoreWorld::TearDown();
  }

  // A profile row with the given columns.
  void profile(const Json& fields, std::int64_t tenant = 0) {
    // A default argument cannot name a non-static member, so 0 stands for tenant_. Columns left
    // out of fields keep what an earlier call stored: the current issue test sets updated_at once
    // and still expects it two calls later.
    set_production_profile(db(), tenant ? tenant : tenant_, fields);
  }
  void invoice(const std::string& mode, const std::string& kind, const std::string& source,
               const std::string& status, std::int64_t tenant = 0) {
    // The counter is shared by both tenants and never reset within a test, so icv, invoice number
    // and uuid stay distinct even after rows are moved from one tenant to the other.
    ++icv_;
    db().execute(
        "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,report_mode,document_kind,"
        "source_kind,issue_at,status,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
        Json::array({tenant ? tenant : tenant_, icv_, "INV-" + std::to_string(icv_),
                     "u-" + std::to_string(icv_), "388", mode, kind, source, "2026-03-01T10:00:00", status,
                     "2026-03-01T10:00:00"}));
  }
  // The argument order differs from the column order: the time comes last here but first in the
  // insert. Text is stored exactly as given, including outer spaces, which the fallback test
  // needs.
  void audit_row(std::int64_t tenant, const std::string& action, const std::string& detail,
                 const std::string& at) {
    db().execute("INSERT INTO audit(at,tenant_id,actor,action,detail) VALUES(?,?,?,?,?)",
                 Json::array({at, tenant, "tenant", action, detail}));
  }
  Json status() { return owner_zatca_tenant_status(db(), tenant_); }

  std::int64_t tenant_ = 0;
  std::int64_t other_ = 0;
  std::int64_t icv_ = 0;
};

// Takes base by value, so the shared kCompleteIdentity stays unchanged. On a key present in both,
// extra wins, which is how a case breaks one field of a complete identity. Nested objects are
// replaced whole.
Json merged(Json base, const Json& extra) {
  for (const auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

TEST_F(OwnerStatus, NoDataGivesTheDefaultRecordInOrder) {
  // The dumped texts are compared, so member order counts as well as names, types and values. The
  // build id is spliced in from the server constant, but the version is a literal and has to be
  // edited when the reported one changes.
  const Json expected = json::parse(
      R"({"statusKey":"not_linked","statusLabel":"غير مربوط","detail":"لم يبدأ ربط ZATCA Production",)"
      R"("sandboxBaseline":false,"complianceSteps":0,"testProductionSteps":0,"productionIdentityStarted":false,)"
      R"("productionIdentityComplete":false,"productionMissingCount":0,"backupReady":false,"csrReady":false,)"
      R"("productionCsidReady":false,"networkEnabled":false,"networkLocked":true,"activationState":"hard_locked",)"
      R"("activationDryRunReady":false,"activationDryRunAt":"","lastUpdatedAt":"","lastOperation":"",)"
      R"("lastOperationAt":"","currentIssue":"","currentIssueAt":"","build":")" +
      std::string(server::BUILD_ID) + R"(","version":"1.1.0"})");
  // Another tenant's data changes nothing.
  profile(kCompleteIdentity, other_);
  // This action has the same zatca_ prefix as the row that the last operation test expects to be
  // picked, so its tenant is what must keep it out.
  audit_row(other_, "zatca_x", "d", "2026-01-01T00:00:00");
  EXPECT_EQ(status().dump(), expected.dump());
}

// The rows pin an order of precedence. Readable credentials give linked even with gaps; otherwise
// a started identity with gaps gives attention, even with a CSR and dry run. A complete identity
// moves from preparing to ready_local once CSR and key are both there, and to activation_candidate
// once the dry run has a time and a fingerprint.
TEST_F(OwnerStatus, DecisionRowsFollowTheStoredFacts) {
  const std::string sealed_token = platform::protect_local_secret("token-1");
  const std::string sealed_secret = platform::protect_local_secret("secret-1");
  const Json csr = {{"csr_base64", "Q1NS"}, {"private_key_protected", "DPAPI:xx"}};
  // The outer spaces are deliberate: activationDryRunAt is expected back with them, unlike
  // lastOperationAt, which is trimmed.
  const Json dry = {{"activation_dry_run_at", " 2026-03-02T09:00:00 "},
                    {"activation_dry_run_fingerprint", "ab12"}};
  // Gaps are values that fail a rule, not just blanks: a one-letter street, a two-digit postal
  // code and an empty region make the expected count of 3.
  const Json three_gaps = merged(kCompleteIdentity, {{"street", "ش"}, {"postal_code", "12"}, {"region", ""}});
  // The missing count stays 0 until the identity counts as started. The first row fills five
  // columns, such as common_name and location, yet expects started false and 0 missing, because
  // those columns alone do not start it; blanks and tabs do not either.
  const struct {
    const char* name;
    Json fields;
    const char* key;
    const char* detail;
    std::int64_t missing;
    bool started;
    bool complete;
  } cases[] = {
      {"new row only",
       {{"common_name", "TAVEK"},
        {"egs_serial", "1-a|2-b|3-c"},
        {"organization_name", "مؤسسة"},
        {"location", "الرياض"},
        {"industry", "Maintenance"}},
       "not_linked",
       "لم يبدأ ربط ZATCA Production",
       0,
       false,
       false},
      {"blank identity",
       {{"vat_number", "  "}, {"city", " \t"}},
       "not_linked",
       "لم يبدأ ربط ZATCA Production",
       0,
       false,
       false},
      {"three gaps", three_gaps, "attention", "بيانات Production بدأت لكنها غير مكتملة", 3, true, false},
      {"gaps with dry run and csr", merged(merged(three_gaps, csr), dry), "attention",
       "بيانات Production بدأت لكنها غير مكتملة", 3, true, false},
      {"complete", kCompleteIdentity, "preparing", "بيانات Production محفوظة ويجري استكمال التجهيز", 0, true,
       true},
      {"csr without key", merged(merged(kCompleteIdentity, {{"csr_base64", "Q1NS"}}), dry), "preparing",
       "بيانات Production محفوظة ويجري استكمال التجهيز", 0, true, true},
      {"csr and key", merged(kCompleteIdentity, csr), "ready_local",
       "البيانات والتجهيز المحلي مكتملان؛ شغّل محاكاة التفعيل قبل مرحلة Production الحقيقي", 0, true, true},
      {"dry run without fingerprint",
       merged(merged(kCompleteIdentity, csr), {{"activation_dry_run_at", "2026-03-02T09:00:00"}}),
       "ready_local", "البيانات والتجهيز المحلي مكتملان؛ شغّل محاكاة التفعيل قبل مرحلة Production الحقيقي", 0,
       true, true},
      {"dry run", merged(merged(merged(kCompleteIdentity, csr), dry), {{"activation_state", "active"}}),
       "activation_candidate",
       "اكتمل التجهيز ومحاكاة التفعيل بدون شبكة؛ ينتظر اختبار Production الحقيقي ببيانات منشأة فعلية", 0,
       true, true},
      {"linked despite gaps",
       merged(three_gaps, {{"production_token", sealed_token}, {"production_secret", sealed_secret}}),
       "linked", "اعتماد Production محفوظ ومشفر — الاتصال الحالي مقفل", 3, true, false},
      {"linked, network on",
       {{"production_token", sealed_token}, {"production_secret", sealed_secret}, {"network_enabled", 1}},
       "linked",
       "اعتماد Production محفوظ ومشفر والاتصال مفعل",
       0,
       false,
       false},
      {"token unreadable",
       merged(kCompleteIdentity, {{"production_token", "DPAPI:AAAA"}, {"production_secret", sealed_secret}}),
       "preparing", "بيانات Production محفوظة ويجري استكمال التجهيز", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, columns set by an earlier case would remain, and a CSR or token left over
    // would lift the next case to a higher status.
    db().execute("DELETE FROM zatca_production_profiles");
    profile(c.fields);
    const Json s = status();
    EXPECT_EQ(s["statusKey"], c.key);
    EXPECT_EQ(s["detail"], c.detail);
    EXPECT_EQ(s["productionMissingCount"], c.missing);
    EXPECT_EQ(s["productionIdentityStarted"], c.started);
    EXPECT_EQ(s["productionIdentityComplete"], c.complete);
  }
  // The last rows' facts, member by member.
  db().execute("DELETE FROM zatca_production_profiles");
  // An empty activation_state reads back as hard_locked, the same as with no row. updated_at is
  // filled here to show that currentIssueAt still stays empty when there is no issue to date.
  profile(merged(merged(merged(kCompleteIdentity, csr), dry),
                 {{"activation_state", ""}, {"updated_at", "2026-03-03T08:00:00"}}));
  const Json s = status();
  EXPECT_EQ(s["statusLabel"], "مرشح للتفعيل");
  EXPECT_EQ(s["csrReady"], true);
  EXPECT_EQ(s["activationDryRunReady"], true);
  EXPECT_EQ(s["activationDryRunAt"], " 2026-03-02T09:00:00 ");
  EXPECT_EQ(s["activationState"], "hard_locked");
  EXPECT_EQ(s["networkEnabled"], false);
  EXPECT_EQ(s["productionCsidReady"], false);
  EXPECT_EQ(s["currentIssue"], "");
  EXPECT_EQ(s["currentIssueAt"], "");
}

TEST_F(OwnerStatus, CurrentIssueTakesTheStoredErrorFirst) {
  const Json gaps = merged(kCompleteIdentity, {{"street", ""}, {"updated_at", "2026-03-03T08:00:00"}});
  // With no stored error, the issue shown is the message of the failed identity rule, here the
  // blank street, dated by the profile's updated_at.
  profile(gaps);
  Json s = status();
  EXPECT_EQ(s["statusLabel"], "يحتاج استكمال");
  EXPECT_EQ(s["currentIssue"], "الشارع مطلوب");
  EXPECT_EQ(s["currentIssueAt"], "2026-03-03T08:00:00");
  // The street is still blank, yet the stored error replaces its message, trimmed. No
  // last_error_at has been set, so the date falls back to updated_at from the first write.
  profile({{"last_error", "  تعذر الاتصال  "}});
  s = status();
  EXPECT_EQ(s["currentIssue"], "تعذر الاتصال");
  EXPECT_EQ(s["currentIssueAt"], "2026-03-03T08:00:00");
  // Once last_error_at is present it wins over updated_at. The 400 characters are cut to 300.
  profile({{"last_error_at", "2026-03-04T01:00:00"}, {"last_error", std::string(400, 'e')}});
  s = status();
  EXPECT_EQ(s["currentIssue"], std::string(300, 'e'));
  EXPECT_EQ(s["currentIssueAt"], "2026-03-04T01:00:00");
}

TEST_F(OwnerStatus, CountsPassedPairsAndTestProductionSteps) {
  // Compliance steps count distinct pairs of mode and kind, whatever the source: seven passes over
  // three pairs give 3, and a seventh pair does not lift the count above 6. Test production steps
  // do depend on the source, so the same statuses under "manual" give 0. The baseline is true in
  // the case that reaches 6 and 2.
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> docs;  // mode, kind, source, status
    std::int64_t compliance;
    std::int64_t test_steps;
    bool baseline;
    const char* detail;
  } cases[] = {
      {"seven passes of three pairs",
       {{"standard", "invoice", "zatca_compliance_fixture", "compliance_pass"},
        {"standard", "invoice", "zatca_compliance_fixture", "compliance_pass"},
        {"standard", "invoice", "zatca_compliance_fixture", "compliance_pass"},
        {"standard", "credit", "zatca_compliance_fixture", "compliance_pass"},
        {"standard", "credit", "zatca_compliance_fixture", "compliance_pass"},
        {"simplified", "invoice", "zatca_compliance_fixture", "compliance_pass"},
        {"simplified", "invoice", "zatca_compliance_fixture", "compliance_pass"}},
       3,
       0,
       false,
       "لم يبدأ ربط ZATCA Production"},
      {"over six pairs with both steps",
       {{"standard", "invoice", "x", "compliance_pass"},
        {"standard", "credit", "x", "compliance_pass"},
        {"standard", "debit", "x", "compliance_pass"},
        {"simplified", "invoice", "x", "compliance_pass"},
        {"simplified", "credit", "x", "compliance_pass"},
        {"simplified", "debit", "x", "compliance_pass"},
        {"other", "invoice", "x", "compliance_pass"},
        {"standard", "invoice", "zatca_test_production_fixture", "sandbox_cleared"},
        {"simplified", "invoice", "zatca_test_production_fixture", "sandbox_reported"}},
       6,
       2,
       true,
       "Sandbox مكتمل — لم يبدأ ربط Production"},
      {"only the cleared test document",
       {{"standard", "invoice", "zatca_test_production_fixture", "sandbox_cleared"}},
       0,
       1,
       false,
       "لم يبدأ ربط ZATCA Production"},
      {"another source kind and a failed pass",
       {{"standard", "invoice", "manual", "sandbox_cleared"},
        {"standard", "invoice", "manual", "sandbox_reported"},
        {"standard", "invoice", "x", "compliance_fail"}},
       0,
       0,
       false,
       "لم يبدأ ربط ZATCA Production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows are handed to the other tenant instead of deleted. This empties the count for
    // tenant_ and leaves a growing pile that must be ignored: by the last case other_ owns 7 + 9 +
    // 1 = 17 rows, and the expected counts are still 0.
    db().execute("UPDATE zatca_invoices SET tenant_id=? WHERE tenant_id=?", Json::array({other_, tenant_}));
    // The four strings are read by position without a bounds check, so a new case must give mode,
    // kind, source and status in that order.
    for (const auto& d : c.docs) invoice(d[0], d[1], d[2], d[3]);
    // A blank identity profile keeps the sandbox sentence.
    profile({{"vat_number", ""}});
    const Json s = status();
    EXPECT_EQ(s["complianceSteps"], c.compliance);
    EXPECT_EQ(s["testProductionSteps"], c.test_steps);
    EXPECT_EQ(s["sandboxBaseline"], c.baseline);
    // A finished sandbox changes the sentence but not the key: the tenant stays not_linked in all
    // four cases.
    EXPECT_EQ(s["statusKey"], "not_linked");
    EXPECT_EQ(s["detail"], c.detail);
  }
}

TEST_F(OwnerStatus, BackupMustBeThisTenantsAndVerify) {
  // Three backups separate the two conditions: mine is owned and intact, foreign is intact but
  // belongs to other_, and tampered is owned but gets a signature that no longer matches its
  // content.
  const auto [mine, at1] = store::create_server_backup(db(), tenant_, Json::object(), 1, "manual", "tenant");
  const auto [foreign, at2] =
      store::create_server_backup(db(), other_, Json::object(), 1, "manual", "tenant");
  const auto [tampered, at3] =
      store::create_server_backup(db(), tenant_, Json::object(), 2, "manual", "tenant");
  db().execute("UPDATE server_backups SET signature=? WHERE id=?",
               Json::array({std::string(64, 'a'), tampered}));
  // A row numbered 0 is never looked up: 0 means no link.
  db().execute("INSERT INTO server_backups(id,tenant_id,created_at,revision,data_json) VALUES(0,?,?,1,'{}')",
               Json::array({tenant_, at1}));
  // The link is read as a whole number whatever its stored type: the id as text works, and a
  // fraction is dropped, so an id of 1 stored as 1.5 still finds row 1. An id without a row gives
  // false, not an error.
  const struct {
    Json id;
    bool ready;
  } cases[] = {{0, false},
               {foreign, false},
               {999, false},
               {tampered, false},
               {mine, true},
               {std::to_string(mine), true},
               {static_cast<double>(mine) + 0.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    profile({{"prepared_backup_id", c.id}});
    const Json s = status();
    EXPECT_EQ(s["backupReady"], c.ready);
    // A ready backup alone does not advance the status, since no identity has been started.
    EXPECT_EQ(s["statusKey"], "not_linked");
  }
}

TEST_F(OwnerStatus, CredentialsCountOnlyWhenBothReadBack) {
  const std::string token = platform::protect_local_secret("token-1");
  const std::string secret = platform::protect_local_secret("secret-1");
  // Both values must decode to non-empty text. The foreign blob is valid base64 behind the right
  // prefix but was not sealed here, and it must give false instead of throwing. "DEV64:" with
  // nothing after it decodes to an empty token, which counts as absent.
  const struct {
    const char* name;
    std::string token, secret;
    bool ready;
  } cases[] = {
      {"sealed pair", token, secret, true},
      {"foreign blob", token, "DPAPI:" + encoding::base64_encode(std::string(60, 'x')), false},
      {"empty DEV64 token", "DEV64:", secret, false},
      {"DEV64 pair", "DEV64:" + encoding::base64_encode("t"), "DEV64:" + encoding::base64_encode("s"), true},
      {"empty token", "", secret, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both columns are written in every case, so nothing carries over and no delete is needed.
    profile({{"production_token", c.token}, {"production_secret", c.secret}});
    const Json s = status();
    EXPECT_EQ(s["productionCsidReady"], c.ready);
    EXPECT_EQ(s["statusKey"], c.ready ? "linked" : "not_linked");
  }
}

TEST_F(OwnerStatus, LastOperationFallsBackToTheTenantsNewestAuditRow) {
  // Of three rows this is the oldest, and it must still win: the login is newer but not a ZATCA
  // action, and the newest row belongs to other_. Detail and time both come back trimmed.
  audit_row(tenant_, "zatca_draft_create", "  أنشئت مسودة  ", " 2026-03-05T10:00:00 ");
  audit_row(tenant_, "login", "دخول", "2026-03-06T10:00:00");
  audit_row(other_, "zatca_draft_create", "مسودة أخرى", "2026-03-07T10:00:00");
  Json s = status();
  EXPECT_EQ(s["lastOperation"], "أنشئت مسودة");
  EXPECT_EQ(s["lastOperationAt"], "2026-03-05T10:00:00");
  EXPECT_EQ(s["lastUpdatedAt"], "2026-03-05T10:00:00");

  // The security profile's updated_at is one more candidate for lastUpdatedAt. Here 9 March beats
  // the production profile's 8 March, the audit row's 5 March and the last operation's 1 March.
  db().execute("INSERT INTO zatca_security_profiles(tenant_id,updated_at) VALUES(?,?)",
               Json::array({tenant_, "2026-03-09T00:00:00"}));
  // A stored last_operation replaces the audit fallback. Its text is cut to 300 characters but its
  // time is not: 19 characters of timestamp, a space and 400 more give the 420 expected below.
  profile({{"updated_at", "2026-03-08T00:00:00"},
           {"last_operation", std::string(400, 'o')},
           {"last_operation_at", "2026-03-01T00:00:00 " + std::string(400, 'x')}});
  s = status();
  EXPECT_EQ(s["lastOperation"], std::string(300, 'o'));
  EXPECT_EQ(text::length(s["lastOperationAt"].get<std::string>()), 420u);
  EXPECT_EQ(s["lastUpdatedAt"], "2026-03-09T00:00:00");
  // Now the operation's own time is the newest, 10 March against 9 March, so it sets lastUpdatedAt
  // too.
  profile({{"last_operation", "حفظ"}, {"last_operation_at", "2026-03-10T00:00:00"}});
  EXPECT_EQ(status()["lastUpdatedAt"], "2026-03-10T00:00:00");
}

TEST_F(OwnerStatus, ShowsNoSecretAndWritesNothing) {
  profile(
      merged(kCompleteIdentity, {{"csr_base64", "CSR-TEXT-BASE64"},
                                 {"csr_pem", "-----BEGIN CERTIFICATE REQUEST-----"},
                                 {"private_key_protected", "DEV64:" + encoding::base64_encode("PRIVATE-KEY")},
                                 {"production_token", "DEV64:" + encoding::base64_encode("TOKEN-PLAIN")},
                                 {"production_secret", "DEV64:" + encoding::base64_encode("SECRET-PLAIN")},
                                 {"compliance_secret", "COMPLIANCE-SECRET"}}));
  // Closes whatever transaction the setup writes opened; otherwise the in_transaction check at the
  // end would report the setup and not the view.
  db().commit();
  // SQLite's total_changes() counts rows inserted, updated or deleted on this connection since it
  // was opened, so an equal value afterwards shows that status() wrote no row.
  const std::int64_t changes = db().query_one("SELECT total_changes() n")->at("n").get<std::int64_t>();
  // Done while another thread holds the process-wide lock: the view takes none.
  std::atomic<bool> held{false}, done{false};
  // A second thread is needed because the mutex is recursive: held by this thread, it could simply
  // be locked again and prove nothing. If status() did take the lock, the test would hang instead
  // of failing, as the holder lets go only after done is set.
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> guard(security::process_lock());
    // Set after the guard is built, so the main thread goes on only when the lock is really held.
    held = true;
    while (!done) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const std::string text = status().dump();
  done = true;
  holder.join();
  for (const char* secret : {"CSR-TEXT", "BEGIN", "PRIVATE-KEY", "TOKEN-PLAIN", "SECRET-PLAIN", "COMPLIANCE",
                             "UFJJVkFURS1LRVk", "DEV64"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Shows that the credentials were in fact read and decoded, so the missing secrets above are not
  // just the result of an empty record.
  EXPECT_NE(text.find("\"linked\""), std::string::npos);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(db().query_one("SELECT total_changes() n")->at("n").get<std::int64_t>(), changes);
}

TEST_F(OwnerStatus, UnreadableWholeNumbersAreInternalFailures) {
  for (const char* column : {"network_enabled", "prepared_backup_id"}) {
    SCOPED_TRACE(column);
    // Removes the bad value of the previous column, which would otherwise make the second round
    // throw for the wrong reason.
    db().execute("DELETE FROM zatca_production_profiles");
    profile({{column, "abc"}});
    EXPECT_THROW(status(), std::runtime_error);
    // EXPECT_THROW also accepts derived types, so it cannot rule out a ValueError. The second call
    // does that, and its ValueError handler has to stand before the general one to be reached.
    try {
      status();
    } catch (const ValueError&) {
      ADD_FAILURE() << "a stored fault is no user error";
    } catch (const std::exception&) {
    }
  }
}

TEST(ProductionIdentityRules, EveryRuleRunsInOrder) {
  EXPECT_TRUE(zatca_production_identity_errors(kCompleteIdentity).empty());
  // An empty object breaks 16 rules at once. Checking the first and last message pins the order,
  // which matters because the status record shows one message as the current issue.
  const std::vector<std::string> all = zatca_production_identity_errors(Json::object());
  ASSERT_EQ(all.size(), 16u);  // a blank country counts as SA
  EXPECT_EQ(all.front(), "VAT Production الحقيقي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3");
  EXPECT_EQ(all.back(), "المنطقة مطلوبة");
  // Each case changes a complete identity and lists the full expected result, so an extra message
  // fails as well as a missing one. Accepted oddities are a lower-case scheme, bars inside the
  // serial's parts, " sa " with spaces, and Arabic-Indic digits in the building number. An empty
  // third serial part is refused.
  const struct {
    Json fields;
    std::vector<std::string> errors;
  } cases[] = {
      {{{"vat_number", "300000000000003"}}, {"لا يمكن استخدام VAT المعروف للاختبار كـVAT Production حقيقي"}},
      {{{"seller_id", "1234567890"}}, {"أدخل CRN حقيقيًا من 10 أرقام"}},
      {{{"seller_id_scheme", "mls"}, {"seller_id", "A.b_c-1"}}, {}},
      {{{"seller_id_scheme", "OTH"}, {"seller_id", "A B"}}, {"أدخل قيمة حقيقية لهوية البائع من النوع OTH"}},
      {{{"seller_id_scheme", "XYZ"}}, {"نوع هوية البائع غير مدعوم؛ اختر نوعًا من القائمة"}},
      {{{"egs_serial", "1-a|2-b|3-"}}, {"EGS Serial يجب أن يكون بالصيغة 1-...|2-...|3-..."}},
      {{{"egs_serial", "1-a|x|2-b|y|3-c|z"}}, {}},
      {{{"egs_serial", "1-a|2-V1|3-c"}},
       {"EGS Serial مرتبط برقم إصدار قديم؛ استخدم الهوية الثابتة قبل توليد CSR"}},
      {{{"functionality_map", "0000"}}, {"Functionality Map يجب أن يكون 4 خانات 0/1 وليس 0000"}},
      {{{"vat_number", "310000000010003"}, {"organization_unit", "الفرع"}},
       {"VAT Group يتطلب TIN من 10 أرقام في Organization Unit"}},
      {{{"country", " sa "}, {"building_number", "١٢٣٤"}}, {}},
      {{{"country", "AE"}}, {"Production السعودي يتطلب رمز الدولة SA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    EXPECT_EQ(zatca_production_identity_errors(merged(kCompleteIdentity, c.fields)), c.errors);
  }
}

}  // namespace
}  // namespace tavek::einvoice::detail
