// The e-invoicing readiness summary over planted records, profiles and workspaces, with toolchain
// settings that find no tool.
#include "server/einvoice/onboarding/readiness_summary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/einvoice/documents/party_readiness.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/sandbox_progress.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/store/schema.h"
#include "tests/einvoice/onboarding/readiness_world.h"
#include "tests/support/json_reads.h"

namespace tavek::einvoice {
namespace {

using tavek::testing::keys;

using testing::ReadinessWorld;

// The text is wrapped as a JSON string before sealing, the same form for tokens, secrets and the
// private key, so one helper can fill any of the protected profile columns.
std::string sealed(const std::string& text) { return platform::protect_local_secret(Json(text)); }

class Readiness : public ReadinessWorld {
 protected:
  // Signed records cannot be deleted; as drafts again they can.
  void clear_records() {
    // Neither statement filters by tenant, so records planted for a second tenant go as well and
    // the next case starts from an empty table.
    db().execute("UPDATE zatca_invoices SET status='draft_unsigned'");
    db().execute("DELETE FROM zatca_invoices");
    db().commit();
  }
};

// The member lists are compared as ordered vectors, so a member that moves fails the test just as
// a missing or an added one does. Both lists are checked twice, on an empty tenant and on one with
// data, because no member may depend on what is stored.
TEST_F(Readiness, MembersInOrderAndTheFixedOnesWhateverTheData) {
  const std::vector<std::string> top = {"seller",
                                        "chain",
                                        "counts",
                                        "commercial",
                                        "security",
                                        "profile",
                                        "complianceProgress",
                                        "testProductionProgress",
                                        "tools",
                                        "stage"};
  const std::vector<std::string> security = {"environment",
                                             "vatFormatValid",
                                             "vatGroup",
                                             "organizationUnitRule",
                                             "opensslFound",
                                             "sdkFound",
                                             "sdkCsrCompatible",
                                             "csrReady",
                                             "csrProfileOk",
                                             "csrTemplate",
                                             "csrSource",
                                             "csrExpectedTemplate",
                                             "certificateReady",
                                             "complianceCsidReady",
                                             "productionSandboxCsidReady",
                                             "productionCertificateVat",
                                             "productionCertificateVatMatchesCompany",
                                             "testProductionFlowComplete",
                                             "sdkPrepared",
                                             "xmlSignature",
                                             "qrPhase2Complete",
                                             "apiIntegration",
                                             "productionEnabled"};
  // These values must hold for both tenants below. The second one has "production" in its
  // environment column, and the summary must still answer "developer_sandbox" with production
  // disabled.
  const auto fixed = [](const Json& s) {
    EXPECT_EQ(s["stage"], "sandbox_security_readiness");
    EXPECT_EQ(s["security"]["environment"], "developer_sandbox");
    EXPECT_EQ(s["security"]["apiIntegration"], true);
    EXPECT_EQ(s["security"]["productionEnabled"], false);
    EXPECT_EQ(s["security"]["csrExpectedTemplate"], "TSTZATCA-Code-Signing");
  };

  // An empty tenant, with no tools at all.
  Json s = summary();
  EXPECT_EQ(keys(s), top);
  EXPECT_EQ(keys(s["security"]), security);
  fixed(s);
  // With no records the status counts are an empty object, not a list of zeros, while the
  // commercial block keeps its four members at zero.
  EXPECT_EQ(s["counts"], Json::object());
  EXPECT_EQ(s["commercial"], json::parse(R"({"count": 0, "drafts": 0, "standard": 0, "simplified": 0})"));
  EXPECT_EQ(s["security"]["sdkFound"], false);
  EXPECT_EQ(s["security"]["opensslFound"], false);
  // Null is a third answer beside true and false: with no SDK found there is nothing to judge the
  // compatibility of.
  EXPECT_TRUE(s["security"]["sdkCsrCompatible"].is_null());
  EXPECT_EQ(s["tools"], zatca_sdk_status().to_json());
  // The stored row can be dereferenced here because the summary() call above created it and
  // committed.
  EXPECT_EQ(s["profile"], zatca_profile_public(*stored(tenant_)));
  EXPECT_EQ(s["seller"], detail::zatca_company_readiness(valid_company()));

  // A tenant whose profile claims production and whose records are all of the sandbox.
  profile(
      {{"environment", "production"}, {"compliance_token", sealed("t")}, {"compliance_secret", sealed("s")}});
  record({{"status", "sandbox_cleared"},
          {"report_mode", "standard"},
          {"xml_signed", "<x/>"},
          {"qr_base64", "AQ"}});
  s = summary();
  EXPECT_EQ(keys(s), top);
  EXPECT_EQ(keys(s["security"]), security);
  fixed(s);
}

TEST_F(Readiness, OnboardingProgressPassedThroughWhole) {
  Json seen_profile;
  Json progress = {{"required", 2}, {"passed", 2}, {"complete", true}, {"extra", "kept"}};
  SandboxProgressReaders readers;
  // The reader returns the captured progress variable by reference to the local, so assigning a
  // new value to it later changes what the next summary sees without installing the readers again.
  readers.test_production = [&](store::Connection&, std::int64_t, const Json& p) {
    seen_profile = p;
    return progress;
  };
  set_sandbox_progress_readers(readers);
  Json s = summary();
  EXPECT_EQ(s["testProductionProgress"], progress);
  EXPECT_EQ(s["security"]["testProductionFlowComplete"], true);
  // The progress reads the profile row the summary already read.
  EXPECT_EQ(seen_profile, *stored(tenant_));
  // The compliance reader was left unset in the readers above, so this half still comes from the
  // built-in computation, run on the same profile row.
  EXPECT_EQ(s["complianceProgress"], detail::zatca_compliance_progress(db(), tenant_, seen_profile));
  // The flow counts as complete on a JSON true and nothing looser: a missing member, the string
  // "true" and the number 1 all read as false, and none of them makes the summary throw.
  for (const Json& other : {Json{{"passed", 2}}, Json{{"complete", "true"}}, Json{{"complete", 1}}}) {
    progress = other;
    EXPECT_EQ(summary()["security"]["testProductionFlowComplete"], false) << other;
  }
  // Without installed readers the summary falls back to the built-in progress, which for this
  // tenant is incomplete but still lists its two steps.
  set_sandbox_progress_readers(std::nullopt);
  s = summary();
  EXPECT_EQ(s["testProductionProgress"]["complete"], false);
  EXPECT_EQ(s["testProductionProgress"]["steps"].size(), 2u);
}

TEST_F(Readiness, ChainAsStoredOrTheInitialHash) {
  // No chain row exists yet, so the summary answers with the values a new chain would start from:
  // counter 1, the initial hash and an empty update time.
  EXPECT_EQ(summary()["chain"],
            (Json{{"nextIcv", 1}, {"previousInvoiceHash", store::ZATCA_INITIAL_PIH}, {"updatedAt", ""}}));
  // The row has a counter and a time but an empty hash. The hash alone is replaced by the initial
  // one; 7 and the time come through as stored.
  db().execute(
      "INSERT INTO zatca_invoice_chain(tenant_id,next_icv,previous_invoice_hash,updated_at) VALUES(?,7,'',?)",
      Json::array({tenant_, "2026-02-01T09:00:00"}));
  db().commit();
  EXPECT_EQ(summary()["chain"], (Json{{"nextIcv", 7},
                                      {"previousInvoiceHash", store::ZATCA_INITIAL_PIH},
                                      {"updatedAt", "2026-02-01T09:00:00"}}));
  // A stored hash that is not empty is shown as it stands, even one as short as this, with no
  // check of its length or form.
  db().execute("UPDATE zatca_invoice_chain SET previous_invoice_hash='abc=' WHERE tenant_id=?",
               Json::array({tenant_}));
  db().commit();
  EXPECT_EQ(summary()["chain"]["previousInvoiceHash"], "abc=");
  // The summary only reads the chain.
  EXPECT_EQ(db().query_one("SELECT count(*) AS n FROM zatca_invoice_chain")->at("n"), 1);
}

TEST_F(Readiness, TestDocumentsAreCountedButNeverCommercial) {
  // Of the tenant's six records the first three are commercial. The two fixtures drop out by their
  // source kind, and the last drops out by its status although its source kind is the ordinary
  // one.
  record();
  record({{"report_mode", "standard"}, {"status", "hashed_sandbox"}});
  record({{"report_mode", "simplified"}, {"status", "signed_sandbox"}});
  record({{"source_kind", "zatca_compliance_fixture"}, {"status", "compliance_pass"}});
  record({{"source_kind", "zatca_test_production_fixture"}, {"report_mode", "standard"}});
  record({{"status", "testprod_submit_failed"}, {"report_mode", "standard"}});
  record({}, add_tenant("TV-000002", ""));  // another tenant's draft
  const Json s = summary();
  // Compared as text, so the order of the statuses is fixed too. The two drafts are the plain
  // record and the test-production fixture, which was planted without a status; the other tenant's
  // draft would have made it three.
  EXPECT_EQ(json::spaced(s["counts"]),
            R"({"compliance_pass": 1, "draft_unsigned": 2, "hashed_sandbox": 1, "signed_sandbox": 1, )"
            R"("testprod_submit_failed": 1})");
  // The three commercial records are a simplified draft, a hashed standard one and a signed
  // simplified one, which gives one draft, one standard and two simplified.
  EXPECT_EQ(s["commercial"], json::parse(R"({"count": 3, "drafts": 1, "standard": 1, "simplified": 2})"));
  EXPECT_EQ(s["security"]["sdkPrepared"], true);
}

TEST_F(Readiness, CommercialCountsOnlyTheFiveHundredNewest) {
  // 600 records in one statement; only the 100 oldest are commercial.
  db().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
      "INSERT INTO "
      "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,source_kind) "
      "SELECT ?, i, 'INV-'||i, 'u-'||i, '388', '2026-03-01T10:00:00', '2026-03-01T10:00:00', "
      "CASE WHEN i<=100 THEN 'manual' ELSE 'zatca_compliance_fixture' END FROM n",
      Json::array({tenant_}));
  db().commit();
  const Json s = summary();
  EXPECT_EQ(s["commercial"]["count"], 0);
  EXPECT_EQ(s["counts"]["draft_unsigned"], 600);
}

TEST_F(Readiness, SdkPreparedByAnyOfItsStatuses) {
  EXPECT_EQ(summary()["security"]["sdkPrepared"], false);
  // Records exist from here on, but a failed check and a rejection are no proof of preparation, so
  // the flag must stay false. They also remain in place during the loop below and must not hide a
  // good record.
  record({{"status", "compliance_failed"}});
  record({{"status", "sandbox_rejected"}});
  EXPECT_EQ(summary()["security"]["sdkPrepared"], false);
  for (const char* status :
       {"hashed_sandbox", "signed_sandbox", "compliance_pass", "sandbox_cleared", "sandbox_reported"}) {
    const std::int64_t id = record({{"status", status}});
    EXPECT_EQ(summary()["security"]["sdkPrepared"], true) << status;
    // The record is turned into a failed one before the next status is tried. Left as it was, the
    // first status would keep the flag true and the later ones would pass untested.
    db().execute("UPDATE zatca_invoices SET status='compliance_failed' WHERE id=?", Json::array({id}));
    db().commit();
  }
}

TEST_F(Readiness, CsrProfileTest) {
  // Sealed so that this user cannot open it. The column is then filled but yields no secret, which
  // has to count as having no credential.
  const std::string foreign = sealed_elsewhere("secret");
  // The ok member is the expected csrProfileOk and compliance the expected complianceCsidReady. A
  // usable compliance credential passes the profile test by itself; without one, the template must
  // match exactly and the source must be one of the accepted sandbox sources.
  struct Case {
    const char* name;
    Json columns;
    bool ok;
    bool compliance;
  } cases[] = {
      {"a compliance credential, empty template and source",
       {{"compliance_token", sealed("token")},
        {"compliance_secret", sealed("secret")},
        {"csr_template", ""},
        {"csr_source", ""}},
       true,
       true},
      {"no credential, the sandbox template, the OpenSSL profile",
       {{"csr_template", "TSTZATCA-Code-Signing"}, {"csr_source", "openssl_zatca_profile"}},
       true,
       false},
      {"no credential, the sandbox template, the SDK",
       {{"csr_template", "TSTZATCA-Code-Signing"}, {"csr_source", "official_sdk"}},
       true,
       false},
      {"the production source",
       {{"csr_template", "TSTZATCA-Code-Signing"}, {"csr_source", "openssl_zatca_production"}},
       false,
       false},
      {"the template in other letter case",
       {{"csr_template", "tstzatca-code-signing"}, {"csr_source", "openssl_zatca_profile"}},
       false,
       false},
      {"a secret sealed by another user: no credential, and the template decides",
       {{"compliance_token", sealed("token")},
        {"compliance_secret", foreign},
        {"csr_template", "ZATCA-Code-Signing"},
        {"csr_source", "openssl_zatca_profile"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    // profile() changes just the columns it is given, so the credential of an earlier case would
    // carry over and pass the later ones. Template and source need no reset because every case
    // sets both.
    profile({{"compliance_token", ""}, {"compliance_secret", ""}});
    profile(c.columns);
    const Json s = summary()["security"];
    EXPECT_EQ(s["csrProfileOk"], c.ok) << c.name;
    EXPECT_EQ(s["complianceCsidReady"], c.compliance) << c.name;
    EXPECT_EQ(s["csrTemplate"], c.columns.value("csr_template", "")) << c.name;
    EXPECT_EQ(s["csrSource"], c.columns.value("csr_source", "")) << c.name;
    // A passing profile is not a ready request: no case plants a request or a private key, so this
    // stays false throughout.
    EXPECT_EQ(s["csrReady"], false) << c.name;
  }
}

TEST_F(Readiness, CsrReadyNeedsTheRequestAndTheKey) {
  // Template and source pass the profile test from the start, so the next steps depend on the
  // request and the key alone.
  profile({{"csr_template", "TSTZATCA-Code-Signing"}, {"csr_source", "official_sdk"}});
  profile({{"csr_base64", "Q1NS"}});
  EXPECT_EQ(summary()["security"]["csrReady"], false);
  // The request is emptied in the same step that adds the key, so that each of the two is tried
  // without the other before both are present.
  profile({{"csr_base64", ""}, {"private_key_protected", sealed("key")}});
  EXPECT_EQ(summary()["security"]["csrReady"], false);
  profile({{"csr_base64", "Q1NS"}});
  EXPECT_EQ(summary()["security"]["csrReady"], true);
  // Without a passing profile test the request does not count.
  profile({{"csr_source", "openssl_zatca_production"}});
  EXPECT_EQ(summary()["security"]["csrReady"], false);
}

TEST_F(Readiness, SignedDocumentsAndPhaseTwoQr) {
  // The two flags follow different rules. A simplified record needs signed XML and a QR for both
  // of them. A standard one can complete the QR when it is cleared, but it does not set the
  // signature flag. Unicode blanks such as the no-break space, the ideographic space and the line
  // separator count as empty.
  struct Case {
    const char* name;
    Json columns;
    bool signature;
    bool qr;
  } cases[] = {
      {"a draft", {}, false, false},
      {"a simplified signed record whose QR is only blanks",
       {{"xml_signed", "<Invoice/>"}, {"qr_base64", " \t\u00a0\u3000 "}},
       false,
       false},
      {"a simplified record whose signed XML is only blanks",
       {{"xml_signed", "\n \u2028"}, {"qr_base64", "AQ=="}},
       false,
       false},
      {"a simplified signed record, any status",
       {{"xml_signed", "<Invoice/>"}, {"qr_base64", "AQ=="}, {"status", "sandbox_rejected"}},
       true,
       true},
      {"a simplified signed test document",
       {{"xml_signed", "<Invoice/>"},
        {"qr_base64", "AQ=="},
        {"source_kind", "zatca_compliance_fixture"},
        {"status", "compliance_pass"}},
       true,
       true},
      {"a standard record reported, not cleared",
       {{"report_mode", "standard"},
        {"xml_signed", "<Invoice/>"},
        {"qr_base64", "AQ=="},
        {"status", "sandbox_reported"}},
       false,
       false},
      {"a standard record cleared",
       {{"report_mode", "standard"},
        {"xml_signed", "<Invoice/>"},
        {"qr_base64", "AQ=="},
        {"status", "sandbox_cleared"}},
       false,
       true},
      {"a standard record cleared without its QR",
       {{"report_mode", "standard"}, {"xml_signed", "<Invoice/>"}, {"status", "sandbox_cleared"}},
       false,
       false},
      {"a mode in other letter case",
       {{"report_mode", "Simplified"}, {"xml_signed", "<I/>"}, {"qr_base64", "AQ"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    // The flags look at the tenant's records together, so each case must stand alone: one good
    // record left behind would turn the later false cases true.
    clear_records();
    record(c.columns);
    const Json s = summary()["security"];
    EXPECT_EQ(s["xmlSignature"], c.signature) << c.name;
    EXPECT_EQ(s["qrPhase2Complete"], c.qr) << c.name;
  }
  // Another tenant's signed document counts for nobody else.
  clear_records();
  record({{"xml_signed", "<Invoice/>"}, {"qr_base64", "AQ=="}}, add_tenant("TV-000002", ""));
  EXPECT_EQ(summary()["security"]["xmlSignature"], false);
}

TEST_F(Readiness, VatNumberRules) {
  // The eleventh digit decides the group: 310000000010003 has a 1 there and gives "tin10",
  // 310000000020003 has a 2 and gives "branch_text". The format comes first, so the number with
  // fourteen digits and the one starting with 4 are no groups although their eleventh digit is 1.
  struct Case {
    Json vat;
    bool valid;
    bool group;
    const char* rule;
  } cases[] = {
      {"310000000010003", true, true, "tin10"},         {"310000000020003", true, false, "branch_text"},
      {"٣١٠٠٠٠٠٠٠٠١٠٠٠٣", true, true, "tin10"},         {"31000000001000", false, false, "branch_text"},
      {"410000000010003", false, false, "branch_text"}, {nullptr, false, false, "branch_text"},
  };
  for (const Case& c : cases) {
    Json company = valid_company();
    // Null stands for a company without the member at all, which must read as an invalid number
    // and not as an error.
    if (c.vat.is_null())
      company.erase("vatNumber");
    else
      company["vatNumber"] = c.vat;
    set_company(tenant_, company);
    const Json s = summary()["security"];
    EXPECT_EQ(s["vatFormatValid"], c.valid) << c.vat;
    EXPECT_EQ(s["vatGroup"], c.group) << c.vat;
    EXPECT_EQ(s["organizationUnitRule"], c.rule) << c.vat;
  }
}

TEST_F(Readiness, UnreadableTestProductionCertificate) {
  EXPECT_EQ(summary()["security"]["productionSandboxCsidReady"], false);
  // The token opens and is valid Base64, but holds no certificate. The credential still counts as
  // ready, because that needs the token and the secret to open, while the certificate's number is
  // empty and cannot match the company's.
  profile({{"production_token", sealed(encoding::base64_encode("not a certificate"))},
           {"production_secret", sealed("secret")}});
  const Json s = summary()["security"];
  EXPECT_EQ(s["productionSandboxCsidReady"], true);
  EXPECT_EQ(s["productionCertificateVat"], "");
  EXPECT_EQ(s["productionCertificateVatMatchesCompany"], false);
  // A secret that does not open leaves no credential.
  profile({{"production_secret", sealed_elsewhere("secret")}});
  // The token planted above is still there and still opens, so the lost readiness comes from the
  // secret alone.
  EXPECT_EQ(summary()["security"]["productionSandboxCsidReady"], false);
}

TEST_F(Readiness, CertificateReadyOnceTheCertificateIsInTheWorkspace) {
  EXPECT_EQ(summary()["security"]["certificateReady"], false);
  // The summary made the workspace, owner-only.
  const std::filesystem::path ws = server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant_));
  // An assertion that stops the test, since the permission check and the write below both need the
  // directory.
  ASSERT_TRUE(std::filesystem::is_directory(ws));
  // The mask keeps the nine permission bits and leaves out special ones such as set-group-ID,
  // which a parent directory can pass on.
  EXPECT_EQ(std::filesystem::status(ws).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // One PEM header line with no certificate body is enough to turn the flag, so it answers for the
  // file being there and not for what it contains.
  files::write_in_place(ws / "compliance-csid.pem", "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(summary()["security"]["certificateReady"], true);
}

TEST_F(Readiness, NoStoredSecretReachesTheSummary) {
  // Six texts that occur nowhere else, so any hit in the summary can be traced to its column. The
  // request text is used for both the Base64 and the PEM column.
  const std::string texts[] = {"TOKEN-compliance-9f1c",  "SECRET-compliance-77ab", "TOKEN-production-3e2d",
                               "SECRET-production-c0de", "CSR-BASE64-TEXT-51ab",   "KEY-PEM-TEXT-aa90"};
  profile({{"compliance_token", sealed(texts[0])},
           {"compliance_secret", sealed(texts[1])},
           {"production_token", sealed(texts[2])},
           {"production_secret", sealed(texts[3])},
           {"csr_base64", texts[4]},
           {"csr_pem", texts[4]},
           {"private_key_protected", sealed(texts[5])}});
  // The whole summary is searched as text, which covers the public profile nested in it as well as
  // the security block.
  const std::string text = json::spaced(summary());
  for (const std::string& t : texts) EXPECT_EQ(text.find(t), std::string::npos) << t;
  const auto row = *stored(tenant_);
  // The sealed forms are as unwelcome as the plain ones, so the stored column values themselves
  // are looked for too. The private key and both credentials are covered.
  for (const char* column : {"compliance_token", "compliance_secret", "production_token", "production_secret",
                             "private_key_protected"}) {
    EXPECT_EQ(text.find(row[column].get<std::string>()), std::string::npos) << column;
  }
}

TEST_F(Readiness, FirstUseCreatesTheProfileRowInTheCallersTransaction) {
  ASSERT_FALSE(stored(tenant_));
  // Called directly because summary() commits. The rollback can then show that the new row belongs
  // to the caller's transaction and disappears with it.
  zatca_readiness(db(), tenant_);
  db().rollback();
  EXPECT_FALSE(stored(tenant_));
  // The second call must find the row of the first instead of adding another, so one row is left
  // after both.
  summary();
  summary();
  EXPECT_EQ(profile_rows(), 1);
}

}  // namespace
}  // namespace tavek::einvoice
