// The production identity rules and the identity save: every rule on its own case, the change test
// and what a change discards, defaults of missing keys, and the save's operation and audit texts.
#include "server/einvoice/production/production_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/store/unit_of_work.h"
#include "tests/einvoice/production/production_world.h"
#include "tests/einvoice/production/seller_data.h"
#include "tests/support/locked_run.h"

namespace tavek::einvoice::detail {
namespace {

using testing::merged;
using testing::ProductionWorld;

// This identity passes the rules with no message, as the first check of the test shows. A case
// lays one or two fields over it, so the messages that come back are owed to those fields.
const Json& kComplete = testing::kCompleteIdentity;

// Messages are compared as whole texts, so a rule that is reworded must be reworded here too. This
// one answers a missing VAT number as well as one of the wrong length.
const char* const kVatRule = "VAT Production الحقيقي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3";
// The two cases that expect this change just the seller id and take the scheme from the base
// identity. "1234567890" is refused although it has ten digits, "101010101" because it has nine.
const char* const kCrn = "أدخل CRN حقيقيًا من 10 أرقام";
// Expected for an empty serial, for one whose first part has nothing after "1-", and for one with
// a line break inside a part.
const char* const kSerial = "EGS Serial يجب أن يكون بالصيغة 1-...|2-...|3-...";
// Four characters, each 0 or 1, with at least one 1: "1000" passes, while "0000", "1102" and "110"
// do not.
const char* const kMap = "Functionality Map يجب أن يكون 4 خانات 0/1 وليس 0000";

TEST(ProductionIdentityRules, OneCasePerRule) {
  EXPECT_TRUE(zatca_production_identity_errors(kComplete).empty());
  // Null and an empty object must give the same list, so a caller with no identity at all needs no
  // branch of its own.
  for (const Json& empty : {Json(nullptr), Json::object()}) {
    const auto all = zatca_production_identity_errors(empty);
    ASSERT_EQ(all.size(), 16u);  // a blank country counts as SA
    // The first and last messages pin the order of the list: VAT comes first and the region last.
    EXPECT_EQ(all.front(), kVatRule);
    EXPECT_EQ(all.back(), "المنطقة مطلوبة");
  }
  // Values are folded before they are measured. "3100-0000 0000003" loses its separators and
  // leaves 4 + 4 + 7 = 15 digits, and Arabic-Indic digits count like ASCII ones. Names are
  // measured in characters, not bytes: "ف" takes two bytes in UTF-8 and is still too short, while
  // "فر" passes.
  const struct {
    // Fields can depend on each other. In 310000000010003 the eleventh digit is 1, which marks a
    // VAT group, so the organization unit must then be a ten-digit TIN: "الفرع" fails and
    // "3100000000" passes.
    Json fields;
    // The full expected list, so an extra message fails the case too. The unsupported scheme "XYZ"
    // gives one message: its value is not judged as well, though the same "1234567890" is refused
    // under CRN and MLS.
    std::vector<std::string> errors;
  } cases[] = {
      {{{"vat_number", "300000000000003"}}, {"لا يمكن استخدام VAT المعروف للاختبار كـVAT Production حقيقي"}},
      {{{"vat_number", "3100-0000 0000003"}}, {}},
      {{{"vat_number", "٣١٠٠٠٠٠٠٠٠٠٠٠٠٣"}}, {}},
      {{{"vat_number", "31000000000000"}}, {kVatRule}},
      {{{"seller_id_scheme", " crn "}}, {}},
      {{{"seller_id_scheme", "XYZ"}, {"seller_id", "1234567890"}},
       {"نوع هوية البائع غير مدعوم؛ اختر نوعًا من القائمة"}},
      {{{"seller_id", "1234567890"}}, {kCrn}},
      {{{"seller_id", "101-010-1010"}}, {}},
      {{{"seller_id", "١٠١٠١٠١٠١٠"}}, {}},
      {{{"seller_id", "101010101"}}, {kCrn}},
      {{{"seller_id_scheme", "MLS"}, {"seller_id", "1234567890"}},
       {"أدخل قيمة حقيقية لهوية البائع من النوع MLS"}},
      {{{"seller_id_scheme", "MLS"}, {"seller_id", "A"}}, {"أدخل قيمة حقيقية لهوية البائع من النوع MLS"}},
      {{{"seller_id_scheme", "MLS"}, {"seller_id", "AB-12"}}, {}},
      {{{"organization_name", "م"}}, {"اسم المنشأة النظامي مطلوب"}},
      {{{"common_name", " "}}, {"Common Name لوحدة الحل مطلوب"}},
      {{{"egs_serial", "1-|2-b|3-c"}}, {kSerial}},
      {{{"egs_serial", ""}}, {kSerial}},
      {{{"egs_serial", "1-a|2-b\n|3-c"}}, {kSerial}},
      {{{"egs_serial", "1-a|2-v2|3-c"}},
       {"EGS Serial مرتبط برقم إصدار قديم؛ استخدم الهوية الثابتة قبل توليد CSR"}},
      {{{"functionality_map", "1000"}}, {}},
      {{{"functionality_map", "0000"}}, {kMap}},
      {{{"functionality_map", "1102"}}, {kMap}},
      {{{"functionality_map", "110"}}, {kMap}},
      {{{"functionality_map", ""}}, {kMap}},
      {{{"vat_number", "310000000010003"}, {"organization_unit", "الفرع"}},
       {"VAT Group يتطلب TIN من 10 أرقام في Organization Unit"}},
      {{{"vat_number", "310000000010003"}, {"organization_unit", "3100000000"}}, {}},
      {{{"organization_unit", "ف"}}, {"Organization Unit / اسم الفرع قصير جدًا"}},
      {{{"organization_unit", "فر"}}, {}},
      {{{"organization_unit", "  "}}, {"Organization Unit / اسم الفرع مطلوب"}},
      {{{"country", "sa"}}, {}},
      {{{"country", "   "}}, {}},
      {{{"country", "AE"}}, {"Production السعودي يتطلب رمز الدولة SA"}},
      {{{"building_number", "12345"}}, {"رقم المبنى يجب أن يكون 4 أرقام"}},
      {{{"postal_code", "1234"}}, {"الرمز البريدي يجب أن يكون 5 أرقام"}},
      {{{"additional_number", ""}}, {"الرقم الإضافي يجب أن يكون 4 أرقام"}},
  };
  for (const auto& c : cases) {
    // The cases have no names, so a failure is labelled with the fields it laid over the base.
    SCOPED_TRACE(c.fields.dump());
    EXPECT_EQ(zatca_production_identity_errors(merged(kComplete, c.fields)), c.errors);
  }
  const Json status = zatca_production_identity_status(merged(kComplete, {{"region", ""}}));
  // Comparing the dumped text pins the order of the members along with their values.
  EXPECT_EQ(status.dump(),
            Json({{"complete", false}, {"errorCount", 1}, {"errors", {"المنطقة مطلوبة"}}}).dump());
  // With nothing wrong, "errors" must still be an empty array, not null or absent.
  EXPECT_EQ(zatca_production_identity_status(kComplete).dump(),
            Json({{"complete", true}, {"errorCount", 0}, {"errors", Json::array()}}).dump());
}

// Each test gets one company and saves to it repeatedly. Columns that the save payload does not
// carry are planted straight into the row between two saves, and the row is then read back to see
// what the save kept or cleared.
class ProductionSave : public ProductionWorld {
 protected:
  // The base sets up the world first, since the company is added to it. The tenant code matters
  // later: it becomes part of the default common name.
  void SetUp() override {
    ProductionWorld::SetUp();
    id_ = add_company("TV-000012", {{"name", "مؤسسة النور"}});
  }
  // Runs the save on a locked connection and returns its reply, so tests can compare the reply
  // with the row stored behind it.
  Json save(const Json& payload) {
    return tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_save_production_preparation(c, id_, payload); });
  }
  // What an identity change discards, planted as if a CSR, backup and dry run had been made.
  void plant_prepared() {
    // Each planted value differs from what a reset leaves, for instance backup id 4 against 0 and
    // the network flag 1 against 0, so a column that was passed over shows up.
    plant(id_, {{"csr_pem", "PEM"},
                {"csr_base64", "QkFTRTY0"},
                {"private_key_protected", "DPAPI:k"},
                {"credential_vat", "310000000000003"},
                {"csr_source", "openssl_zatca_production"},
                {"prepared_backup_id", 4},
                {"prepared_backup_at", "2026-01-02T08:00:00"},
                {"compliance_request_id", "r"},
                {"compliance_token", "DPAPI:t"},
                {"compliance_secret", "DPAPI:s"},
                {"production_token", "DPAPI:t"},
                {"production_secret", "DPAPI:s"},
                {"activation_dry_run_at", "2026-01-02T09:00:00"},
                {"activation_dry_run_fingerprint", "AB"},
                {"activation_state", "activation_candidate"},
                {"network_enabled", 1},
                {"last_error", "old"},
                {"last_error_at", "2026-01-01T00:00:00"}});
  }
  std::int64_t id_ = 0;
};

TEST_F(ProductionSave, TheSameValuesTwiceKeepWhatWasPrepared) {
  // This save has to come before the planting. It changes the identity of the fresh row, so it
  // would discard whatever had been planted earlier.
  const Json first = save(testing::complete_payload());
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["changed"], true);
  EXPECT_EQ(first["identityStatus"]["complete"], true) << first["identityStatus"].dump();
  plant_prepared();

  const Json second = save(testing::complete_payload());
  // Change is judged by comparing values, not by the fact of saving: the same payload again is no
  // change.
  EXPECT_EQ(second["changed"], false);
  const std::vector<std::string> keys = {"ok", "changed", "profile", "identityStatus"};
  std::vector<std::string> got;
  // Iteration follows the stored order, so this checks the order of the reply's members and that
  // there are no others.
  for (const auto& [k, v] : second.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  const store::Row row = *production(id_);
  EXPECT_EQ(row.at("activation_state"), "activation_candidate");
  EXPECT_EQ(row.at("csr_base64"), "QkFTRTY0");
  EXPECT_EQ(row.at("prepared_backup_id"), 4);
  // The network flag and the last error are cleared by an unchanged save too, while the CSR,
  // backup and activation state above survive it.
  EXPECT_EQ(row.at("network_enabled"), 0);
  EXPECT_EQ(row.at("last_error"), "");
  EXPECT_EQ(row.at("last_error_at"), "");
  EXPECT_EQ(row.at("last_operation"), "تم حفظ بيانات Production");
  // The entries come oldest first. The first save carries the discard text although nothing had
  // been prepared yet: the wording follows the change of identity, not what there was to discard.
  EXPECT_EQ(
      audit_details("zatca_production_preparation_save"),
      (std::vector<std::string>{
          "تم حفظ بيانات تجهيز Production المنفصلة وإبطال CSR/النسخة التحضيرية السابقة بسبب تغيير الهوية",
          "تم حفظ بيانات تجهيز Production المنفصلة"}));
  EXPECT_EQ(second["profile"]["activationState"], "activation_candidate");
}

TEST_F(ProductionSave, AChangeOfOneFieldDiscardsThePreparation) {
  save(testing::complete_payload());
  plant_prepared();
  // The region is the one value that differs. It is not part of any planted credential, yet
  // changing it discards them.
  const Json reply = save(merged(testing::complete_payload(), {{"region", "منطقة مكة"}}));
  EXPECT_EQ(reply["changed"], true);
  const store::Row row = *production(id_);
  // Text columns go back to "", the backup id and network flag to the number 0, and the activation
  // state to its locked value. The new region is listed as well, to show that the reset and the
  // new value land in the same row.
  const Json reset = {{"csr_pem", ""},
                      {"csr_base64", ""},
                      {"private_key_protected", ""},
                      {"credential_vat", ""},
                      {"csr_source", ""},
                      {"prepared_backup_id", 0},
                      {"prepared_backup_at", ""},
                      {"compliance_request_id", ""},
                      {"compliance_token", ""},
                      {"compliance_secret", ""},
                      {"production_token", ""},
                      {"production_secret", ""},
                      {"activation_dry_run_at", ""},
                      {"activation_dry_run_fingerprint", ""},
                      {"activation_state", "hard_locked"},
                      {"network_enabled", 0},
                      {"last_error", ""},
                      {"region", "منطقة مكة"}};
  for (const auto& [k, v] : reset.items()) EXPECT_EQ(row.at(k), v) << k;
  EXPECT_EQ(row.at("last_operation"), "تم حفظ بيانات Production وإبطال التجهيز السابق بعد تغيير الهوية");
  EXPECT_EQ(audit_details("zatca_production_preparation_save").back(),
            "تم حفظ بيانات تجهيز Production المنفصلة وإبطال CSR/النسخة التحضيرية السابقة بسبب تغيير الهوية");
}

TEST_F(ProductionSave, PayloadsAreNormalisedAndNeverRefused) {
  // Reading the profile first creates the row and its serial, which gives the save something to
  // leave alone.
  const std::string serial = live_profile(id_).at("egs_serial");
  // The serial is not the payload's to change; missing keys take their defaults.
  Json reply = save({{"egsSerial", "1-x|2-y|3-z"}, {"country", "   "}, {"sellerIdScheme", " "}});
  store::Row row = *production(id_);
  EXPECT_EQ(row.at("egs_serial"), serial);
  // A key that is present but blank is stored blank, whereas the missing functionality map gets
  // its default. The blank scheme is an exception and falls back to CRN.
  EXPECT_EQ(row.at("country"), "");
  EXPECT_EQ(row.at("functionality_map"), "1100");
  EXPECT_EQ(row.at("seller_id_scheme"), "CRN");
  EXPECT_EQ(row.at("common_name"), "TAVEK-TV-000012-PROD");  // blank again, filled again by the read back
  EXPECT_EQ(reply["ok"], true);
  // An incomplete identity is still saved: "ok" reports the save, and the identity status reports
  // what is lacking.
  EXPECT_EQ(reply["identityStatus"]["complete"], false);
  // The reply shows SA although the column holds "", so the default is applied when the profile is
  // presented and is not written back.
  EXPECT_EQ(reply["profile"]["country"], "SA");

  // Values are normalised: digits only, trimmed, upper-cased; non-text values take their text form.
  reply = save(merged(testing::complete_payload(), {{"vatNumber", "٣١٠-٠٠٠٠٠٠٠٠٠٠٠٣"},
                                                    {"country", " sa "},
                                                    {"sellerIdScheme", "mls"},
                                                    {"sellerId", " AB-12 "},
                                                    {"buildingNumber", 1234},
                                                    {"industry", true},
                                                    {"functionalityMap", 1100},
                                                    {"city", Json::array()}}));
  row = *production(id_);
  EXPECT_EQ(row.at("vat_number"), "310000000000003");
  EXPECT_EQ(row.at("country"), "SA");
  EXPECT_EQ(row.at("seller_id_scheme"), "MLS");
  EXPECT_EQ(row.at("seller_id"), "AB-12");
  EXPECT_EQ(row.at("building_number"), "1234");
  // A boolean takes the capitalised text "True", not JSON's "true".
  EXPECT_EQ(row.at("industry"), "True");
  EXPECT_EQ(row.at("functionality_map"), "1100");
  // An empty array becomes blank text, not "[]", which is why the city is then reported as
  // missing.
  EXPECT_EQ(row.at("city"), "");
  // The city is the sole complaint, so the other converted values satisfy the rules in their
  // normalised form.
  EXPECT_EQ(reply["identityStatus"]["errors"], Json::array({"المدينة مطلوبة"}));
}

}  // namespace
}  // namespace tavek::einvoice::detail
