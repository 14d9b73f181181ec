/*
 * Exercises zatca_create_draft against an SQLite store and pins down what it writes, what it
 * refuses and how successive documents link into a chain. Tests store company and client data
 * through the fixture's connection; draft() commits that and creates the document inside a locked
 * section, and results are read from the returned view and from the tables. A tenant's unsigned
 * document blocks its next draft, so a test signs or deletes one draft before making another for
 * that tenant. Signing also hands the document's hash to the chain, where the next draft picks it
 * up.
 */
#include "server/einvoice/chain/drafts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/chain/invoice_chain.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/chain/sign_like_signing.h"
#include "tests/store/security_store_world.h"
#include "tests/support/locked_run.h"

namespace tavek::einvoice::detail {
namespace {

// A seller complete enough to pass the checks. It has no vatRate, so drafts that name no rate fall
// back to 15; cases that need a gap or another rate overlay it with merged().
const Json kCompany = {{"name", "مؤسسة النخبة"},          {"vatRegistered", true},
                       {"vatNumber", "310122393500003"},  {"commercialRegistration", "1010101010"},
                       {"zatcaStreet", "طريق الملك فهد"}, {"zatcaBuilding", "1234"},
                       {"zatcaAdditionalNumber", "5678"}, {"zatcaDistrict", "العليا"},
                       {"zatcaPostal", "12345"},          {"zatcaRegion", "الرياض"},
                       {"zatcaCity", "الرياض"},           {"zatcaCountry", "SA"}};
const Json kBusiness = {{"id", "c1"},
                        {"name", "شركة العميل"},
                        {"buyerType", "business"},
                        {"buyerVat", "311111111111113"},
                        {"buyerStreet", "شارع التحلية"},
                        {"buyerBuilding", "4321"},
                        {"buyerAdditionalNumber", "8765"},
                        {"buyerDistrict", "السلامة"},
                        {"buyerPostal", "23525"},
                        {"buyerRegion", "مكة"},
                        {"buyerCity", "جدة"},
                        {"buyerCountry", "SA"}};
// The id is a number here while payloads send the text "7", so these drafts also depend on client
// ids being compared in text form.
const Json kPerson = {{"id", 7}, {"name", "سالم"}};

// Takes base by value, so the shared constants stay unchanged. A key in extra replaces the one in
// base, and a new key is added.
Json merged(Json base, const Json& extra) {
  for (const auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

// Sets up two tenants, of which only the first gets a company and clients at the start. The second
// serves to show that one tenant's documents cannot be referenced by another.
class Drafts : public store::testing::SecurityStoreWorld {
 protected:
  void SetUp() override {
    SecurityStoreWorld::SetUp();
    tenant_ = add_tenant("TV-000001", "");
    other_ = add_tenant("TV-000002", "");
    document(kCompany, Json::array({kBusiness, kPerson, Json{{"name", "بلا رقم"}}}));
  }
  // Builds a fresh data set on each call, so clients from an earlier call have to be passed again
  // if a case needs them. A tenant of 0 stands for the main one. The write is left to be committed
  // by draft() or by the test.
  void document(const Json& company, const Json& clients, std::int64_t tenant = 0) {
    Json data = store::empty_data("مؤسسة");
    data["company"] = company;
    data["clients"] = clients;
    store::persist_normalized_data(db(), tenant ? tenant : tenant_, data);
  }
  // A draft as its route makes it, once the fixture's own writes are committed.
  Json draft(const Json& payload, std::int64_t tenant = 0) {
    return tavek::testing::run_locked_after(db(), [&](store::LockedConnection& c) {
      return zatca_create_draft(c, tenant ? tenant : tenant_, payload);
    });
  }
  // Marks the draft as signed with the given hash and makes that hash the chain's previous one.
  // Without this step the tenant's next draft is refused.
  void sign(const Json& id, const std::string& hash) {
    testing::sign_like_signing(db(), tenant_, id.get<std::int64_t>(), hash);
  }
  std::int64_t count(const std::string& sql) { return db().query_one(sql)->begin()->get<std::int64_t>(); }
  // Needs an existing chain row, which the first draft creates. A test that expects no row has to
  // query the table itself.
  Json chain() {
    return *db().query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", Json::array({tenant_}));
  }

  // Time stands still, so timestamps computed by a test after the draft was made still equal the
  // stored ones.
  clock::FixedClock clock_{1767254400.0};
  std::int64_t tenant_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(Drafts, FirstDraftOpensTheChain) {
  const Json v = draft({{"clientId", "c1"}, {"baseAmount", "100"}, {"description", "  صيانة مكيفات  "}});
  const Json c = chain();
  // The counter holds the next free value: the draft took 1 and left 2. The previous hash stays at
  // its initial value because an unsigned draft has no hash to pass on.
  EXPECT_EQ(c["next_icv"], 2);
  EXPECT_EQ(c["previous_invoice_hash"], store::ZATCA_INITIAL_PIH);

  const Json r = *db().query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({v["id"]}));
  const std::string number = "INV-TV-000001-000001";
  // The amount arrives as the text "100" and is stored as a number: 15 percent of 100 is 15, which
  // gives a total of 115. The buyer is a business and no mode is given, hence standard mode.
  const Json expected = {{"tenant_id", tenant_},
                         {"icv", 1},
                         {"invoice_number", number},
                         {"invoice_type", "tax"},
                         {"source_kind", "manual"},
                         {"source_id", ""},
                         {"issue_at", server::now_iso_offset()},
                         {"currency", "SAR"},
                         {"subtotal", 100.0},
                         {"tax_amount", 15.0},
                         {"total", 115.0},
                         {"tax_rate", 15.0},
                         {"previous_invoice_hash", store::ZATCA_INITIAL_PIH},
                         {"invoice_hash", ""},
                         {"status", "draft_unsigned"},
                         {"zatca_response", ""},
                         {"created_at", server::now_iso()},
                         {"document_kind", "invoice"},
                         {"report_mode", "standard"},
                         {"document_code", "388"},
                         {"subtype_code", "0100000"},
                         {"buyer_id", "c1"},
                         {"buyer_name", "شركة العميل"},
                         {"buyer_vat", "311111111111113"},
                         {"reference_invoice_id", nullptr},
                         {"reference_uuid", ""},
                         {"compliance_request_id", ""},
                         {"xml_signed", ""}};
  for (const auto& [k, want] : expected.items()) EXPECT_EQ(r[k], want) << k;
  const std::string uuid = r["uuid"].get<std::string>();
  ASSERT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 opens the third group (8 + 1 + 4 + 1), which is where a
  // UUID keeps its version digit.
  EXPECT_EQ(uuid[14], '4');
  // The digest covers the exact stored bytes of the XML, so any later change to that text, even in
  // white space, would no longer match it.
  EXPECT_EQ(r["draft_sha256"], crypto::sha256_hex(r["xml_draft"].get<std::string>()));
  EXPECT_NE(r["xml_draft"].get<std::string>().find("صيانة مكيفات</cbc:Name>"), std::string::npos);
  // Compared as text, so member order and the spaces after colons and commas count too. The five
  // tags listed as present are the ones decoded from the QR code at the end of this test.
  EXPECT_EQ(
      r["validation_json"],
      R"({"xmlWellFormed": true, "sellerReady": true, "buyerReady": true, "totalsMatch": true, )"
      R"("ublFoundation": true, "securityComplete": false, "qrTagsPresent": [1, 2, 3, 4, 5], )"
      R"("qrTagsMissing": [6, 7, 8, 9], "note": "مسودة UBL 2.1 محلية غير موقعة؛ لا ترسل إلى ZATCA قبل مرحلة CSID والتوقيع."})");
  const Json audit = *db().query_one(
      "SELECT actor, action, detail FROM audit WHERE tenant_id=? ORDER BY id DESC", Json::array({tenant_}));
  EXPECT_EQ(audit, Json({{"actor", "tenant"},
                         {"action", "zatca_draft"},
                         {"detail", "تم إنشاء مسودة UBL غير موقعة " + number + " — ICV 1 — standard"}}));

  // The view: thirty members, then the XML.
  std::vector<std::string> keys;
  // Collects the keys in iteration order, which makes the comparison sensitive to the order of
  // members as well as to their names.
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "icv",
                                            "invoiceNumber",
                                            "uuid",
                                            "invoiceType",
                                            "documentKind",
                                            "mode",
                                            "documentCode",
                                            "subtypeCode",
                                            "sourceKind",
                                            "sourceId",
                                            "issueAt",
                                            "currency",
                                            "subtotal",
                                            "taxAmount",
                                            "total",
                                            "taxRate",
                                            "previousInvoiceHash",
                                            "invoiceHash",
                                            "draftSha256",
                                            "qrBase64",
                                            "hasSignedXml",
                                            "status",
                                            "buyerId",
                                            "buyerName",
                                            "buyerVat",
                                            "referenceInvoiceId",
                                            "referenceUuid",
                                            "validation",
                                            "createdAt",
                                            "xmlDraft",
                                            "xmlSigned"}));
  EXPECT_EQ(v["xmlDraft"], r["xml_draft"]);
  EXPECT_EQ(v["xmlSigned"], "");
  EXPECT_EQ(v["hasSignedXml"], false);

  // Phase-one QR: seller, VAT number, time, total, tax.
  const std::string qr = encoding::base64_decode_lenient(r["qr_base64"].get<std::string>());
  std::vector<std::pair<int, std::string>> tags;
  // Each entry is a tag byte, a length byte and then that many bytes of value, so "115.00" takes 8
  // bytes in all. Lengths count bytes, not characters, which matters for the Arabic seller name.
  // The bytes go through unsigned char because a plain char may be signed and would turn lengths
  // above 127 negative.
  for (std::size_t i = 0; i + 2 <= qr.size();) {
    const int tag = static_cast<unsigned char>(qr[i]);
    const std::size_t len = static_cast<unsigned char>(qr[i + 1]);
    tags.emplace_back(tag, qr.substr(i + 2, len));
    i += 2 + len;
  }
  // The QR code carries the issue time without its offset: ten characters of date, the T and eight
  // of time make the 19 that are kept.
  EXPECT_EQ(tags,
            (std::vector<std::pair<int, std::string>>{{1, "مؤسسة النخبة"},
                                                      {2, "310122393500003"},
                                                      {3, r["issue_at"].get<std::string>().substr(0, 19)},
                                                      {4, "115.00"},
                                                      {5, "15.00"}}));
}

TEST_F(Drafts, ChainCountersAndHashes) {
  // Stored chain rows that need care: a counter of 0 is taken as 1, an empty hash is replaced by
  // the initial one, and the six-digit padding of the number is a minimum, so 1234567 keeps all
  // its digits.
  const struct {
    const char* name;
    Json next_icv;
    std::string hash;
    std::int64_t icv;
    std::string number_tail;
    std::string pih;
  } cases[] = {
      {"counter 0", 0, "SEFTSA==", 1, "-000001", "SEFTSA=="},
      {"empty hash", 5, "", 5, "-000005", store::ZATCA_INITIAL_PIH},
      {"seven digits", 1234567, "SEFTSA==", 1234567, "-1234567", "SEFTSA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The draft of the previous round is still unsigned and would block this one.
    db().execute("DELETE FROM zatca_invoices WHERE status='draft_unsigned'");
    db().execute(
        "INSERT OR REPLACE INTO zatca_invoice_chain(tenant_id,next_icv,previous_invoice_hash) VALUES(?,?,?)",
        Json::array({tenant_, c.next_icv, c.hash}));
    // The previous round's chain row has just been replaced, so this draft starts from exactly the
    // counter and hash of the case.
    const Json v = draft({{"clientId", "7"}, {"baseAmount", 10}});
    EXPECT_EQ(v["icv"], c.icv);
    EXPECT_TRUE(v["invoiceNumber"].get<std::string>().ends_with(c.number_tail)) << v["invoiceNumber"];
    EXPECT_EQ(v["previousInvoiceHash"], c.pih);
    EXPECT_EQ(chain()["next_icv"], c.icv + 1);
  }
  // After signing, the next draft cites the signed document's hash and takes the next counter value.
  db().execute("DELETE FROM zatca_invoices");
  // With the chain row gone too, the next draft opens the chain again at 1, which is why the one
  // after it must get 2.
  db().execute("DELETE FROM zatca_invoice_chain");
  const Json first = draft({{"clientId", "7"}, {"baseAmount", 10}});
  sign(first["id"], "aGFzaC0x");
  const Json second = draft({{"clientId", "7"}, {"baseAmount", 10}});
  EXPECT_EQ(second["icv"], 2);
  EXPECT_EQ(second["previousInvoiceHash"], "aGFzaC0x");
  EXPECT_EQ(chain()["previous_invoice_hash"], "aGFzaC0x");
}

TEST_F(Drafts, RefusalsWriteNothing) {
  // A referenced invoice of another client and one of another tenant.
  const Json own = draft({{"clientId", "c1"}, {"baseAmount", 10}});
  // Signed so that it can stand as a referenced original and does not itself block the drafts
  // tried below.
  sign(own["id"], "aA==");
  document(kCompany, Json::array({kBusiness}), other_);
  // Left unsigned on purpose of the case alone: it holds up only its own tenant, as the refusals
  // below still give their own messages.
  const Json foreign = draft({{"clientId", "c1"}, {"baseAmount", 10}}, other_);
  const std::string own_id = std::to_string(own["id"].get<std::int64_t>());

  // Six seller errors, of which the message lists the first four.
  const Json six_gaps = merged(kCompany, {{"zatcaStreet", ""},
                                          {"zatcaBuilding", ""},
                                          {"zatcaDistrict", ""},
                                          {"zatcaPostal", ""},
                                          {"zatcaCity", ""},
                                          {"zatcaCountry", "S"}});
  // Amounts are rounded to two decimals before the check, so 0.004 becomes 0.00 and is refused.
  // With both a zero base and a rate of 200, the base is reported. A boolean true does not pass as
  // the number 1, neither as a rate nor as a reference. The 20-digit reference exceeds the largest
  // signed 64-bit value, 9223372036854775807, and is answered like an id that does not exist.
  const struct {
    const char* name;
    Json company;
    Json payload;
    std::string message;
  } cases[] = {
      {"seller lists four",
       six_gaps,
       {{"clientId", "7"}, {"baseAmount", 10}},
       "أكمل إعدادات فاتورة أولًا: اسم شارع عنوان البائع مطلوب؛ رقم مبنى البائع يجب أن يتكون من 4 أرقام؛ "
       "حي البائع مطلوب؛ الرمز البريدي للبائع يجب أن يتكون من 5 أرقام"},
      {"unknown client", kCompany, {{"clientId", "nobody"}, {"baseAmount", 10}}, "اختر عميلًا صحيحًا للفاتورة"},
      {"blank id beside an id-less client", kCompany, {{"baseAmount", 10}}, "اختر عميلًا صحيحًا للفاتورة"},
      {"standard buyer gaps",
       kCompany,
       {{"clientId", "b"}, {"baseAmount", 10}},
       "أكمل بيانات المشتري: شارع المشتري مطلوب للفاتورة القياسية؛ مدينة المشتري مطلوبة للفاتورة القياسية؛ "
       "رقم مبنى المشتري داخل السعودية يجب أن يتكون من 4 أرقام؛ الرقم الإضافي لعنوان المشتري داخل السعودية "
       "يجب أن يتكون من 4 أرقام"},
      {"kind",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"kind", "refund"}},
       "نوع المستند الإلكتروني غير صحيح"},
      {"base 0.004",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 0.004}},
       "قيمة الفاتورة قبل الضريبة يجب أن تكون أكبر من صفر"},
      {"base abc",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", "abc"}},
       "قيمة الفاتورة قبل الضريبة يجب أن تكون أكبر من صفر"},
      {"base and rate",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 0}, {"taxRate", 200}},
       "قيمة الفاتورة قبل الضريبة يجب أن تكون أكبر من صفر"},
      {"rate 100.01",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"taxRate", 100.01}},
       "نسبة الضريبة غير صحيحة"},
      {"rate -1",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"taxRate", -1}},
       "نسبة الضريبة غير صحيحة"},
      {"rate abc",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"taxRate", "abc"}},
       "نسبة الضريبة غير صحيحة"},
      {"rate true",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"taxRate", true}},
       "نسبة الضريبة غير صحيحة"},
      {"company 15%",
       merged(kCompany, {{"vatRate", "15%"}}),
       {{"clientId", "7"}, {"baseAmount", 10}},
       "نسبة الضريبة غير صحيحة"},
      {"zatca_x",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"sourceKind", "zatca_x"}},
       "مصدر المستند محجوز لمستندات اختبار ZATCA"},
      {"reference missing",
       kCompany,
       {{"clientId", "c1"}, {"baseAmount", 10}, {"kind", "credit"}},
       "اختر الفاتورة الأصلية للإشعار الدائن/المدين"},
      {"reference abc",
       kCompany,
       {{"clientId", "c1"}, {"baseAmount", 10}, {"kind", "credit"}, {"referenceInvoiceId", "abc"}},
       "اختر الفاتورة الأصلية للإشعار الدائن/المدين"},
      {"reference true",
       kCompany,
       {{"clientId", "c1"}, {"baseAmount", 10}, {"kind", "debit"}, {"referenceInvoiceId", true}},
       "اختر الفاتورة الأصلية للإشعار الدائن/المدين"},
      {"reference of another tenant",
       kCompany,
       {{"clientId", "c1"}, {"baseAmount", 10}, {"kind", "credit"}, {"referenceInvoiceId", foreign["id"]}},
       "الفاتورة الأصلية غير موجودة"},
      {"reference of another client",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"kind", "credit"}, {"referenceInvoiceId", own_id}},
       "المشتري يجب أن يطابق الفاتورة الأصلية"},
      {"reference of 20 digits",
       kCompany,
       {{"clientId", "c1"},
        {"baseAmount", 10},
        {"kind", "credit"},
        {"referenceInvoiceId", "12345678901234567890"}},
       "الفاتورة الأصلية غير موجودة"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A business buyer with a name and nothing of its address.
    const Json gapped = {{"id", "b"}, {"name", "شركة"}, {"buyerType", "business"}};
    // The whole client list is stored again for each case, including the client without an id: a
    // payload without clientId must not match it.
    document(c.company, Json::array({kBusiness, kPerson, Json{{"name", "بلا رقم"}}, gapped}));
    db().commit();
    // The section keeps what a refused draft wrote, so anything written would be committed and move
    // the data version that this connection sees of the others.
    const std::int64_t before = count("PRAGMA data_version");
    try {
      draft(c.payload);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // SQLite changes this value only for commits made by other connections. The fixture's own
    // commits leave it alone, so a difference could come only from the connection that ran the
    // draft.
    EXPECT_EQ(count("PRAGMA data_version"), before);
  }
}

// The counter's uniqueness is the backstop when the lock does not keep two drafts apart (it is
// recursive: a section started inside another's work on the same thread takes it again): both read
// the same free counter value, the one that stores first commits, and the other's insert then fails
// as a database error instead of storing a second document under the same value.
TEST_F(Drafts, WithoutTheLockTwoConnectionsLeaveOneRecord) {
  // Takes counter value 1 and is signed, so both competing drafts find 2 free and no unsigned
  // document stops either. The amounts 10, 20 and 30 tell the three drafts apart in the rows
  // checked at the end.
  const Json first = draft({{"clientId", "7"}, {"baseAmount", 10}});
  sign(first["id"], "aGFzaC0x");
  // The section below is opened directly, not through draft(), so the fixture's writes have to be
  // committed here for other connections to see them.
  db().commit();

  // The other draft runs, in a section of its own, as the insert of this one begins: after this one
  // has read the counter value and before it stores anything.
  struct Interleave {
    std::function<void()> run;
    bool done = false;
  } interleave;
  Json second;
  interleave.run = [&] {
    try {
      second = draft({{"clientId", "7"}, {"baseAmount", 20}});
    } catch (const std::exception& e) {  // nothing may unwind through the database's own frames
      ADD_FAILURE() << e.what();
    }
  };
  // SQLite calls this as a statement starts to run and, for this event, passes the SQL text as the
  // last argument. The lambda captures nothing because it has to convert to a plain C function
  // pointer.
  const auto on_statement = [](unsigned, void* arg, void*, void* sql) -> int {
    auto* i = static_cast<Interleave*>(arg);
    // The opening parenthesis in the prefix ties it to this one table. The flag is set before the
    // nested draft runs, so the hook cannot start a second one.
    if (!i->done &&
        std::string_view(static_cast<const char*>(sql)).starts_with("INSERT INTO zatca_invoices(")) {
      i->done = true;
      i->run();
    }
    return 0;
  };
  std::string outcome;
  try {
    store::locked_section([&](store::LockedConnection& c) {
      sqlite3* handle = c.raw().getHandle();
      sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, on_statement, &interleave);
      // The handle goes back to the pool with the section's end: without the hook.
      struct Untrace {
        sqlite3* handle;
        // Runs during unwinding as well, and that is the path expected here, since the outer
        // insert throws. An empty mask and a null callback switch tracing off.
        ~Untrace() { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
      } untrace{handle};
      zatca_create_draft(c, tenant_, {{"clientId", "7"}, {"baseAmount", 30}});
    });
    // Three outcomes are kept apart: accepted, refused by the draft's own checks, or failed in the
    // database. The ValueError handler comes first so that a refusal is not reported as a database
    // error.
    outcome = "accepted";
  } catch (const ValueError& e) {
    outcome = std::string("refused: ") + e.what();
  } catch (const std::exception& e) {
    outcome = std::string("database: ") + e.what();
  }
  EXPECT_TRUE(interleave.done);
  EXPECT_TRUE(outcome.starts_with("database: ")) << outcome;
  EXPECT_NE(outcome.find("UNIQUE"), std::string::npos) << outcome;

  const auto rows = db().query("SELECT icv, subtotal FROM zatca_invoices WHERE tenant_id=? ORDER BY icv",
                               Json::array({tenant_}));
  // Value 2 belongs to the nested draft with 20, and the one with 30 has left no row.
  EXPECT_EQ(rows, (std::vector<store::Row>{Json{{"icv", 1}, {"subtotal", 10.0}},
                                           Json{{"icv", 2}, {"subtotal", 20.0}}}));
  EXPECT_EQ(second["icv"], 2);
  // The failed draft neither moved the counter to 4 nor added an audit entry: the two entries
  // counted next belong to the drafts with 10 and 20.
  EXPECT_EQ(chain()["next_icv"], 3);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='zatca_draft'"), 2);
}

TEST_F(Drafts, AnUnsignedRecordBlocksTheNextNamingTheLowest) {
  // The record with counter 9 is inserted first and the one with 4 second, so naming INV-4 shows
  // that the counter decides and not the order of insertion. Writing the rows directly also leaves
  // the tenant without a chain row.
  db().execute(
      "INSERT INTO "
      "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,status,created_at)"
      " VALUES(?,9,'CMP-9','u9','388','zatca_compliance_fixture','x','draft_unsigned','x'),"
      "(?,4,'INV-4','u4','388','manual','x','draft_unsigned','x')",
      Json::array({tenant_, tenant_}));
  db().commit();
  EXPECT_THROW(
      {
        try {
          draft({{"clientId", "7"}, {"baseAmount", 10}});
        } catch (const ValueError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "يوجد مستند غير موقع سابق (INV-4). وقّعه أو أكمل فحصه قبل إنشاء المستند التالي حتى يبقى "
                    "PIH صحيحًا.");
          // Thrown again so that EXPECT_THROW sees it; the inner handler is there only to check
          // the message.
          throw;
        }
      },
      ValueError);
  // The refusal came before the chain was opened, so no counter value was used up.
  EXPECT_FALSE(db().query_one("SELECT 1 FROM zatca_invoice_chain"));
}

TEST_F(Drafts, AcceptedVariants) {
  // Fifty characters longer than the part of a description that is kept.
  const std::string long_text(250, 'd');
  // Pairs of near-identical input show where the rules part. An absent mode gives a business buyer
  // standard, but " standard" is not trimmed and ends as simplified. A null rate falls back to the
  // company's 5, while empty text counts as 0. A rate of 100 is still allowed and doubles 10 to
  // 20. 0.005 rounds up to 0.01, just enough to be accepted. The reserved source prefix is matched
  // in lower case only, so ZATCA_x passes.
  const struct {
    const char* name;
    Json company;
    Json payload;
    // Only the members listed here are compared; the rest of the view is left to the first test.
    Json expect;  // view members
  } cases[] = {
      {"Credit in capitals",
       kCompany,
       {{"clientId", "c1"}, {"baseAmount", 10}, {"kind", "Credit"}, {"referenceInvoiceId", "REF"}},
       {{"documentKind", "credit"}, {"documentCode", "381"}}},
      {"STANDARD",
       kCompany,
       {{"clientId", "c1"}, {"baseAmount", 10}, {"mode", "STANDARD"}},
       {{"mode", "standard"}}},
      {"leading blank",
       kCompany,
       {{"clientId", "c1"}, {"baseAmount", 10}, {"mode", " standard"}},
       {{"mode", "simplified"}, {"invoiceType", "simplified"}}},
      {"business without mode", kCompany, {{"clientId", "c1"}, {"baseAmount", 10}}, {{"mode", "standard"}}},
      {"0.005", kCompany, {{"clientId", "7"}, {"baseAmount", 0.005}}, {{"subtotal", 0.01}}},
      {"rate absent", kCompany, {{"clientId", "7"}, {"baseAmount", 10}}, {{"taxRate", 15.0}}},
      {"rate null, vatRate 5",
       merged(kCompany, {{"vatRate", 5}}),
       {{"clientId", "7"}, {"baseAmount", 10}, {"taxRate", nullptr}},
       {{"taxRate", 5.0}}},
      {"rate empty text",
       merged(kCompany, {{"vatRate", 5}}),
       {{"clientId", "7"}, {"baseAmount", 10}, {"taxRate", ""}},
       {{"taxRate", 0.0}}},
      {"rate 100",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"taxRate", 100}},
       {{"taxRate", 100.0}, {"total", 20.0}}},
      {"40-character source kind",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"sourceKind", std::string(40, 'k')}},
       {{"sourceKind", std::string(30, 'k')}}},
      {"ZATCA_x",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"sourceKind", "ZATCA_x"}},
       {{"sourceKind", "ZATCA_x"}}},
      {"invoice given a reference",
       kCompany,
       {{"clientId", "7"}, {"baseAmount", 10}, {"referenceInvoiceId", 1}},
       {{"referenceInvoiceId", nullptr}, {"referenceUuid", ""}}},
  };
  // Created before the loop because its id is not known when the table is written. The text "REF"
  // in a payload marks where that id, as text, has to go.
  const Json ref = draft({{"clientId", "c1"}, {"baseAmount", 10}});
  sign(ref["id"], "cmVm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    document(c.company, Json::array({kBusiness, kPerson}));
    Json payload = c.payload;
    if (payload.value("referenceInvoiceId", Json()) == "REF")
      payload["referenceInvoiceId"] = std::to_string(ref["id"].get<std::int64_t>());
    const Json v = draft(payload);
    for (const auto& [k, want] : c.expect.items()) EXPECT_EQ(v[k], want) << k;
    // Frees the tenant for the next round, which would otherwise be refused because of this
    // unsigned draft.
    sign(v["id"], "aA==");
  }
  // Descriptions: blanks give the default, long text is cut to 200.
  for (const auto& [given, stored] : std::vector<std::pair<Json, std::string>>{
           {"   ", "خدمات صيانة"}, {long_text, std::string(200, 'd')}}) {
    const Json v = draft({{"clientId", "7"}, {"baseAmount", 10}, {"description", given}});
    // The search includes both tags, so it matches only if the name is exactly the stored text; a
    // description cut at 201 characters would not be found.
    EXPECT_NE(v["xmlDraft"].get<std::string>().find("<cbc:Name>" + stored + "</cbc:Name>"),
              std::string::npos);
    sign(v["id"], "aA==");
  }
}

}  // namespace
}  // namespace tavek::einvoice::detail
