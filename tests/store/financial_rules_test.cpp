/*
 * Checks whether a tenant's contracts and receipts may go from what is stored to what is newly
 * sent, and which message answers when they may not. Tests start from base_document, which breaks
 * no rule, and alter it. prepare then fills in the server fields, because the rules compare them
 * and measure time by them. check gives only the verdict, while save also stores an accepted
 * document, so a test that needs history calls save first and check afterwards. Time passes only
 * when a test moves the fixed clock.
 */
#include "server/store/financial_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "server/store/customer_docs.h"
#include "server/store/receipts.h"
#include "server/store/tenant_data.h"
#include "tenant_data_world.h"
#include "tests/support/locked_run.h"

namespace tavek::store {
namespace {

// The moment the clock starts at. Tests measure from here: 86400 seconds later, a receipt saved at
// kT0 is exactly 24 hours old.
constexpr double kT0 = 1750000000;

// An accepted document has an empty message, so one string comparison covers both verdicts.
constexpr const char* kOk = "";
// The same wording is expected in document_save_test.cpp, in RefusalsInOrderWriteNothing; a
// changed message has to be changed in both places.
constexpr const char* kStoredReceiptDeleted =
    "لا يمكن حذف إيصال أو سند تصحيح محفوظ؛ أنشئ حركة عكس أو استرداد أو تصحيح مالي مستقلة";
constexpr const char* kStoredReceiptChanged =
    "لا يمكن تعديل سجل مالي محفوظ؛ أنشئ عكسًا أو استردادًا أو تصحيحًا ماليًا مستقلًا بدل تغيير السجل الأصلي";
constexpr const char* kReversalTooLate =
    "انتهت مهلة العكس المباشر البالغة 24 ساعة؛ استخدم التصحيح المالي أو الاسترداد";
constexpr const char* kCorrectionTooEarly =
    "التصحيح المالي متاح بعد انتهاء مهلة العكس المباشر؛ خلال أول 24 ساعة استخدم العكس إذا كان الإيصال مسجلًا "
    "بالخطأ";
constexpr const char* kNoRegistrationTime =
    "تعذر إثبات وقت تسجيل الإيصال الأصلي؛ العكس المباشر غير متاح واستخدم التصحيح المالي أو الاسترداد";
constexpr const char* kMixedModes =
    "لا يمكن خلط العكس والاسترداد والتصحيح المالي على الإيصال نفسه؛ اختر مسارًا محاسبيًا واحدًا";
constexpr const char* kFrozenContractChanged =
    "لا يمكن تعديل عقد عميل بعد تثبيت محضر الإنهاء؛ أنشئ مستندًا لاحقًا مستقلًا عند الحاجة";
constexpr const char* kSettlementOverLimit = "إجمالي سندات سداد الإنهاء يتجاوز المتبقي المستحق للمؤسسة";

// The defaults fit the open contract k1 of base_document and its client. There is no receipt
// number, document reference or registration time, so receipts built here do not collide with each
// other on those members.
Json receipt(const std::string& id, const std::string& kind, double amount,
             const std::string& contract = "k1", const std::string& client = "c1") {
  Json r = {
      {"id", id}, {"entryType", kind}, {"amount", amount}, {"contractId", contract}, {"clientId", client}};
  // These kinds are refused without a reason, so one is filled in and a case reaches the rule it
  // is about.
  if (kind == "reversal" || kind == "refund" || kind == "correction") r["reason"] = "خطأ في التسجيل";
  return r;
}

// Contract and client must be those of the original receipt. The defaults suit p1; an adjustment
// of s1 has to pass k2 and c2.
Json adjustment(const std::string& id, const std::string& kind, double amount, const std::string& original,
                const std::string& contract = "k1", const std::string& client = "c1") {
  Json r = receipt(id, kind, amount, contract, client);
  r["originalReceiptId"] = original;
  return r;
}

// Two clients; an open contract k1 and a terminated contract k2 (earned 500 of 1000); one payment on
// k1 and one settlement on k2. Every rule holds.
Json base_document() {
  // The amounts leave known room for the cases: p1 can take adjustments up to 100, and k2 has 500
  // earned with 100 settled, so 400 is still owed. The reference T-1 stands in both the
  // termination and s1, and the two must agree.
  return Json{
      {"company", Json::object()},
      {"clients", Json::array({{{"id", "c1"}, {"name", "عميل"}}, {{"id", "c2"}, {"name", "عميل ثان"}}})},
      {"contracts", Json::array({{{"id", "k1"},
                                  {"clientId", "c1"},
                                  {"contractNumber", "CN-1"},
                                  {"value", 1000},
                                  {"status", "active"}},
                                 {{"id", "k2"},
                                  {"clientId", "c2"},
                                  {"contractNumber", "CN-2"},
                                  {"value", 1000},
                                  {"status", "ended"},
                                  {"termination",
                                   {{"effectiveDate", "2025-06-01"},
                                    {"reason", "طلب العميل"},
                                    {"earnedAmount", 500},
                                    {"documentRef", "T-1"}}}}})},
      {"customerReceipts", Json::array({{{"id", "p1"},
                                         {"entryType", "payment"},
                                         {"amount", 100},
                                         {"contractId", "k1"},
                                         {"clientId", "c1"},
                                         {"contractNumber", "CN-1"},
                                         {"receiptNumber", "R-1"},
                                         {"documentRef", "D-1"}},
                                        {{"id", "s1"},
                                         {"entryType", "settlement"},
                                         {"amount", 100},
                                         {"contractId", "k2"},
                                         {"clientId", "c2"},
                                         {"terminationDocumentRef", "T-1"}}})},
      {"events", Json::array()}};
}

// Keeps the steps of a save apart as prepare, validate and persist, so a test can stop before
// anything is stored or look at the document between two steps.
class FinancialRulesTest : public testing::TenantDataWorld {
 protected:
  // As the whole-document save prepares a document before the rules see it.
  void prepare(Json& doc) {
    // Receipts already stored get their server fields back first; otherwise a registration time
    // sent differently would count as a change to a stored receipt. The second step then gives new
    // receipts the current time, from which their 24 hours run.
    hydrate_existing_customer_receipt_server_fields(db(), 1, doc);
    stamp_new_customer_receipts(db(), 1, doc);
  }
  // The rules as the save runs them: in a locked section, once the fixture's own writes are
  // committed.
  Check validate(const Json& doc) {
    return tavek::testing::run_locked_after(
        db(), [&](LockedConnection& c) { return validate_customer_financial_transition(c, 1, doc); });
  }
  // Takes a copy, so the fields added by prepare stay out of the caller's document and the next
  // call starts from what the test wrote. Nothing is stored, and calls in a row meet the same
  // ledger.
  std::string check(Json doc) {
    prepare(doc);
    Check outcome = validate(doc);
    // A refusal without a message, or a message on an accepted document, would make the string
    // comparisons in the tests misleading.
    EXPECT_EQ(outcome.ok, outcome.message.empty());
    return outcome.message;
  }
  // Checks and, when accepted, stores the document as the save does.
  std::string save(Json doc) {
    // A refused document leaves the tables as they were, and its message is returned in the same
    // way. After an accepted one the ledger has changed, so the next call is judged against the
    // new rows.
    prepare(doc);
    Check outcome = validate(doc);
    if (outcome.ok) {
      persist_normalized_data(db(), 1, doc);
      db().commit();
    }
    return outcome.message;
  }
  // Deletes the rows directly, because the rules refuse a document that drops a stored receipt.
  // Needed between cases that use the same ids, or the next case would meet the old receipts with
  // their old times.
  void clear_ledger() {
    db().execute("DELETE FROM contracts WHERE tenant_id=1");
    db().execute("DELETE FROM customer_receipts WHERE tenant_id=1");
    db().commit();
  }
  Json& receipts(Json& doc) { return doc["customerReceipts"]; }

  clock::FixedClock clock_{kT0};
};

// No ledger is stored here, so the cases try the rules that need the document alone, plus the time
// rule at age zero. The whole message is compared, which shows not only that a document is refused
// but which rule spoke first.
TEST_F(FinancialRulesTest, DocumentsToMessagesInCheckOrder) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string message;
  };
  // The return type must be spelled as a reference: without it the inner lambda would return a
  // copy, and the edits made through k1, k2, p1 and s1 would be lost.
  auto contract = [](int i) { return [i](Json& d) -> Json& { return d["contracts"][i]; }; };
  auto rcpt = [](int i) { return [i](Json& d) -> Json& { return d["customerReceipts"][i]; }; };
  auto k1 = contract(0), k2 = contract(1);
  auto p1 = rcpt(0), s1 = rcpt(1);
  // The receipt is captured by value, as the edit runs long after the expression that built it has
  // ended.
  auto add = [](Json r) { return [r](Json& d) { d["customerReceipts"].push_back(r); }; };
  // Quotes the right termination, so only its amount is on trial. s1 has already settled 100 of
  // the 500 earned: 400 more is accepted, 400.01 is not.
  auto settlement_t1 = [](double amount) {
    Json s = receipt("s2", "settlement", amount, "k2", "c2");
    s["terminationDocumentRef"] = "T-1";
    return s;
  };

  // Amounts are compared with a small tolerance. With a contract value of 1000, 1000.0005 earned
  // passes and 1000.002 does not; against a receipt of 100, a reversal of 99.9995 counts as full
  // and 99.99 as partial. The fixed bounds have none: 1000000000.01 is refused as a receipt
  // amount.
  const std::vector<Case> cases = {
      {"sound document", [](Json&) {}, kOk},
      {"document is a list", [](Json& d) { d = Json::array(); }, "بيانات المؤسسة غير صحيحة"},
      {"lists missing", [](Json& d) { d = Json::object(); }, kOk},
      // Contracts.
      {"contract not an object", [](Json& d) { d["contracts"].push_back(7); },
       "يوجد عقد عميل بصيغة غير صحيحة"},
      {"contract without id", [&](Json& d) { k2(d).erase("id"); }, "يوجد رقم عقد داخلي مكرر أو غير صحيح"},
      {"contract id repeated as number and text",
       [&](Json& d) {
         // Ids are compared as text, so the number 7 and the text "7" are the same contract.
         k1(d)["id"] = 7;
         k2(d)["id"] = "7";
       },
       "يوجد رقم عقد داخلي مكرر أو غير صحيح"},
      {"ids differing by a space are two ids",
       [&](Json& d) {
         // Ids are not trimmed, unlike contract numbers, where " CN-1 " repeats CN-1. Each receipt
         // is pointed at its own contract in the same way, and the number 7 finds the id "7".
         k1(d)["id"] = "7";
         k2(d)["id"] = " 7";
         p1(d)["contractId"] = 7;
         s1(d)["contractId"] = " 7";
       },
       kOk},
      {"contract number repeated", [&](Json& d) { k2(d)["contractNumber"] = " CN-1 "; },
       "يوجد رقم عقد عميل مكرر"},
      {"two empty contract numbers",
       [&](Json& d) {
         // Empty numbers do not count as repeated. p1 still quotes CN-1 and is accepted, so a
         // quoted number is not held against a contract that has none.
         k1(d)["contractNumber"] = "";
         k2(d)["contractNumber"] = "";
       },
       kOk},
      {"contract value not a number", [&](Json& d) { k1(d)["value"] = "ألف"; },
       "قيمة أحد عقود العملاء غير صحيحة"},
      {"contract value negative", [&](Json& d) { k1(d)["value"] = -1; },
       "قيمة أحد عقود العملاء خارج النطاق المسموح"},
      {"contract value above the bound", [&](Json& d) { k1(d)["value"] = 1000000000.5; },
       "قيمة أحد عقود العملاء خارج النطاق المسموح"},
      {"contract value 0 and the bound",
       [&](Json& d) {
         // Both ends of the range are allowed. p1 pays 100 on a contract now worth 0 and still
         // passes, so payments are not limited by the contract value.
         k1(d)["value"] = 0;
         k2(d)["value"] = 1000000000;
       },
       kOk},
      {"contract of an unknown client", [&](Json& d) { k1(d)["clientId"] = "c9"; },
       "يوجد عقد عميل غير مرتبط بعميل موجود"},
      {"termination not an object", [&](Json& d) { k2(d)["termination"] = "نعم"; },
       "بيانات إنهاء أحد عقود العملاء غير صحيحة"},
      {"termination null needs nothing", [&](Json& d) { k1(d)["termination"] = nullptr; }, kOk},
      {"empty termination on an open contract", [&](Json& d) { k1(d)["termination"] = Json::object(); },
       "يوجد محضر إنهاء لعقد لم تُضبط حالته كمنتهي أو ملغي"},
      {"status compared exactly", [&](Json& d) { k2(d)["status"] = "Ended"; },
       "يوجد محضر إنهاء لعقد لم تُضبط حالته كمنتهي أو ملغي"},
      {"empty termination on an ended contract", [&](Json& d) { k2(d)["termination"] = Json::object(); },
       "تاريخ سريان إنهاء العقد مطلوب"},
      {"termination reason blank", [&](Json& d) { k2(d)["termination"]["reason"] = "  "; },
       "سبب إنهاء العقد مطلوب"},
      {"earned amount not a number", [&](Json& d) { k2(d)["termination"]["earnedAmount"] = "x"; },
       "قيمة الأعمال المستحقة في محضر الإنهاء غير صحيحة"},
      {"earned amount just within the tolerance",
       [&](Json& d) { k2(d)["termination"]["earnedAmount"] = 1000.0005; }, kOk},
      {"earned amount beyond the tolerance",
       [&](Json& d) { k2(d)["termination"]["earnedAmount"] = 1000.002; },
       "قيمة الأعمال المستحقة عند الإنهاء خارج نطاق قيمة العقد"},
      // Receipts, first pass.
      {"receipt not an object", [](Json& d) { d["customerReceipts"].push_back("r"); },
       "يوجد إيصال عميل بصيغة غير صحيحة"},
      {"receipt id repeated", [&](Json& d) { s1(d)["id"] = "p1"; }, "يوجد رقم إيصال داخلي مكرر أو غير صحيح"},
      {"receipt without id", [&](Json& d) { p1(d)["id"] = nullptr; },
       "يوجد رقم إيصال داخلي مكرر أو غير صحيح"},
      {"unknown entry type", [&](Json& d) { p1(d)["entryType"] = "gift"; },
       "يوجد نوع حركة مالية غير مدعوم في إيصالات العملاء"},
      {"entry type in capitals with spaces, or missing",
       [&](Json& d) {
         // The type is trimmed and put in lower case before it is looked up. p2 loses its type
         // altogether and is accepted too.
         p1(d)["entryType"] = " PAYMENT ";
         d["customerReceipts"].push_back(receipt("p2", "payment", 5));
         d["customerReceipts"].back().erase("entryType");
       },
       kOk},
      {"amount not a number", [&](Json& d) { p1(d)["amount"] = "مئة"; },
       "قيمة أحد إيصالات العملاء غير صحيحة"},
      {"amount nan", [&](Json& d) { p1(d)["amount"] = "nan"; }, "قيمة أحد إيصالات العملاء غير صحيحة"},
      {"amount as text", [&](Json& d) { p1(d)["amount"] = " 1500.5 "; }, kOk},
      {"amount 0", [&](Json& d) { p1(d)["amount"] = 0; }, "قيمة أحد إيصالات العملاء خارج النطاق المسموح"},
      {"amount at the bound", [&](Json& d) { p1(d)["amount"] = 1000000000; }, kOk},
      {"amount above the bound", [&](Json& d) { p1(d)["amount"] = 1000000000.01; },
       "قيمة أحد إيصالات العملاء خارج النطاق المسموح"},
      {"receipt number repeated", [&](Json& d) { s1(d)["receiptNumber"] = "R-1"; },
       "يوجد رقم إيصال عميل مكرر"},
      {"document reference repeated", [&](Json& d) { s1(d)["documentRef"] = "D-1 "; },
       "يوجد مرجع مستند إيصال مكرر"},
      {"receipt of no contract", [&](Json& d) { p1(d)["contractId"] = "k9"; },
       "يوجد إيصال غير مرتبط بعقد عميل موجود"},
      {"receipt of another client than the contract's", [&](Json& d) { p1(d)["clientId"] = "c2"; },
       "يوجد إيصال مرتبط بعميل لا يطابق العقد"},
      {"receipt quoting another contract number", [&](Json& d) { p1(d)["contractNumber"] = "CN-2"; },
       "رقم العقد داخل أحد الإيصالات لا يطابق العقد المرتبط"},
      {"settlement on an open contract", add(receipt("s2", "settlement", 1)),
       "سداد مستحقات الإنهاء يتطلب عقدًا منتهيًا ومحضر إنهاء مثبتًا"},
      {"settlement pointing at a receipt", [&](Json& d) { s1(d)["originalReceiptId"] = "p1"; },
       "سند سداد مستحقات الإنهاء لا يرتبط بإيصال أصلي"},
      {"settlement quoting another termination", [&](Json& d) { s1(d)["terminationDocumentRef"] = "T-2"; },
       "مرجع محضر الإنهاء داخل سند السداد غير مطابق للعقد"},
      {"contract removed while a receipt points to it", [](Json& d) { d["contracts"].erase(0); },
       "يوجد إيصال غير مرتبط بعقد عميل موجود"},
      // Receipts, second pass.
      {"payment pointing at a receipt", [&](Json& d) { p1(d)["originalReceiptId"] = "s1"; },
       "مستند السداد الأصلي لا يجب أن يشير إلى إيصال آخر"},
      {"adjustment of no receipt", add(adjustment("a1", "refund", 10, "p9")),
       "سند العكس أو الاسترداد غير مرتبط بإيصال قبض أصلي موجود"},
      {"adjustment without original", add(receipt("a1", "refund", 10)),
       "سند العكس أو الاسترداد غير مرتبط بإيصال قبض أصلي موجود"},
      {"refund of a refund",
       [](Json& d) {
         // a2 adjusts a1, which is an adjustment itself. Only a payment or a settlement can be the
         // original; the refund of s1 further down shows the second of these.
         d["customerReceipts"].push_back(adjustment("a1", "refund", 10, "p1"));
         d["customerReceipts"].push_back(adjustment("a2", "refund", 10, "a1"));
       },
       "لا يمكن إنشاء عكس أو استرداد على مستند تصحيح آخر"},
      {"adjustment on another contract", add(adjustment("a1", "refund", 10, "p1", "k2", "c2")),
       "سند العكس أو الاسترداد لا يطابق العميل والعقد في الإيصال الأصلي"},
      {"adjustment quoting another receipt number",
       [](Json& d) {
         // p1 carries R-1, so quoting R-2 contradicts the receipt that originalReceiptId names.
         Json a = adjustment("a1", "refund", 10, "p1");
         a["originalReceiptNumber"] = "R-2";
         d["customerReceipts"].push_back(a);
       },
       "رقم الإيصال الأصلي داخل سند التصحيح غير مطابق"},
      {"adjustment reason blank although the note is filled",
       [](Json& d) {
         // The note takes over only when the reason is empty, and that choice comes before
         // trimming. Three blanks count as a reason at first, then trim to nothing and are
         // refused; the next case, with an empty reason, is saved by its note.
         Json a = adjustment("a1", "refund", 10, "p1");
         a["reason"] = "   ";
         a["note"] = "ملاحظة";
         d["customerReceipts"].push_back(a);
       },
       "سبب العكس أو الاسترداد أو التصحيح المالي مطلوب"},
      {"adjustment reason empty and the note filled",
       [](Json& d) {
         Json a = adjustment("a1", "refund", 10, "p1");
         a["reason"] = "";
         a["note"] = "ملاحظة";
         d["customerReceipts"].push_back(a);
       },
       kOk},
      // One route per original receipt, within its amount.
      {"two reversals",
       [](Json& d) {
         // Two reversals of 100 would also exceed the 100 received. The message shows that the
         // second reversal is noticed before the sum is.
         d["customerReceipts"].push_back(adjustment("a1", "reversal", 100, "p1"));
         d["customerReceipts"].push_back(adjustment("a2", "reversal", 100, "p1"));
       },
       "لا يمكن إنشاء أكثر من سند عكس للإيصال نفسه"},
      {"reversal together with its payment", add(adjustment("a1", "reversal", 100, "p1")), kOk},
      {"reversal within the tolerance of the full amount", add(adjustment("a1", "reversal", 99.9995, "p1")),
       kOk},
      {"partial reversal", add(adjustment("a1", "reversal", 99.99, "p1")),
       "عكس الإيصال يجب أن يغطي كامل قيمة الإيصال الأصلي"},
      {"correction together with its payment", add(adjustment("a1", "correction", 10, "p1")),
       kCorrectionTooEarly},
      {"refunds beyond the amount",
       [](Json& d) {
         // Each refund fits by itself; together they make 120 against a receipt of 100.
         d["customerReceipts"].push_back(adjustment("a1", "refund", 60, "p1"));
         d["customerReceipts"].push_back(adjustment("a2", "refund", 60, "p1"));
       },
       "إجمالي العكس أو الاسترداد أو التصحيح يتجاوز قيمة الإيصال الأصلي"},
      {"a refund of a settlement", add(adjustment("a1", "refund", 100, "s1", "k2", "c2")), kOk},
      // Settlements: earned 500, nothing paid on k2 before, 100 settled.
      {"settlements up to what is owed", add(settlement_t1(400)), kOk},
      {"settlements beyond what is owed", add(settlement_t1(400.01)), kSettlementOverLimit},
      // The first failing rule decides.
      {"contract fault before receipt fault",
       [&](Json& d) {
         // Both faults are present, and the contract's is answered because the contracts are gone
         // through before the receipts.
         k1(d)["clientId"] = "c9";
         p1(d)["entryType"] = "gift";
       },
       "يوجد عقد عميل غير مرتبط بعميل موجود"},
      {"first-pass fault of a later receipt before second-pass fault of an earlier one",
       [&](Json& d) {
         // p1 comes first in the list, but its fault is found only in the second pass, which
         // starts after each receipt has been through the first. So the negative amount of s1 is
         // answered.
         p1(d)["originalReceiptId"] = "s1";
         s1(d)["amount"] = -5;
       },
       "قيمة أحد إيصالات العملاء خارج النطاق المسموح"},
  };
  for (const Case& c : cases) {
    Json doc = base_document();
    c.edit(doc);
    EXPECT_EQ(check(doc), c.message) << c.what;
  }
}

// Uses a refused document, so that the refusal path is covered too: a correction of a receipt that
// has just been registered comes too early.
TEST_F(FinancialRulesTest, RulesReadOnlyAndLeaveTheDocumentAlone) {
  Json doc = base_document();
  doc["customerReceipts"].push_back(adjustment("a1", "correction", 10, "p1"));
  prepare(doc);
  // Copied after prepare, which is the step that may change the document; from here on it must
  // stay equal.
  const Json before = doc;
  db().commit();
  const Check outcome = store::locked_section([&](LockedConnection& c) {
    const Check refused = validate_customer_financial_transition(c, 1, doc);
    // Asked inside the locked section, right after the rules have run: they must not leave a
    // transaction open for the caller.
    EXPECT_FALSE(c.in_transaction());
    return refused;
  });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(doc, before);
}

TEST_F(FinancialRulesTest, ReversalAndCorrectionAroundTheWindow) {
  struct Case {
    double age;
    const char* kind;
    std::string message;
  };
  // The change of route has no gap and no overlap. At exactly 86400 seconds a reversal is still
  // allowed and a correction is not; one second later it is the other way round. A refund is tied
  // to neither side and passes after 30 days.
  const std::vector<Case> cases = {
      {86400, "reversal", kOk},
      {86401, "reversal", kReversalTooLate},
      {86400, "correction", kCorrectionTooEarly},
      {86401, "correction", kOk},
      {86400 * 30, "refund", kOk},
  };
  for (const Case& c : cases) {
    // Ledger and clock both go back for each case. Otherwise p1 would keep its earlier
    // registration time, or be stamped at the moved time, and its age would no longer be c.age.
    clear_ledger();
    clock::set_fixed(kT0);
    Json doc = base_document();
    ASSERT_EQ(save(doc), kOk);
    clock::set_fixed(kT0 + c.age);
    // The amount is the full 100 because a reversal must cover the whole receipt; the other kinds
    // may take that much as well.
    receipts(doc).push_back(adjustment("a1", c.kind, 100, "p1"));
    EXPECT_EQ(save(doc), c.message) << c.kind << " at " << c.age;
  }
}

// The time limit applies when an adjustment is new. Once stored, it passes later saves at any age,
// yet it still ties its receipt to the chosen route.
TEST_F(FinancialRulesTest, StoredAdjustmentsKeepTheirRouteAfterTheWindow) {
  Json doc = base_document();
  receipts(doc).push_back(adjustment("a1", "reversal", 100, "p1"));
  ASSERT_EQ(save(doc), kOk);

  clock_.advance(3 * 86400);
  // The stored reversal is not refused for its age.
  EXPECT_EQ(save(doc), kOk);
  // A refund would be in time on its own. With the reversal it makes 110 of 100, but the answer is
  // about mixing routes, so that rule comes before the sum.
  receipts(doc).push_back(adjustment("a2", "refund", 10, "p1"));
  EXPECT_EQ(check(doc), kMixedModes);
  // a2 was only checked and not stored, so replacing it does not count as changing a stored
  // receipt.
  receipts(doc).back() = adjustment("a2", "correction", 10, "p1");
  EXPECT_EQ(check(doc), kMixedModes);
}

TEST_F(FinancialRulesTest, UnreadableRegistrationTimeAllowsCorrectionsOnly) {
  // A receipt stored before registration times existed, whose own creation time is unreadable.
  Json old = receipt("p0", "payment", 100);
  // This text is no date, so there is nothing to measure the age of the receipt from.
  old["createdAt"] = "أمس";
  // Inserted by hand because a save would stamp the receipt with a registration time. It is signed
  // all the same, since a stored receipt that does not verify stops the save before its age
  // matters.
  db().execute("INSERT INTO customer_receipts(tenant_id,item_id,sort_index,payload_json) VALUES(1,'p0',0,?)",
               Json::array({json::compact(sign_customer_doc(kReceiptKind, 1, old))}));
  db().commit();

  Json doc = base_document();
  // The stored receipt has to be sent along unchanged, or the answer would be that it was deleted.
  receipts(doc).push_back(old);
  // With the age unknown the reversal is refused, as it cannot be shown to be in time. The
  // correction of 40 that follows needs no such proof.
  receipts(doc).push_back(adjustment("a1", "reversal", 100, "p0"));
  EXPECT_EQ(check(doc), kNoRegistrationTime);
  receipts(doc).back() = adjustment("a1", "correction", 40, "p0");
  EXPECT_EQ(check(doc), kOk);
}

TEST_F(FinancialRulesTest, StoredReceiptNeverChangesOrDisappears) {
  Json doc = base_document();
  ASSERT_EQ(save(doc), kOk);

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // The comparison is strict about types: 100 sent as 100.0 is a change although the value is
  // equal. Members the server works out itself are left out of it, so a client may send them back
  // in any state.
  const std::vector<Case> cases = {
      {"sent back unchanged", [](Json&) {}, kOk},
      {"integrity members sent back differently",
       [](Json& d) {
         d["customerReceipts"][0]["serverIntegrity"] = "failed";
         d["customerReceipts"][0]["serverVerificationRef"] = "ABC";
         d["customerReceipts"][0]["serverHash"] = "00";
         d["customerReceipts"][0]["serverSignature"] = "00";
       },
       kOk},
      // The save puts the stored registration time back before the rules compare.
      {"registration time sent differently",
       [](Json& d) { d["customerReceipts"][0]["serverRecordedAt"] = "2020-01-01"; }, kOk},
      {"deleted", [](Json& d) { d["customerReceipts"].erase(0); }, kStoredReceiptDeleted},
      {"list left out", [](Json& d) { d.erase("customerReceipts"); }, kStoredReceiptDeleted},
      {"100 sent as 100.0", [](Json& d) { d["customerReceipts"][0]["amount"] = 100.0; },
       kStoredReceiptChanged},
      {"member added", [](Json& d) { d["customerReceipts"][0]["note"] = "تعديل"; }, kStoredReceiptChanged},
  };
  for (const Case& c : cases) {
    // Each case edits a new copy and is only checked, so all of them are compared with the one
    // ledger saved above.
    Json edited = doc;
    c.edit(edited);
    EXPECT_EQ(check(edited), c.message) << c.what;
  }

  // A stored row changed behind the server's back stops every save until it verifies again.
  Row row = *db().query_one("SELECT payload_json FROM customer_receipts WHERE tenant_id=1 AND item_id='p1'");
  Json tampered = json::parse(row["payload_json"].get<std::string>());
  // The amount changes while the old signature stays, so the row no longer verifies. The document
  // sent is the untouched original: the refusal comes from the stored side alone.
  tampered["amount"] = 10;
  db().execute("UPDATE customer_receipts SET payload_json=? WHERE tenant_id=1 AND item_id='p1'",
               Json::array({json::compact(tampered)}));
  db().commit();
  EXPECT_EQ(check(doc), "تم إيقاف الحفظ لأن سلامة إيصال قبض محفوظ لم تنجح");
  // A payload that cannot be read at all has a message of its own, different from that of a failed
  // signature.
  db().execute("UPDATE customer_receipts SET payload_json='{broken' WHERE tenant_id=1 AND item_id='p1'");
  db().commit();
  EXPECT_EQ(check(doc), "تعذر التحقق من سلامة إيصال محفوظ");
  // A missing receipt is refused before its stored payload is read.
  Json without = doc;
  receipts(without).erase(0);
  EXPECT_EQ(check(without), kStoredReceiptDeleted);
}

TEST_F(FinancialRulesTest, StoredRowsAreJudgedInDocumentOrder) {
  // "rb" comes first in the document but after "ra" by id and by the order the rows were written.
  Json doc = base_document();
  receipts(doc) = Json::array({receipt("rb", "payment", 10), receipt("ra", "payment", 20)});
  // Writes ra first and then rb, each with its place in the document as sort_index. Both the order
  // of writing and the order of ids put ra in front; only sort_index puts rb there.
  for (int i : {1, 0}) {
    Json r = receipts(doc)[i];
    // Set by hand because these rows do not go through a save. The same time goes into the
    // document and the stored row, so the two agree when they are compared.
    r["serverRecordedAt"] = "2025-06-01T10:00:00";
    receipts(doc)[i] = r;
    db().execute("INSERT INTO customer_receipts(tenant_id,item_id,sort_index,payload_json) VALUES(1,?,?,?)",
                 Json::array({r["id"], i, json::compact(sign_customer_doc(kReceiptKind, 1, r))}));
  }
  db().commit();
  ASSERT_EQ(check(doc), kOk);

  // After this erase ra is at index 0, which is why the next line changes index 0. Judged by id or
  // by row order, the change to ra would be answered first.
  receipts(doc).erase(0);           // rb deleted
  receipts(doc)[0]["amount"] = 21;  // ra changed
  EXPECT_EQ(check(doc), kStoredReceiptDeleted);
}

// A large ledger is judged in runs on the shared workers: the refusal answered is still that of the
// first offending row in document order, whichever run it lies in and whatever the later runs find.
TEST_F(FinancialRulesTest, ALargeLedgerAnswersItsFirstRefusalInDocumentOrder) {
  // Enough rows for several runs, so the cases below can place two faults in different runs or in
  // the same one.
  constexpr int kReceipts = 200;  // more than three runs
  Json doc = base_document();
  receipts(doc) = Json::array();
  for (int i = 0; i < kReceipts; ++i) {
    // One letter, three digits and the closing zero take 5 of the 8 bytes for the numbers used
    // here, 0 to 199.
    char id[8];
    std::snprintf(id, sizeof id, "r%03d", i);
    Json r = receipt(id, "payment", 1);
    r["serverRecordedAt"] = "2025-06-01T10:00:00";
    receipts(doc).push_back(r);
    db().execute("INSERT INTO customer_receipts(tenant_id,item_id,sort_index,payload_json) VALUES(1,?,?,?)",
                 Json::array({id, i, json::compact(sign_customer_doc(kReceiptKind, 1, r))}));
  }
  db().commit();
  ASSERT_EQ(check(doc), kOk);

  // Rewrites a stored row without signing it again. sort_index equals the position in the
  // document, so i picks the same receipt in both. The document itself is not touched.
  const auto seal_broken = [&](int i) {
    Json r = receipts(doc)[i];
    r["amount"] = 2;  // no longer what the seal covers
    db().execute("UPDATE customer_receipts SET payload_json=? WHERE tenant_id=1 AND sort_index=?",
                 Json::array({json::compact(r), i}));
    db().commit();
  };
  struct Case {
    const char* what;
    int changed;  // sent with another amount; -1 for none
    int deleted;  // left out of the document; -1 for none
    std::string message;
  };
  // The lower index wins in each case. With 70 changed and 130 deleted the change is answered;
  // with the two swapped it is the deletion; 100 and 101 try it for two neighbours.
  const std::vector<Case> cases = {
      {"changed in the second run, deleted in the third", 70, 130, kStoredReceiptChanged},
      {"deleted in the second run, changed in the third", 130, 70, kStoredReceiptDeleted},
      {"changed last, deleted first", 199, 0, kStoredReceiptDeleted},
      {"both in one run", 100, 101, kStoredReceiptChanged},
  };
  for (const Case& c : cases) {
    Json edited = doc;
    // The change is made before the deletion, because erasing shifts the receipts behind it: after
    // erasing 70, index 130 would be another receipt.
    if (c.changed >= 0) receipts(edited)[c.changed]["amount"] = 3;
    if (c.deleted >= 0) receipts(edited).erase(static_cast<std::size_t>(c.deleted));
    EXPECT_EQ(check(edited), c.message) << c.what;
  }
  // A stored row whose seal fails counts at its place too.
  seal_broken(150);
  Json edited = doc;
  // The change at 90 lies before the broken row at 150 and is answered. Sent without it, the
  // document gets as far as 150, and the message of the failed seal follows.
  receipts(edited)[90]["amount"] = 3;
  EXPECT_EQ(check(edited), kStoredReceiptChanged);
  EXPECT_EQ(check(doc), "تم إيقاف الحفظ لأن سلامة إيصال قبض محفوظ لم تنجح");
}

// A contract with a termination record that has been saved as ended may neither change nor
// disappear. The comparison is as strict as for receipts, so 1000 sent as 1000.0 is refused, and
// the members added by the server are ignored.
TEST_F(FinancialRulesTest, TerminatedContractIsFrozenButItsServerFieldsMayChange) {
  Json doc = base_document();
  ASSERT_EQ(save(doc), kOk);

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"server fields sent differently",
       [](Json& d) {
         d["contracts"][1]["serverIntegrity"] = "failed";
         d["contracts"][1]["serverVerificationRef"] = "X";
         d["contracts"][1]["serverHash"] = "";
       },
       kOk},
      {"value 1000 sent as 1000.0", [](Json& d) { d["contracts"][1]["value"] = 1000.0; },
       kFrozenContractChanged},
      {"reopened",
       [](Json& d) {
         // The settlement has to go as well, since one on an open contract breaks an earlier rule.
         // Dropping a stored receipt is a fault too, but the answer names the contract: stored
         // contracts are compared before stored receipts.
         d["contracts"][1]["status"] = "active";
         d["contracts"][1].erase("termination");
         d["customerReceipts"].erase(1);
       },
       kFrozenContractChanged},
      {"deleted with its settlement",
       [](Json& d) {
         // If the settlement stayed, it would point to a contract that is no longer there, and
         // that would be answered instead.
         d["contracts"].erase(1);
         d["customerReceipts"].erase(1);
       },
       "لا يمكن حذف عقد عميل منتهٍ ومحفوظ"},
      {"an open contract may change", [](Json& d) { d["contracts"][0]["value"] = 2000; }, kOk},
  };
  for (const Case& c : cases) {
    Json edited = doc;
    c.edit(edited);
    EXPECT_EQ(check(edited), c.message) << c.what;
  }

  Row row = *db().query_one("SELECT payload_json FROM contracts WHERE tenant_id=1 AND item_id='k2'");
  Json tampered = json::parse(row["payload_json"].get<std::string>());
  // The signature still covers 500, so the stored contract fails its check although the document
  // sent is unchanged.
  tampered["termination"]["earnedAmount"] = 900;
  db().execute("UPDATE contracts SET payload_json=? WHERE tenant_id=1 AND item_id='k2'",
               Json::array({json::compact(tampered)}));
  db().commit();
  EXPECT_EQ(check(doc), "تم إيقاف الحفظ لأن سلامة عقد عميل منتهٍ لم تنجح");

  // A stored contract that is not JSON is passed over; one that is JSON but no object is a fault.
  db().execute("UPDATE contracts SET payload_json='{broken' WHERE tenant_id=1 AND item_id='k2'");
  db().commit();
  EXPECT_EQ(check(doc), kOk);
  db().execute("UPDATE contracts SET payload_json='[1]' WHERE tenant_id=1 AND item_id='k2'");
  db().commit();
  EXPECT_THROW(check(doc), std::runtime_error);
}

TEST_F(FinancialRulesTest, EndedContractWithoutTerminationRecordIsNotFrozen) {
  Json doc = base_document();
  // k1 has no termination record. An ended or cancelled status alone does not freeze a contract,
  // so reopening it with another value is accepted.
  doc["contracts"][0]["status"] = "cancelled";
  ASSERT_EQ(save(doc), kOk);
  doc["contracts"][0]["status"] = "active";
  doc["contracts"][0]["value"] = 1500;
  EXPECT_EQ(check(doc), kOk);
}

TEST_F(FinancialRulesTest, SettlementLimitAtTheBoundary) {
  // Earned 1000; payments 700 with a refund of 100, so 400 is still owed.
  auto document = [](std::vector<double> settlements, double paid = 700) {
    Json doc = base_document();
    // Earned equals the contract value of 1000, the most that is allowed apart from the tolerance.
    doc["contracts"][1]["termination"]["earnedAmount"] = 1000;
    // With no reference in the termination, the settlements built here have none to agree with.
    doc["contracts"][1]["termination"].erase("documentRef");
    // Refunds are taken off the payments before the rest is worked out: 700 less 100 is 600 paid,
    // and 1000 less 600 leaves 400.
    Json list = Json::array(
        {receipt("p1", "payment", paid, "k2", "c2"), adjustment("f1", "refund", 100, "p1", "k2", "c2")});
    // Numbers the settlements s1, s2 and so on, as a repeated receipt id would be refused before
    // the limit is reached.
    int n = 0;
    for (double s : settlements)
      list.push_back(receipt("s" + std::to_string(++n), "settlement", s, "k2", "c2"));
    doc["customerReceipts"] = list;
    return doc;
  };
  // The limit applies to the sum of the settlements with the tolerance on top. 150 and 250.0005
  // make 400.0005 and pass; 200 and 200.002 make 400.002 and are refused, though each alone is far
  // below 400.
  EXPECT_EQ(check(document({400})), kOk);
  EXPECT_EQ(check(document({150, 250.0005})), kOk);
  EXPECT_EQ(check(document({400.01})), kSettlementOverLimit);
  EXPECT_EQ(check(document({200, 200.002})), kSettlementOverLimit);
  // Payments beyond the earned amount leave nothing to settle.
  EXPECT_EQ(check(document({0.0005}, 1200)), kOk);
  // Here 1200 less 100 is 1100 paid against 1000 earned. The amount owed stops at 0 and does not
  // become -100, so 0.0005 still passes within the tolerance and 0.01 is over.
  EXPECT_EQ(check(document({0.01}, 1200)), kSettlementOverLimit);
}

}  // namespace
}  // namespace tavek::store
