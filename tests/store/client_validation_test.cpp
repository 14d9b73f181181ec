/*
 * Feeds JSON documents to validate_client_payload and compares the verdict and the exact Arabic
 * message. Most tests are tables run through expect_outcome, where an empty message means that the
 * document must pass. The limits are tried on both sides: the largest accepted sizes are among the
 * sound documents, and one more is refused in the size test. The photo rule is shared state, so
 * the test that installs one removes it again. The phone, entity type and activity helpers are
 * called directly at the end.
 */
#include "server/store/client_validation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavek::store {
namespace {

struct Refusal {
  const char* doc;
  const char* message;  // "" when the document passes
};

// total_chars counts the prefix too: png(950000) is the 22-character prefix followed by 949978
// letters A. A total below 22 would cut the prefix itself.
std::string png(std::size_t total_chars) {
  std::string s = "data:image/png;base64,";
  s.resize(total_chars, 'A');
  return s;
}

// list_of(3, "1") gives [1,1,1], and a count of 0 gives [].
std::string list_of(std::size_t n, const std::string& item) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + "]";
}

void expect_outcome(const std::string& doc, const std::string& message) {
  const Check c = validate_client_payload(json::parse(doc));
  // Documents here can approach a megabyte, so a failure prints just the first 200 characters.
  EXPECT_EQ(c.ok, message.empty()) << doc.substr(0, 200);
  EXPECT_EQ(c.message, message) << doc.substr(0, 200);
}

// One document per refusal, in the order the checks run; each also breaks a later rule, so the
// message shows which check came first.
TEST(ClientValidationTest, RefusalsComeInCheckOrderWithTheirMessages) {
  // Shared ending of the phone messages; what comes before it says whether the company, a client
  // or a technician is meant.
  const char* const phone = "يجب أن يبدأ بـ0 ويحتوي أرقامًا فقط وبحد أقصى 10 أرقام";
  const std::string company_phone = std::string("جوال المؤسسة ") + phone;
  // The shapes of the lists come first, then receipts, company, phones, logo, orders and assets.
  // Receipts are judged one by one: in [{"amount":5},7,{"amount":0}] the 7 is reported, not the
  // later zero. The phone check passes over a client that is not an object, such as the 5 before
  // {"phone":"5012"}, so the bad number is reported first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "بيانات المؤسسة غير صحيحة"},
      {R"({"orders":null,"contracts":{},"customerReceipts":[1],"company":[]})",
       "بيانات أوامر العمل غير صحيحة"},
      {R"({"contracts":"x","customerReceipts":{},"company":[]})", "بيانات عقود العملاء غير صحيحة"},
      {R"({"customerReceipts":{},"events":5})", "بيانات إيصالات العملاء غير صحيحة"},
      {R"({"events":5,"company":[]})", "بيانات سجل الأحداث غير صحيحة"},
      {R"({"customerReceipts":[{"amount":5},7,{"amount":0}],"company":[]})",
       "يوجد إيصال عميل بصيغة غير صحيحة"},
      {R"({"customerReceipts":[{"amount":"خمسة"},7],"company":[]})", "قيمة أحد إيصالات العملاء غير صحيحة"},
      {R"({"customerReceipts":[{"amount":[1]}],"company":[]})", "قيمة أحد إيصالات العملاء غير صحيحة"},
      {R"({"customerReceipts":[{"amount":0}],"company":[]})", "قيمة أحد إيصالات العملاء خارج النطاق المسموح"},
      {R"({"customerReceipts":[{}],"company":[]})", "قيمة أحد إيصالات العملاء خارج النطاق المسموح"},
      {R"({"customerReceipts":[{"amount":-3}],"company":[]})",
       "قيمة أحد إيصالات العملاء خارج النطاق المسموح"},
      {R"({"customerReceipts":[{"amount":"1000000000.01"}],"company":[]})",
       "قيمة أحد إيصالات العملاء خارج النطاق المسموح"},
      {R"({"customerReceipts":[{"amount":5,"entryType":"PAYMENT"}],"company":[]})",
       "نوع أحد مستندات التحصيل غير مدعوم"},
      {R"({"customerReceipts":[{"amount":5,"entryType":true}],"company":[]})",
       "نوع أحد مستندات التحصيل غير مدعوم"},
      {R"({"company":[],"clients":[{"phone":"x"}]})", "بيانات هوية المؤسسة غير صحيحة"},
      {R"({"company":{"phone":"+966501234567"},"clients":[{"phone":"x"}]})", company_phone},
      {R"({"company":{"phone":"050-1234567"},"clients":[{"phone":"x"}]})", company_phone},
      {R"({"company":{"phone":"05012345678"},"clients":[{"phone":"x"}]})", company_phone},
      {R"({"clients":[5,{"phone":"5012"}],"techs":[{"phone":"x"}],"company":{"logoData":"x"}})",
       std::string("جوال أحد العملاء ") + phone},
      {R"({"clients":{},"techs":[{"phone":"12"}],"company":{"logoData":"x"}})",
       std::string("جوال أحد الفنيين ") + phone},
      {R"({"company":{"logoData":"data:image/gif;base64,AAAA"},"orders":[3]})",
       "شعار المؤسسة يجب أن يكون PNG أو JPEG أو WEBP وبحجم مناسب"},
      {R"({"orders":[{},3],"assets":[5]})", "يوجد أمر عمل بصيغة غير صحيحة"},
      {R"({"orders":[{"customerSignature":"data:image/jpeg;base64,AA"}],"assets":[5]})",
       "صيغة توقيع العميل غير صحيحة"},
      {R"({"assets":[{},"x"],"clients":[{"id":1},{"id":1}]})", "يوجد أصل بصيغة غير صحيحة"},
      {R"({"assets":[{"maintenancePlans":{}}],"clients":["x"]})",
       "خطط الصيانة الوقائية لأحد الأصول غير صحيحة أو تتجاوز الحد الآمن"},
      {R"({"assets":"x"})", "يوجد أصل بصيغة غير صحيحة"},
      {R"({"assets":7})", "يوجد أصل بصيغة غير صحيحة"},
      {R"({"assets":{}})", "يوجد أصل بصيغة غير صحيحة"},
  };
  for (const auto& [doc, message] : cases) expect_outcome(doc, message);
}

TEST(ClientValidationTest, SoundDocumentsPass) {
  // These sit on the accepted edge: an amount of exactly 1000000000, numeric text with spaces, 120
  // maintenance plans, 1000 events and a logo of 950000 characters. A null list passes as if
  // absent, though "orders":null is refused above. An item without an id counts under its
  // position, so the third client is 3 and does not clash with 1 or "1a".
  const std::vector<std::string> docs = {
      R"({})",
      R"({"company":null,"assets":null})",
      R"({"customerReceipts":[{"amount":1000000000},{"amount":" 12.5 ","entryType":"refund"},{"amount":true}]})",
      R"({"customerReceipts":[{"amount":5,"entryType":""},{"amount":5,"entryType":"settlement"}]})",
      R"({"company":{"phone":"٠٥٠١٢٣٤٥٦٧"},"clients":[{"phone":" 0 "}],"techs":[{"phone":0}]})",
      R"({"company":{"phone":"۰۵۰۱۲۳۴۵۶۷","logoData":""}})",
      R"({"orders":[{"photosBefore":null,"customerSignature":"data:image/png;base64,AA"}]})",
      R"({"assets":[{"maintenancePlans":null},{"maintenancePlans":)" + list_of(120, "{}") + "}]}",
      R"({"events":)" + list_of(1000, R"({"at":"x"})") + "}",
      R"({"company":{"logoData":")" + png(950000) + R"("}})",
      R"({"clients":[{"id":1},{"id":"1a"},{"name":"no id"}],"contracts":[{"id":"k"},"odd"]})",
  };
  for (const std::string& doc : docs) expect_outcome(doc, "");
}

TEST(ClientValidationTest, SizeLimitsAreJudgedBeforeAnyItem) {
  // One more than the 1000 events accepted above.
  expect_outcome(R"({"events":)" + list_of(1001, "{}") + "}",
                 "عدد سجلات سجل الأحداث يتجاوز الحد الآمن المسموح");
  // The receipt list holds a bad item as well, yet the answer is about the number of contracts:
  // sizes are settled before items are looked at.
  expect_outcome(R"({"contracts":)" + list_of(10001, "1") + R"(,"customerReceipts":[1]})",
                 "عدد سجلات عقود العملاء يتجاوز الحد الآمن المسموح");
  // The limit of 950000 covers the whole text with its prefix, so a single extra character is
  // refused.
  expect_outcome(R"({"company":{"logoData":")" + png(950001) + R"("}})",
                 "شعار المؤسسة يجب أن يكون PNG أو JPEG أو WEBP وبحجم مناسب");
  expect_outcome(R"({"assets":[{"maintenancePlans":)" + list_of(121, "{}") + "}]}",
                 "خطط الصيانة الوقائية لأحد الأصول غير صحيحة أو تتجاوز الحد الآمن");
}

// Documents the writer could not store are refused here instead of failing in the middle of the save.
TEST(ClientValidationTest, DocumentsTheWriterCannotStoreAreRefused) {
  // Ids are compared as text, so 1 and "1" clash. An item without an id takes its position,
  // counted from 1: the second technician becomes 2 and meets the explicit id 2, and the contract
  // "odd" becomes 1 and meets id 1.
  const std::vector<Refusal> cases = {
      {R"({"clients":[{"id":"a"},"b"]})", "يوجد عميل بصيغة غير صحيحة"},
      {R"({"techs":[null]})", "يوجد فني بصيغة غير صحيحة"},
      {R"({"events":[{"at":"x"},"y"]})", "يوجد حدث بصيغة غير صحيحة في سجل الأحداث"},
      {R"({"clients":[{"id":"a"},{"id":"a"}]})", "يوجد معرف مكرر في بيانات العملاء"},
      {R"({"techs":[{"id":2},{"name":"position 2"}]})", "يوجد معرف مكرر في بيانات الفنيين"},
      {R"({"assets":[{"id":1},{"id":"1"}]})", "يوجد معرف مكرر في بيانات الأصول"},
      {R"({"orders":[{"id":5},{"id":5}]})", "يوجد معرف مكرر في بيانات أوامر العمل"},
      {R"({"contracts":["odd",{"id":1}]})", "يوجد معرف مكرر في بيانات عقود العملاء"},
      {R"({"customerReceipts":[{"id":"r","amount":1},{"id":"r","amount":2}]})",
       "يوجد معرف مكرر في بيانات إيصالات العملاء"},
  };
  for (const Refusal& c : cases) expect_outcome(c.doc, c.message);
}

TEST(ClientValidationTest, OrderPhotosGoThroughTheInstalledRule) {
  set_photo_list_validator([](const Json& v) -> Json {
    if (!v.is_array() || v.size() > 1) throw ValueError("photo rule");
    return v;
  });
  // The fault is in the second order and in photosAfter, so the rule must reach later orders and
  // both photo fields.
  expect_outcome(R"({"orders":[{"photosBefore":[]},{"photosAfter":[1,2]}]})", "photo rule");
  // photosAfter is absent here and must not trip the rule's demand for an array.
  expect_outcome(R"({"orders":[{"photosBefore":[1]}]})", "");
  // Only value errors become refusals.
  set_photo_list_validator([](const Json&) -> Json { throw std::runtime_error("internal"); });
  // The order has no photo fields and the rule still runs. Its runtime_error leaves the validator
  // as an exception, so an internal failure is not shown as a fault in the document.
  EXPECT_THROW(validate_client_payload(json::parse(R"({"orders":[{}]})")), std::runtime_error);
  // The installed rule would outlive this test and affect later ones.
  set_photo_list_validator(nullptr);
}

TEST(MobileNumberTest, RulesForAnyPhoneAndTheTenantPhone) {
  struct Case {
    Json value;
    bool any;     // valid_mobile_number with the default allow_empty
    bool tenant;  // valid_tenant_mobile_number with the default allow_empty
    const char* normalized;
  };
  // Normalizing drops what is not a digit and keeps the first ten: +966501234567 becomes
  // 9665012345. Validity is judged on the value as given, so 05012345678 is refused although its
  // normalized form looks sound. The tenant rule is narrower: 0 and 0601234567 pass as phones but
  // not as a tenant's. The number 501234567 fails both for want of its leading zero.
  const std::vector<Case> cases = {
      {"0501234567", true, true, "0501234567"},
      {" ٠٥٠١٢٣٤٥٦٧ ", true, true, "0501234567"},
      {"۰۵۰۱۲۳۴۵۶۷", true, true, "0501234567"},
      {"0", true, false, "0"},
      {"0601234567", true, false, "0601234567"},
      {"05012345678", false, false, "0501234567"},
      {"+966501234567", false, false, "9665012345"},
      {"050 123 4567", false, false, "0501234567"},
      {"050-1234567", false, false, "0501234567"},
      {"0५0", true, false, "0५0"},  // digits of other scripts count as digits
      {"", true, false, ""},
      {nullptr, true, false, ""},
      {501234567, false, false, "501234567"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_mobile_number(c.value), c.any) << json::compact(c.value);
    EXPECT_EQ(valid_tenant_mobile_number(c.value), c.tenant) << json::compact(c.value);
    EXPECT_EQ(normalize_mobile_number(c.value), c.normalized) << json::compact(c.value);
  }
  // The defaults are reversed here: the general check normally accepts an empty value and the
  // tenant check refuses it. Text of spaces alone counts as empty.
  EXPECT_FALSE(valid_mobile_number("  ", false));
  EXPECT_TRUE(valid_tenant_mobile_number("", true));
}

TEST(NormalizerTest, EntityTypesAndActivities) {
  // Null and "" take the default مؤسسة. Three spaces are not empty before trimming, so they end as
  // أخرى, like a type that is not on the list.
  EXPECT_EQ(normalize_entity_type(nullptr), "مؤسسة");
  EXPECT_EQ(normalize_entity_type(""), "مؤسسة");
  EXPECT_EQ(normalize_entity_type("  شركة  "), "شركة");
  EXPECT_EQ(normalize_entity_type("جهة حكومية"), "جهة حكومية");
  EXPECT_EQ(normalize_entity_type("فرد/مستقل"), "فرد/مستقل");
  EXPECT_EQ(normalize_entity_type("   "), "أخرى");
  EXPECT_EQ(normalize_entity_type("مصنع"), "أخرى");

  // Each run of spaces, tabs and line breaks becomes one space, and the ends are trimmed.
  EXPECT_EQ(normalize_activity("  صيانة\n\t\tتكييف  "), "صيانة تكييف");
  EXPECT_EQ(normalize_activity(nullptr), "");
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "ت";
  // The limit is 120 characters, not bytes. ت takes two bytes in UTF-8, so 240 bytes remain of the
  // 400; a byte limit of 120 would leave 60 letters.
  EXPECT_EQ(normalize_activity(long_text), long_text.substr(0, 120 * 2));
}

}  // namespace
}  // namespace tavek::store
