// The test-production scope and progress, and its fixtures: made on the tenant's chain with the
// certificate's VAT, found again and rebuilt in place when that VAT changes.
#include "server/einvoice/onboarding/test_production.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/dates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/sandbox_progress.h"
#include "server/release.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "tests/einvoice/profile_world.h"
#include "tests/support/locked_run.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

constexpr const char* kRid = "1234567890001";
// Deliberately not the company's number below, so a test can tell from the XML which of the two a
// fixture was built with.
constexpr const char* kCertVat = "311111111100003";

// Complete enough to pass the seller check when a fixture is created. A test that wants a refusal
// takes a member away from a copy.
const Json kCompany = {{"name", "مؤسسة النخبة"},
                       {"vatRegistered", true},
                       {"vatNumber", "310122393500003"},
                       {"commercialRegistration", "7001234567"},
                       {"zatcaStreet", "طريق الملك فهد"},
                       {"zatcaBuilding", "9876"},
                       {"zatcaDistrict", "العليا"},
                       {"zatcaPostal", "54321"},
                       {"zatcaCity", "جدة"}};

// A token as the authority issues it (Base64 of the certificate's PEM) for a self-signed
// certificate whose subject carries the VAT number as its UID ("" for none).
std::string token_with_vat(const std::string& vat) {
  // Generated once and shared by all certificates of the run. An ECDSA signature differs each time
  // it is made, so two calls with the same VAT number give different tokens; tests that need the
  // same token again use the kept token_.
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // Validity runs for an hour from the machine's real time, not from the fixed clock the tests
  // set.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // The name belongs to the certificate and is edited in place, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("EGS1"), -1,
                             -1, 0);
  if (!vat.empty())
    X509_NAME_add_entry_by_NID(name, NID_userId, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(vat.c_str()), -1, -1, 0);
  // The issuer is a copy of the subject, which is what makes the certificate self-signed, so it
  // has to be taken after the last subject entry is added.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // The signature covers the fields set above, so signing comes last. A change after this line
  // would not be covered by it.
  X509_sign(cert.get(), key, EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and the data has no terminating zero. The text is
  // therefore copied by its length before the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return encoding::base64_encode(std::string(data, static_cast<std::size_t>(n)));
}

// The expected scope worked out independently of the code under test: the request id and the token
// joined by a bar, hashed, and the first 24 hex digits kept behind the prefix.
std::string scope_of(const std::string& rid, const std::string& token) {
  return "tp-" + crypto::sha256_hex(rid + "|" + token).substr(0, 24);
}

class TestProduction : public testing::ProfileWorld {
 protected:
  void SetUp() override {
    ProfileWorld::SetUp();
    tenant_ = add_company("TV-000035", kCompany);
    credentials(kRid, token_with_vat(kCertVat), "secret-1");
  }
  // The profile row is fetched first because that creates it when missing, and the update alone
  // would then change nothing. The plain token is kept in token_, since the column holds just its
  // sealed form. Nothing is committed here; the tests read through the same connection.
  void credentials(const std::string& rid, const std::string& token, const std::string& secret) {
    zatca_profile_row(db(), tenant_);
    db().execute(
        "UPDATE zatca_security_profiles SET compliance_request_id=?,production_token=?,production_secret=? "
        "WHERE tenant_id=?",
        Json::array({rid, platform::protect_local_secret(Json(token)),
                     platform::protect_local_secret(Json(secret)), tenant_}));
    token_ = token;
  }
  // The row is read anew on each call, so the scope follows the latest credentials().
  std::string scope() { return zatca_test_production_scope(zatca_profile_row(db(), tenant_)); }
  // A fixture-like row with just the columns the progress reads.
  void plant(const std::string& source_kind, const std::string& source_id, const std::string& mode,
             const std::string& status) {
    ++icv_;
    db().execute(
        "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,source_id,"
        "issue_at,created_at,status,report_mode) VALUES(?,?,?,?,'tax',?,?,'','',?,?)",
        Json::array({tenant_, icv_, "P-" + std::to_string(icv_), "u-" + std::to_string(icv_), source_kind,
                     source_id, status, mode}));
  }
  // A fixture as the test-production step makes it, once the fixture's own writes are committed.
  std::int64_t make_fixture(const std::string& mode, const std::string& under_scope) {
    return tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
      return zatca_create_test_production_fixture(c, tenant_, mode, under_scope);
    });
  }
  // The fixture bound to the certificate's VAT as the test-production step binds it, once the
  // fixture's own writes are committed.
  std::tuple<store::Row, bool, std::string> rebind(const store::Row& fixture) {
    // The result is the fixture's row, whether it was rebuilt, and the certificate's VAT number.
    // The profile is read inside the locked run, so it is the one in force at that moment.
    return tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
      return zatca_refresh_test_production_fixture_for_certificate_vat(c, tenant_, fixture,
                                                                       zatca_profile_row(c, tenant_));
    });
  }
  std::string refusal(const std::function<void()>& f) { return tavek::testing::refusal_message(f); }

  // 2026-01-01 08:00 UTC. Time stands still unless a test advances it, so issue and creation times
  // can be compared for equality.
  clock::FixedClock clock_{1767254400.0};
  std::int64_t tenant_ = 0;
  // Planted rows start at 101, far from the counters 1 and 2 that fixtures take from the tenant's
  // chain.
  std::int64_t icv_ = 100;
  std::string token_;
};

TEST_F(TestProduction, ScopeIsAFingerprintOfTheRequestAndTheToken) {
  const std::string first = scope();
  EXPECT_EQ(first, scope_of(kRid, token_));
  // Three characters of prefix and 24 hex digits make 27. The next check starts at index 3 because
  // the prefix itself has letters that are not hex digits.
  EXPECT_EQ(first.size(), 27u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(first.substr(0, 3), "tp-");

  credentials(kRid, token_, "another secret");
  EXPECT_EQ(scope(), first) << "the secret only has to be present";
  credentials("1234567890002", token_, "secret-1");
  EXPECT_NE(scope(), first);
  // An empty secret is sealed like any other, so the column is not empty. What counts is the
  // opened value, and half a credential has no scope.
  credentials(kRid, token_, "");
  EXPECT_EQ(scope(), "");
  credentials(kRid, "", "secret-1");
  EXPECT_EQ(scope(), "");
  EXPECT_EQ(zatca_test_production_scope(Json("not a profile")), "");
}

TEST_F(TestProduction, ProgressCountsTheCurrentScopesFixturesOnly) {
  // "S" stands for the scope of each case's own credential: earlier cases' rows then count no more.
  const std::string s = "S";
  const std::string fixture = kTestProductionFixtureSource;
  struct Case {
    const char* name;
    // One inner list for each planted row. A step is done when its mode has a row in its own final
    // status under the current scope, so a later rejection does not undo a clearance. Mode and
    // status must match exactly: "Standard" with a capital does not count, nor does a standard row
    // that was reported instead of cleared.
    std::vector<std::vector<std::string>> rows;  // source kind, source id, mode, status
    int passed;
    bool cleared, reported;
    const char* next;
  } cases[] = {
      {"nothing yet", {}, 0, false, false, "standard"},
      {"only the simplified step",
       {{fixture, s, "simplified", "sandbox_reported"}},
       1,
       false,
       true,
       "standard"},
      {"a newer rejected standard fixture keeps step 1",
       {{fixture, s, "standard", "sandbox_cleared"}, {fixture, s, "standard", "sandbox_rejected"}},
       1,
       true,
       false,
       "simplified"},
      {"other source kinds and scopes do not count",
       {{"manual", s, "standard", "sandbox_cleared"},
        {"zatca_compliance_fixture", s, "standard", "sandbox_cleared"},
        {fixture, "tp-000000000000000000000000", "standard", "sandbox_cleared"},
        {fixture, s, "Standard", "sandbox_cleared"}},
       0,
       false,
       false,
       "standard"},
      {"standard in sandbox_reported counts for nothing",
       {{fixture, s, "standard", "sandbox_reported"}},
       0,
       false,
       false,
       "standard"},
      {"both steps",
       {{fixture, s, "simplified", "sandbox_reported"}, {fixture, s, "standard", "sandbox_cleared"}},
       2,
       true,
       true,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new request id for each case changes the scope, so the rows of earlier cases can stay in
    // the table and still count for nothing.
    credentials("rid-" + std::to_string(++n), token_, "secret-1");
    const std::string current = scope();
    for (const auto& r : c.rows) plant(r[0], r[1] == "S" ? current : r[1], r[2], r[3]);
    const Json p = zatca_test_production_progress(db(), tenant_);
    // The next mode is the first step not yet done, standard before simplified. With the
    // simplified step alone done it is still "standard", and with both done it is empty.
    const Json expected = {{"required", 2},
                           {"passed", c.passed},
                           {"complete", c.passed == 2},
                           {"scope", current},
                           {"standardCleared", c.cleared},
                           {"simplifiedReported", c.reported},
                           {"nextMode", c.next},
                           {"steps",
                            {{{"mode", "standard"}, {"label", "قياسي — Clearance"}, {"done", c.cleared}},
                             {{"mode", "simplified"}, {"label", "مبسط — Reporting"}, {"done", c.reported}}}}};
    // Compared as text, so the order of the members is part of what is checked.
    EXPECT_EQ(json::spaced(p), json::spaced(expected)) << c.name;
  }
}

TEST_F(TestProduction, AHalfCredentialReadsNoRowsAndAMissingProfileIsCreated) {
  // This row's empty source id equals the empty scope of half a credential. A lookup that went
  // ahead with that scope would count it as a cleared standard step.
  plant(kTestProductionFixtureSource, "", "standard", "sandbox_cleared");
  credentials(kRid, token_, "");
  Json p = zatca_test_production_progress(db(), tenant_);
  EXPECT_EQ(p["passed"], 0);
  EXPECT_EQ(p["scope"], "");
  EXPECT_EQ(p["nextMode"], "standard");

  // A second company without a profile row. The empty object passed as its profile holds no
  // credential, and the call must create the row instead of failing.
  const std::int64_t other = add_company("TV-000036", kCompany);
  ASSERT_FALSE(stored(other));
  p = zatca_test_production_progress(db(), other, Json::object());
  EXPECT_TRUE(stored(other));
  EXPECT_EQ(p["passed"], 0);
  EXPECT_EQ(p["complete"], false);
}

TEST_F(TestProduction, TheReadinessReportsReadThisProgress) {
  plant(kTestProductionFixtureSource, scope(), "standard", "sandbox_cleared");
  // With no installed readers, the reader used by the readiness reports must give the same answer
  // as the real progress. The planted clearance keeps the two from agreeing merely because both
  // are empty.
  set_sandbox_progress_readers(std::nullopt);
  const Json p = sandbox_test_production_progress(db(), tenant_);
  EXPECT_EQ(p, zatca_test_production_progress(db(), tenant_));
  EXPECT_EQ(p["standardCleared"], true);
}

TEST_F(TestProduction, FixturesTakeTheChainAndTheCertificateVat) {
  // The loaded, normalised company is the baseline for the last check, because loading may give it
  // another form than kCompany has.
  const Json company_before = store::load_normalized_data(db(), tenant_).data["company"];
  const std::string s = scope();
  // At this point the company's number differs from the certificate's, so this fixture must record
  // that the company's number was overridden.
  const std::int64_t clr = make_fixture("standard", s);
  // The company's own VAT is the certificate's from now on.
  Json company = kCompany;
  // The certificate's number in Arabic-Indic digits. The next fixture must recognise it as the
  // same number and record no override.
  company["vatNumber"] = "٣١١١١١١١١١٠٠٠٠٣";
  set_company(tenant_, company);
  // The mode "reporting" is accepted as another word for simplified, and the row stores
  // "simplified".
  const std::int64_t rpt = make_fixture("reporting", s);

  struct Expected {
    std::int64_t id;
    const char* number;
    const char* mode;
    const char* type;
    const char* subtype;
    const char* buyer;
    const char* buyer_name;
    const char* buyer_vat;
    const char* description;
    bool overridden;
  } expected[] = {
      {clr, "TPT-CLR-TV-000035-000001", "standard", "tax", "0100000", "ZATCA-COMPLIANCE-B2B",
       "Tavek Sandbox Buyer", "310122393500003", "Tavek Pro Test Production Clearance", true},
      {rpt, "TPT-RPT-TV-000035-000002", "simplified", "simplified", "0200000", "ZATCA-COMPLIANCE-B2C",
       "Sandbox Consumer", "", "Tavek Pro Test Production Reporting", false},
  };
  std::string previous_uuid;
  for (const auto& e : expected) {
    const store::Row r = row(e.id);
    EXPECT_EQ(r["icv"], e.id == clr ? 1 : 2);
    EXPECT_EQ(r["invoice_number"], e.number);
    const std::string uuid = r["uuid"];
    EXPECT_EQ(uuid.size(), 36u);
    // Index 14 is the version digit of a UUID written with hyphens, and 4 marks a random one.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(uuid, previous_uuid);
    previous_uuid = uuid;
    EXPECT_EQ(r["invoice_type"], e.type);
    EXPECT_EQ(r["source_kind"], "zatca_test_production_fixture");
    EXPECT_EQ(r["source_id"], s);
    // An exact comparison works because the fixed clock has not moved since the fixture was made.
    EXPECT_EQ(r["issue_at"], server::now_iso_offset());
    EXPECT_EQ(r["currency"], "SAR");
    EXPECT_EQ(r["subtotal"], 100.0);
    EXPECT_EQ(r["tax_amount"], 15.0);
    EXPECT_EQ(r["total"], 115.0);
    EXPECT_EQ(r["tax_rate"], 15.0);
    // The second fixture also starts from the initial hash. Creating a draft takes a counter from
    // the chain but produces no invoice hash that could be passed on.
    EXPECT_EQ(r["previous_invoice_hash"], store::ZATCA_INITIAL_PIH);
    EXPECT_EQ(r["invoice_hash"], "");
    EXPECT_EQ(r["status"], "draft_unsigned");
    EXPECT_EQ(r["zatca_response"], "");
    EXPECT_EQ(r["created_at"], server::now_iso());
    EXPECT_EQ(r["document_kind"], "invoice");
    EXPECT_EQ(r["report_mode"], e.mode);
    EXPECT_EQ(r["document_code"], "388");
    EXPECT_EQ(r["subtype_code"], e.subtype);
    EXPECT_EQ(r["buyer_id"], e.buyer);
    EXPECT_EQ(r["buyer_name"], e.buyer_name);
    EXPECT_EQ(r["buyer_vat"], e.buyer_vat);
    EXPECT_TRUE(r["reference_invoice_id"].is_null());
    EXPECT_EQ(r["reference_uuid"], "");
    EXPECT_EQ(r["xml_signed"], "");
    EXPECT_EQ(r["compliance_request_id"], kRid);
    const std::string xml = r["xml_draft"];
    EXPECT_EQ(r["draft_sha256"], crypto::sha256_hex(xml));
    EXPECT_FALSE(std::string(r["qr_base64"]).empty());
    EXPECT_NE(xml.find(e.description), std::string::npos);
    // Both drafts carry the certificate's number as the seller's, the first one although the
    // company had another number when it was made.
    EXPECT_EQ(zatca_test_production_xml_vat(Json(xml)), kCertVat);
    // The stored text is compared character by character, so the order of the members and the
    // spacing after colons and commas are fixed.
    EXPECT_EQ(r["validation_json"],
              std::string("{\"xmlWellFormed\": true, \"sellerReady\": true, \"buyerReady\": true, "
                          "\"testProductionFixture\": true, \"testProductionScope\": \"") +
                  s + "\", \"testProductionCertificateVat\": \"" + kCertVat +
                  "\", \"companyVatWasOverriddenForSandbox\": " + (e.overridden ? "true" : "false") +
                  ", \"build\": \"" + server::BUILD_ID + "\", \"securityComplete\": false}");
  }
  const store::Row chain =
      *db().query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", Json::array({tenant_}));
  // Counters 1 and 2 are used up, so 3 is next, while the chain's hash is still the initial one.
  EXPECT_EQ(chain["next_icv"], 3);
  EXPECT_EQ(chain["previous_invoice_hash"], store::ZATCA_INITIAL_PIH);
  EXPECT_EQ(audit_details("zatca_test_production_fixture"),
            (std::vector<std::string>{"إنشاء مستند Test Production standard — TPT-CLR-TV-000035-000001",
                                      "إنشاء مستند Test Production simplified — TPT-RPT-TV-000035-000002"}));
  set_company(tenant_, kCompany);
  EXPECT_EQ(store::load_normalized_data(db(), tenant_).data["company"], company_before);
}

TEST_F(TestProduction, CreationRefusesInOrderWithNothingWritten) {
  const std::string s = scope();
  // The company stays unregistered to the end of the test. Each other refusal below therefore wins
  // over a seller problem that is also present, which shows the order: scope first, then the
  // certificate's number, then the seller.
  Json not_registered = kCompany;
  not_registered.erase("vatRegistered");
  set_company(tenant_, not_registered);
  const std::string changed = "تغير Test Production CSID؛ اضغط تحديث الحالة ثم أعد المحاولة";
  const std::string no_vat =
      "تعذر قراءة VAT المرتبط بشهادة Test Production CSID. أعد طلب Test Production CSID ثم اضغط تحديث "
      "الحالة.";
  const std::string seller =
      "أكمل بيانات البائع قبل اختبار Test Production: المؤسسة غير مفعلة كمسجلة في ضريبة القيمة المضافة";
  EXPECT_EQ(refusal([&] { make_fixture("standard", s); }), seller);
  // One extra character makes the scope differ from the current one, and this is reported before
  // the seller.
  EXPECT_EQ(refusal([&] { make_fixture("standard", s + "0"); }), changed);
  credentials(kRid, token_with_vat(""), "secret-1");
  // The new token has changed the scope, so the old one is refused before anyone looks for the
  // missing VAT number. The next line passes the current scope and gets that far.
  EXPECT_EQ(refusal([&] { make_fixture("standard", s); }), changed);
  EXPECT_EQ(refusal([&] { make_fixture("standard", scope()); }), no_vat);
  credentials(kRid, "not a certificate", "secret-1");
  EXPECT_EQ(refusal([&] { make_fixture("simplified", scope()); }), no_vat);
  // A refusal must leave no invoice, no chain row and no audit entry, so a failed attempt uses up
  // no counter.
  EXPECT_EQ(count("zatca_invoices"), 0);
  EXPECT_EQ(count("zatca_invoice_chain"), 0);
  EXPECT_EQ(count("audit"), 0);
}

TEST_F(TestProduction, FindTakesTheNewestOfTheScopeAndMode) {
  const std::string s = scope();
  const std::string fixture = kTestProductionFixtureSource;
  plant(fixture, s, "standard", "sandbox_cleared");
  // The counter of the cleared row, 101. The row planted next gets 102, which is the one the
  // lookup has to return.
  const std::int64_t newest = icv_;
  plant(fixture, s, "standard", "sandbox_rejected");
  // Read straight after its own insert, since the next plant() would replace the value.
  const auto newest_id = db().last_insert_rowid();
  // Three later rows, each different from the wanted one in a single respect: the scope, the mode
  // or the source kind. Taking the newest row without checking all three would return one of them.
  plant(fixture, "tp-000000000000000000000000", "standard", "draft_unsigned");
  plant(fixture, s, "simplified", "draft_unsigned");
  plant("zatca_compliance_fixture", s, "standard", "draft_unsigned");
  const auto found = zatca_find_test_production_fixture(db(), tenant_, s, "standard");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["id"], newest_id);
  EXPECT_EQ((*found)["status"], "sandbox_rejected");
  EXPECT_EQ((*found)["icv"], newest + 1);
  EXPECT_FALSE(zatca_find_test_production_fixture(db(), tenant_, "tp-111111111111111111111111", "standard"));
}

TEST(TestProductionXmlVat, ReadsTheSellersCompanyIdOnly) {
  const std::string head =
      "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
      "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "
      "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">";
  // The buyer comes first and has a CompanyID of its own, so a reader that took the first one in
  // the document would answer 399999999900003.
  const auto supplier = [&](const std::string& tax) {
    return head +
           "<cac:AccountingCustomerParty><cac:Party><cac:PartyTaxScheme><cbc:CompanyID>399999999900003" +
           "</cbc:CompanyID></cac:PartyTaxScheme></cac:Party></cac:AccountingCustomerParty>" +
           "<cac:AccountingSupplierParty><cac:Party>" + tax +
           "</cac:Party></cac:AccountingSupplierParty></Invoice>";
  };
  // The unparsable case is cut at 200 characters, which falls inside the namespace declarations of
  // the root tag. Missing, broken, empty and null input all give an empty number and no exception.
  struct Case {
    const char* name;
    Json xml;
    const char* vat;
  } cases[] = {
      {"ASCII digits",
       Json(supplier("<cac:PartyTaxScheme><cbc:CompanyID>311111111100003</cbc:CompanyID>"
                     "</cac:PartyTaxScheme>")),
       "311111111100003"},
      {"Arabic-Indic digits",
       Json(supplier("<cac:PartyTaxScheme><cbc:CompanyID>٣١١١١١١١١١٠٠٠٠٣</cbc:CompanyID>"
                     "</cac:PartyTaxScheme>")),
       "311111111100003"},
      {"no CompanyID", Json(supplier("<cac:PartyTaxScheme/>")), ""},
      {"unparsable", Json(supplier("<cac:PartyTaxScheme>").substr(0, 200)), ""},
      {"empty", Json(""), ""},
      {"null", Json(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_test_production_xml_vat(c.xml), c.vat) << c.name;
}

TEST_F(TestProduction, RebindRebuildsInPlaceOnlyForAnotherVat) {
  const std::int64_t id = make_fixture("standard", scope());
  // Results of a submission are planted so that the two outcomes can be told apart: an unchanged
  // number must leave them alone, and a rebuild must clear them.
  db().execute(
      "UPDATE zatca_invoices SET status='sandbox_rejected', invoice_hash='h', xml_signed='<signed/>', "
      "zatca_response='{}' WHERE id=?",
      Json::array({id}));
  const store::Row before = row(id);
  const std::int64_t audits = count("audit");

  // The draft already carries the certificate's number, so the row comes back as it was, still
  // rejected and signed, and no audit entry is written.
  auto [same, rebound, vat] = rebind(before);
  EXPECT_FALSE(rebound);
  EXPECT_EQ(vat, kCertVat);
  EXPECT_EQ(same, before);
  EXPECT_EQ(row(id), before);
  EXPECT_EQ(count("audit"), audits);

  // The cases run in turn on the same record. The second keeps the certificate number the first
  // has already bound, so its rebuild is caused by the unreadable draft alone, whose number reads
  // as empty and so differs.
  struct Case {
    const char* name;
    std::string new_vat;
    std::string draft;  // replaces xml_draft before the rebind ("" keeps it)
    std::string from;
  } cases[] = {
      {"another certificate VAT", "322222222200003", "", kCertVat},
      {"an unreadable draft", "322222222200003", "<broken", "غير معروف"},
  };
  for (const auto& c : cases) {
    // A new certificate means a new token and so a new scope, yet the fixture keeps the scope it
    // was made under, as the source_id check below shows.
    credentials(kRid, token_with_vat(c.new_vat), "secret-1");
    if (!c.draft.empty())
      db().execute("UPDATE zatca_invoices SET xml_draft=? WHERE id=?", Json::array({c.draft, id}));
    const store::Row old = row(id);
    // The clock is fixed, so without this step the rebuilt draft would have the same issue time as
    // the old one.
    clock_.advance(60);
    auto [now, again, new_vat] = rebind(old);
    EXPECT_TRUE(again) << c.name;
    EXPECT_EQ(new_vat, c.new_vat);
    EXPECT_EQ(now, row(id));
    // Compared with the row from before both cases, so the document keeps its identity and its
    // place in the chain through repeated rebuilds.
    for (const char* kept :
         {"icv", "invoice_number", "uuid", "previous_invoice_hash", "source_id", "report_mode",
          "invoice_type", "buyer_id", "compliance_request_id", "created_at"})
      EXPECT_EQ(now[kept], before[kept]) << c.name << " " << kept;
    EXPECT_EQ(now["status"], "draft_unsigned");
    EXPECT_EQ(now["invoice_hash"], "");
    EXPECT_EQ(now["xml_signed"], "");
    EXPECT_EQ(now["zatca_response"], "");
    EXPECT_NE(now["issue_at"], old["issue_at"]);
    EXPECT_EQ(zatca_test_production_xml_vat(now["xml_draft"]), c.new_vat);
    // The digest must be renewed together with the draft; the old one would no longer fit the
    // rebuilt XML.
    EXPECT_EQ(now["draft_sha256"], crypto::sha256_hex(std::string(now["xml_draft"])));
    // An unknown former number is written in two ways: the validation record leaves it empty,
    // while the audit text uses the Arabic words for unknown.
    const std::string from = c.from == "غير معروف" ? "" : c.from;
    EXPECT_EQ(
        now["validation_json"],
        "{\"xmlWellFormed\": true, \"sellerReady\": true, \"buyerReady\": true, \"testProductionFixture\": "
        "true, \"testProductionScope\": \"" +
            std::string(before["source_id"]) + "\", \"testProductionCertificateVat\": \"" + c.new_vat +
            "\", \"reboundFromVat\": \"" + from + "\", \"build\": \"" + server::BUILD_ID +
            "\", \"securityComplete\": false}");
    // The newest audit entry is the one for this case, as each rebuild adds its own.
    EXPECT_EQ(audit_details("zatca_testprod_vat_rebind").back(),
              "إعادة ربط Test Production VAT من " + c.from + " إلى VAT الشهادة " + c.new_vat +
                  " للمستند TPT-CLR-TV-000035-000001")
        << c.name;
  }
  // With no number in the certificate there is nothing to bind to, so the call refuses instead of
  // keeping the draft as it is.
  credentials(kRid, token_with_vat(""), "secret-1");
  EXPECT_EQ(refusal([&] { rebind(row(id)); }), "تعذر قراءة VAT من شهادة Test Production CSID");
}

}  // namespace
}  // namespace tavek::einvoice::detail
