/*
 * Checks the test documents a company must submit for compliance: how they are created, refused,
 * found again and rebuilt after a rejection. Creation checks the seller, the credentials and, for
 * a note, its base invoice, then takes the next number of the company's invoice chain, stores a
 * draft row and writes an audit entry. Finding picks the newest fixture not yet passed, and a
 * rebuild replaces its content but keeps its identity and leaves the chain alone. The tests share
 * one company, one request id and a fixed clock, and read the results back from the database.
 */
#include "server/einvoice/onboarding/compliance_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "base/text.h"
#include "platform/local_secret.h"
#include "server/dates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/release.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "tests/einvoice/profile_world.h"
#include "tests/support/locked_run.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

constexpr const char* kRid = "1234567890001";

// The VAT number is written in Arabic digits with a space to show that it is reduced to
// 310122393500003. The registration and street differ from the sandbox seller's, so a leak of the
// real data into the XML can be detected.
const Json kCompany = {{"name", "مؤسسة النخبة"},
                       {"vatRegistered", true},
                       {"vatNumber", "٣١٠١٢٢ ٣٩٣٥٠٠٠٠٣"},
                       {"commercialRegistration", "7001234567"},
                       {"zatcaSellerIdScheme", "CRN"},
                       {"zatcaStreet", "طريق الملك فهد"},
                       {"zatcaBuilding", "9876"},
                       {"zatcaAdditionalNumber", "5678"},
                       {"zatcaDistrict", "العليا"},
                       {"zatcaPostal", "54321"},
                       {"zatcaCity", "جدة"},
                       {"zatcaCountry", "SA"}};

class Fixtures : public testing::ProfileWorld {
 protected:
  void SetUp() override {
    ProfileWorld::SetUp();
    tenant_ = add_company("TV-000042", kCompany);
    credentials(kRid, "token-1", "secret-1");
  }
  // The profile row has to exist before the UPDATE, which would otherwise match nothing. Token and
  // secret are stored sealed, as the creation code expects to open them.
  void credentials(const std::string& rid, const std::string& token, const std::string& secret) {
    zatca_profile_row(db(), tenant_);
    db().execute(
        "UPDATE zatca_security_profiles SET compliance_request_id=?,compliance_token=?,compliance_secret=? "
        "WHERE tenant_id=?",
        Json::array({rid, platform::protect_local_secret(Json(token)),
                     platform::protect_local_secret(Json(secret)), tenant_}));
  }
  // A fixture as the compliance step makes it, once the fixture's own writes are committed.
  std::int64_t create(const std::string& mode, const std::string& kind) {
    return tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
      return zatca_create_compliance_fixture(c, tenant_, mode, kind);
    });
  }
  // A rejected fixture rebuilt as the compliance step rebuilds it, once the fixture's own writes are
  // committed.
  store::Row refresh(std::int64_t id) {
    // The row is read before the lock is taken and handed over as it stands, so the refresh works
    // from the stored status, number and hash.
    const store::Row stored = row(id);
    return tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
      return zatca_refresh_failed_compliance_fixture(c, tenant_, stored);
    });
  }
  std::optional<store::Row> chain() {
    return db().query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", Json::array({tenant_}));
  }
  // Returns the message of the refused creation, so that a test can compare the exact text shown
  // to the user.
  std::string expect_refusal(const std::string& mode, const std::string& kind) {
    return tavek::testing::refusal_message([&] { create(mode, kind); });
  }

  // Time stands still unless a test advances it, so the stamps stored in a row equal those the
  // test computes later.
  clock::FixedClock clock_{1767254400.0};
  std::int64_t tenant_ = 0;
};

// Creates the six documents in submission order. Each mode starts with its invoice, because a note
// needs one to refer to, and the numbering runs on across both modes.
TEST_F(Fixtures, SixPairsOnTheChainWithSandboxSellerAndFixedBuyers) {
  // Taken before the run and compared at the end: the sandbox seller may appear in the XML but
  // must not be written back to the company.
  const Json company_before = store::load_normalized_data(db(), tenant_).data["company"];
  struct Expected {
    const char* mode;
    const char* kind;
    const char* number;
    const char* type;
    const char* code;
    const char* subtype;
    const char* buyer;
    const char* buyer_name;
    const char* buyer_vat;
  };
  // A number joins a prefix for the mode, one for the kind, the company code and the chain counter
  // padded to six digits, as in CST-CN-TV-000042-000002. Only the standard buyer has a VAT number.
  const Expected expected[] = {
      {"standard", "invoice", "CST-INV-TV-000042-000001", "tax", "388", "0100000", "ZATCA-COMPLIANCE-B2B",
       "Tavek Sandbox Buyer", "310122393500003"},
      {"standard", "credit", "CST-CN-TV-000042-000002", "tax", "381", "0100000", "ZATCA-COMPLIANCE-B2B",
       "Tavek Sandbox Buyer", "310122393500003"},
      {"standard", "debit", "CST-DN-TV-000042-000003", "tax", "383", "0100000", "ZATCA-COMPLIANCE-B2B",
       "Tavek Sandbox Buyer", "310122393500003"},
      {"simplified", "invoice", "CSI-INV-TV-000042-000004", "simplified", "388", "0200000",
       "ZATCA-COMPLIANCE-B2C", "Sandbox Consumer", ""},
      {"simplified", "credit", "CSI-CN-TV-000042-000005", "simplified", "381", "0200000",
       "ZATCA-COMPLIANCE-B2C", "Sandbox Consumer", ""},
      {"simplified", "debit", "CSI-DN-TV-000042-000006", "simplified", "383", "0200000",
       "ZATCA-COMPLIANCE-B2C", "Sandbox Consumer", ""},
  };
  // Compared as text, so the order of the keys and the spacing are part of the stored format.
  const std::string validation =
      std::string(
          "{\"xmlWellFormed\": true, \"sellerReady\": true, \"buyerReady\": true, "
          "\"complianceFixture\": true, \"complianceRequestId\": \"1234567890001\", "
          "\"build\": \"") +
      server::BUILD_ID + "\", \"securityComplete\": false}";
  std::vector<std::string> uuids;
  std::int64_t base_invoice = 0;
  std::string base_uuid;
  std::vector<std::string> audit;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.number);
    const std::int64_t id = create(e.mode, e.kind);
    const store::Row r = row(id);
    const bool invoice = std::string(e.kind) == "invoice";
    // Remembers the invoice of the current mode; the two notes that follow must refer to it by id
    // and uuid.
    if (invoice) {
      base_invoice = id;
      base_uuid = r.at("uuid");
    }
    EXPECT_EQ(r.at("tenant_id"), tenant_);
    // The counter starts at 1 and rises by one per document, whatever its mode or kind.
    EXPECT_EQ(r.at("icv"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r.at("invoice_number"), e.number);
    const std::string uuid = r.at("uuid");
    EXPECT_EQ(uuid.size(), 36u);
    // Index 14 opens the third group of a uuid and holds its version, here 4 for a random one.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_EQ(text::ascii_lower(uuid), uuid);
    for (const auto& u : uuids) EXPECT_NE(u, uuid);
    uuids.push_back(uuid);
    EXPECT_EQ(r.at("invoice_type"), e.type);
    EXPECT_EQ(r.at("source_kind"), "zatca_compliance_fixture");
    EXPECT_EQ(r.at("source_id"), kRid);
    EXPECT_EQ(r.at("issue_at"), server::now_iso_offset());
    EXPECT_EQ(r.at("currency"), "SAR");
    EXPECT_EQ(r.at("subtotal"), 100.0);
    EXPECT_EQ(r.at("tax_amount"), 15.0);
    EXPECT_EQ(r.at("total"), 115.0);
    EXPECT_EQ(r.at("tax_rate"), 15.0);
    // All six carry the initial hash, not the hash of the document before: a draft has no invoice
    // hash yet, so it cannot move the chain on.
    EXPECT_EQ(r.at("previous_invoice_hash"), store::ZATCA_INITIAL_PIH);
    EXPECT_EQ(r.at("invoice_hash"), "");
    EXPECT_EQ(r.at("status"), "draft_unsigned");
    EXPECT_EQ(r.at("zatca_response"), "");
    EXPECT_EQ(r.at("created_at"), server::now_iso());
    EXPECT_EQ(r.at("document_kind"), e.kind);
    EXPECT_EQ(r.at("report_mode"), e.mode);
    EXPECT_EQ(r.at("document_code"), e.code);
    EXPECT_EQ(r.at("subtype_code"), e.subtype);
    EXPECT_EQ(r.at("buyer_id"), e.buyer);
    EXPECT_EQ(r.at("buyer_name"), e.buyer_name);
    EXPECT_EQ(r.at("buyer_vat"), e.buyer_vat);
    // An invoice stores null as its reference id but an empty string as its reference uuid.
    EXPECT_EQ(r.at("reference_invoice_id"), invoice ? Json(nullptr) : Json(base_invoice));
    EXPECT_EQ(r.at("reference_uuid"), invoice ? std::string() : base_uuid);
    EXPECT_FALSE(r.at("qr_base64").get<std::string>().empty());
    const std::string xml = r.at("xml_draft");
    // The digest covers exactly the XML as stored, so changing one without the other breaks the
    // pair.
    EXPECT_EQ(r.at("draft_sha256"), crypto::sha256_hex(xml));
    EXPECT_EQ(r.at("validation_json"), validation);
    EXPECT_EQ(r.at("compliance_request_id"), kRid);
    EXPECT_EQ(r.at("xml_signed"), "");
    // The sandbox seller: sample registration under OTH, the sandbox address, the digits of the VAT.
    EXPECT_NE(xml.find(">1010010000<"), std::string::npos);
    EXPECT_NE(xml.find("schemeID=\"OTH\""), std::string::npos);
    EXPECT_NE(xml.find("Olaya Street"), std::string::npos);
    EXPECT_NE(xml.find(">310122393500003<"), std::string::npos);
    // The company's own registration and street must be absent, not merely joined by the sandbox
    // values.
    EXPECT_EQ(xml.find("7001234567"), std::string::npos);
    EXPECT_EQ(xml.find("طريق الملك فهد"), std::string::npos);
    EXPECT_NE(xml.find("Tavek Pro ZATCA Sandbox Compliance Test"), std::string::npos);
    // A note must also name its invoice in the XML, by the readable number and not only through
    // the reference columns.
    if (!invoice) {
      EXPECT_NE(xml.find(">" + row(base_invoice).at("invoice_number").get<std::string>() + "<"),
                std::string::npos);
    }
    audit.push_back(std::string("إنشاء مستند اختبار Compliance ") + e.mode + "/" + e.kind + " — " + e.number);
  }
  // Six documents used 1 to 6, so 7 comes next, while the hash stays at its initial value.
  EXPECT_EQ(chain()->at("next_icv"), 7);
  EXPECT_EQ(chain()->at("previous_invoice_hash"), store::ZATCA_INITIAL_PIH);
  EXPECT_EQ(audit_details("zatca_compliance_fixture"), audit);
  EXPECT_EQ(store::load_normalized_data(db(), tenant_).data["company"], company_before);
}

TEST_F(Fixtures, NotesReferToTheNewestInvoiceFixtureOfTheirModeAndRequest) {
  create("standard", "invoice");
  const std::int64_t newer = create("standard", "invoice");
  // A failed status does not rule an invoice out as the base of a note; what counts is mode,
  // request and being the newest.
  db().execute("UPDATE zatca_invoices SET status='compliance_failed' WHERE id=?", Json::array({newer}));
  // Made last on purpose: picking the newest invoice without looking at the mode would take this
  // one.
  create("simplified", "invoice");
  const store::Row note = row(create("standard", "debit"));
  EXPECT_EQ(note.at("reference_invoice_id"), newer);
  EXPECT_EQ(note.at("reference_uuid"), row(newer).at("uuid"));
  EXPECT_NE(note.at("xml_draft").get<std::string>().find(row(newer).at("invoice_number").get<std::string>()),
            std::string::npos);
}

// The seller is checked first, then the credentials, then the base invoice of a note. Cases with
// several faults prove the order: the one without flag and number also lacks credentials, and the
// credit note without a secret also lacks its invoice.
TEST_F(Fixtures, RefusalsComeInOrderAndWriteNothing) {
  const std::string seller = "أكمل بيانات البائع قبل فحص Compliance: ";
  const std::string flag = "المؤسسة غير مفعلة كمسجلة في ضريبة القيمة المضافة";
  const std::string vat = "الرقم الضريبي للبائع يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3";
  const std::string credential = "Compliance CSID غير جاهز";
  const std::string note = "يجب اجتياز فاتورة الاختبار الأساسية من نفس النوع قبل الإشعار الدائن/المدين";
  struct Case {
    const char* name;
    Json company;
    // rid, token, secret; a token or secret of "elsewhere" is sealed under another user's key.
    std::vector<std::string> credential;
    const char* kind;
    std::string message;
  };
  Json unflagged = kCompany;
  unflagged.erase("vatRegistered");
  Json bare = unflagged;
  bare.erase("vatNumber");
  const Case cases[] = {
      {"VAT flag alone", unflagged, {kRid, "t", "s"}, "invoice", seller + flag},
      {"flag and number", bare, {"", "", ""}, "invoice", seller + flag + "؛ " + vat},
      {"no request id", kCompany, {"", "t", "s"}, "invoice", credential},
      {"no secret", kCompany, {kRid, "t", ""}, "credit", credential},
      {"unreadable token", kCompany, {kRid, "elsewhere", "s"}, "invoice", credential},
      {"note without its invoice", kCompany, {kRid, "t", "s"}, "credit", note},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Company and credentials are set anew for each case; the refused calls leave no rows behind,
    // so nothing else needs a reset.
    set_company(tenant_, k.company);
    credentials(k.credential[0], k.credential[1], k.credential[2]);
    if (k.credential[1] == "elsewhere") {
      // Replaces the token just stored with one this user cannot open. It must lead to the same
      // refusal as a missing token, not to a decryption error.
      db().execute("UPDATE zatca_security_profiles SET compliance_token=? WHERE tenant_id=?",
                   Json::array({sealed_elsewhere("t"), tenant_}));
    }
    EXPECT_EQ(expect_refusal("standard", k.kind), k.message);
    EXPECT_EQ(count("zatca_invoices"), 0);
    // No chain row may appear either, or a refusal would already have started the numbering.
    EXPECT_EQ(count("zatca_invoice_chain"), 0);
    EXPECT_EQ(count("audit"), 0);
  }
}

// A new request id starts the set over: an invoice made under the old one no longer serves as a
// base, even though its mode fits.
TEST_F(Fixtures, NoteRefusedWhenItsInvoiceBelongsToAnOlderRequest) {
  create("simplified", "invoice");
  credentials("1234567890002", "t2", "s2");
  const std::int64_t invoices = count("zatca_invoices");
  const std::int64_t audits = count("audit");
  // Counts and the whole chain row are compared with their earlier state, so a refused note can
  // neither use up a number nor leave an audit entry.
  const auto chain_before = chain();
  EXPECT_EQ(expect_refusal("simplified", "credit"),
            "يجب اجتياز فاتورة الاختبار الأساسية من نفس النوع قبل الإشعار الدائن/المدين");
  EXPECT_EQ(count("zatca_invoices"), invoices);
  EXPECT_EQ(count("audit"), audits);
  EXPECT_EQ(chain(), chain_before);
}

// A missing chain row starts at 1 with the initial hash, and a stored counter of 0 is read as 1.
// Six digits are a minimum width, so 1234567 is written in full.
TEST_F(Fixtures, ChainStartsAndContinuesAsStored) {
  struct Case {
    const char* name;
    std::optional<Json> chain;  // next_icv, previous_invoice_hash; none: no row
    std::int64_t icv;
    std::string pih;
    const char* suffix;
  };
  const Case cases[] = {
      {"no row", std::nullopt, 1, store::ZATCA_INITIAL_PIH, "-000001"},
      {"next_icv 0", Json::array({0, "SEFTSA=="}), 1, "SEFTSA==", "-000001"},
      {"empty PIH", Json::array({5, ""}), 5, store::ZATCA_INITIAL_PIH, "-000005"},
      {"seven digits", Json::array({1234567, "SEFTSA=="}), 1234567, "SEFTSA==", "-1234567"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both tables are emptied so that each case meets only the chain state it sets up.
    db().execute("DELETE FROM zatca_invoices");
    db().execute("DELETE FROM zatca_invoice_chain");
    if (k.chain) {
      db().execute(
          "INSERT INTO zatca_invoice_chain(tenant_id,next_icv,previous_invoice_hash,updated_at) "
          "VALUES(?,?,?,'')",
          Json::array({tenant_, (*k.chain)[0], (*k.chain)[1]}));
    }
    const store::Row r = row(create("standard", "invoice"));
    EXPECT_EQ(r.at("icv"), k.icv);
    EXPECT_EQ(r.at("previous_invoice_hash"), k.pih);
    EXPECT_TRUE(text::ends_with(r.at("invoice_number").get<std::string>(), k.suffix));
    EXPECT_EQ(chain()->at("next_icv"), k.icv + 1);
    // The stored hash is left as it was, even when empty; only the new document gets the initial
    // hash in its place.
    EXPECT_EQ(chain()->at("previous_invoice_hash"), k.chain ? (*k.chain)[1] : Json(store::ZATCA_INITIAL_PIH));
  }
}

// Resumable means not yet passed. When the newest fixture has passed, the search falls back to the
// older one, and it finds nothing once both have passed.
TEST_F(Fixtures, FindTakesTheNewestResumableFixtureOfThePairAndRequest) {
  const std::int64_t a = create("standard", "invoice");
  const std::int64_t b = create("standard", "invoice");
  // Returns 0 when nothing is found, which lets the checks compare plain ids.
  const auto found = [&](const std::string& rid) {
    const auto r = zatca_find_resumable_compliance_fixture(db(), tenant_, rid, "standard", "invoice");
    return r ? r->at("id").get<std::int64_t>() : 0;
  };
  EXPECT_EQ(found(kRid), b);
  EXPECT_EQ(zatca_find_resumable_compliance_fixture(db(), tenant_, kRid, "standard", "credit"), std::nullopt);
  EXPECT_EQ(zatca_find_resumable_compliance_fixture(db(), tenant_, kRid, "simplified", "invoice"),
            std::nullopt);
  // A fixture stays resumable at each of these stages, so an interrupted or rejected run continues
  // with the same document and uses no new number.
  for (const char* status : {"compliance_prepare_failed", "hashed_sandbox", "signed_sandbox",
                             "compliance_submit_failed", "compliance_failed"}) {
    db().execute("UPDATE zatca_invoices SET status=? WHERE id=?", Json::array({status, b}));
    EXPECT_EQ(found(kRid), b) << status;
  }
  db().execute("UPDATE zatca_invoices SET status='compliance_pass' WHERE id=?", Json::array({b}));
  EXPECT_EQ(found(kRid), a);
  db().execute("UPDATE zatca_invoices SET status='compliance_pass' WHERE id=?", Json::array({a}));
  EXPECT_EQ(found(kRid), 0);
  // The column holds no null in this schema; the empty request id is what a null reads as.
  db().execute("UPDATE zatca_invoices SET status='draft_unsigned', compliance_request_id='' WHERE id=?",
               Json::array({a}));
  // An empty request id is matched like any other value: it finds the row without an id and does
  // not act as a wildcard.
  EXPECT_EQ(found(""), a);
  EXPECT_EQ(found(kRid), 0);
}

// A rebuild renews the issue time and the content, but keeps number, counter, uuid, buyer and
// creation time, and clears the results of the rejected attempt.
TEST_F(Fixtures, RefreshRebuildsInPlaceWithTheStoredIdentity) {
  const std::int64_t id = create("simplified", "invoice");
  const store::Row before = row(id);
  db().execute(
      "UPDATE zatca_invoices SET status='compliance_failed',invoice_hash='SEFTSA==',xml_signed='<signed/>',"
      "zatca_response='{\"http\": 400}' WHERE id=?",
      Json::array({id}));
  // Moves the chain on, as later documents would. The rebuild must use the hash stored in its own
  // row, not this newer one, and must not take another number.
  db().execute("UPDATE zatca_invoice_chain SET next_icv=9,previous_invoice_hash='T1RIRVI=' WHERE tenant_id=?",
               Json::array({tenant_}));
  // Without this step the old and new issue times would be equal and the check below could not
  // tell them apart.
  clock_.advance(3600);
  const store::Row after = refresh(id);
  for (const char* kept : {"id",
                           "icv",
                           "invoice_number",
                           "uuid",
                           "invoice_type",
                           "source_kind",
                           "source_id",
                           "currency",
                           "previous_invoice_hash",
                           "created_at",
                           "document_kind",
                           "report_mode",
                           "document_code",
                           "subtype_code",
                           "buyer_id",
                           "buyer_name",
                           "buyer_vat",
                           "reference_invoice_id",
                           "reference_uuid",
                           "compliance_request_id"}) {
    EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
  }
  EXPECT_NE(after.at("issue_at"), before.at("issue_at"));
  for (const char* cleared : {"invoice_hash", "xml_signed", "zatca_response"})
    EXPECT_EQ(after.at(cleared), "");
  EXPECT_EQ(after.at("status"), "draft_unsigned");
  EXPECT_EQ(after.at("subtotal"), 100.0);
  EXPECT_EQ(after.at("total"), 115.0);
  const std::string xml = after.at("xml_draft");
  // The first check finds the row's own hash in the XML, the second makes sure the chain's current
  // hash did not get in.
  EXPECT_NE(xml.find(store::ZATCA_INITIAL_PIH), std::string::npos);
  EXPECT_EQ(xml.find("T1RIRVI="), std::string::npos);
  EXPECT_EQ(after.at("draft_sha256"), crypto::sha256_hex(xml));
  const Json validation = json::parse(after.at("validation_json").get<std::string>());
  EXPECT_EQ(validation["rebuiltAfterValidationFailure"], true);
  // The recorded length must match the QR text rebuilt with the document, not the one from before
  // the rejection.
  EXPECT_EQ(validation["qrPhase1Chars"], text::length(after.at("qr_base64").get<std::string>()));
  EXPECT_EQ(validation["complianceRequestId"], kRid);
  // Still 9, so the rebuild took no number from the chain.
  EXPECT_EQ(chain()->at("next_icv"), 9);
  EXPECT_EQ(audit_details("zatca_compliance_fixture_rebuild"),
            std::vector<std::string>{"إعادة بناء مستند Compliance " +
                                     before.at("invoice_number").get<std::string>() +
                                     " وفق RC2.9.6 بعد رفض تحقق سابق"});
}

// Creating a note without a base invoice is refused, but rebuilding one is not. It takes the
// newest invoice left, and when none is left it goes out without a reference.
TEST_F(Fixtures, RefreshOfANoteReplacesOrDropsAMissingReference) {
  const std::int64_t older = create("standard", "invoice");
  const std::int64_t newer = create("standard", "invoice");
  const std::int64_t note = create("standard", "credit");
  db().execute("DELETE FROM zatca_invoices WHERE id=?", Json::array({newer}));
  std::string xml = refresh(note).at("xml_draft");
  // The search includes the closing tags, so the number must stand inside the reference block and
  // not just somewhere in the XML.
  EXPECT_NE(xml.find(">" + row(older).at("invoice_number").get<std::string>() +
                     "</cbc:ID>\n    </cac:InvoiceDocumentReference>"),
            std::string::npos);
  EXPECT_EQ(row(note).at("reference_invoice_id"), newer);  // the stored reference columns stay

  // With both invoices gone the whole reference element has to disappear, and the rebuild still
  // ends as a draft.
  db().execute("DELETE FROM zatca_invoices WHERE id=?", Json::array({older}));
  xml = refresh(note).at("xml_draft");
  EXPECT_EQ(xml.find("BillingReference"), std::string::npos);
  EXPECT_EQ(row(note).at("status"), "draft_unsigned");
}

// Changing a returned buyer must not affect later calls, or one document could alter the next. A
// mode other than "standard" gets the consumer buyer, even an unknown one.
TEST_F(Fixtures, FixtureBuyersAreFreshCopies) {
  Json a = zatca_compliance_fixture_buyer("standard");
  a["name"] = "changed";
  EXPECT_EQ(zatca_compliance_fixture_buyer("standard")["name"], "Tavek Sandbox Buyer");
  EXPECT_EQ(zatca_compliance_fixture_buyer("simplified").size(), 10u);
  EXPECT_EQ(zatca_compliance_fixture_buyer("anything")["id"], "ZATCA-COMPLIANCE-B2C");
}

}  // namespace
}  // namespace tavek::einvoice::detail
