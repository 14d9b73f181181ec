/*
 * Runs a seller check and a buyer check over tables of patched Json records and compares what they
 * report. A helper builds a complete record, a row changes a few of its members, and the loop
 * after the table calls the check and compares member names, messages, warnings, the ok flag and
 * chosen normalised values. Messages are compared as whole lists, so their wording and their order
 * are both under test. Rows share no state.
 */
#include "server/einvoice/documents/party_readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavek::einvoice::detail {
namespace {

using Texts = std::vector<std::string>;

const char* const kNotRegistered = "المؤسسة غير مفعلة كمسجلة في ضريبة القيمة المضافة";
const char* const kSellerVat = "الرقم الضريبي للبائع يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3";
const char* const kCrn = "أدخل السجل التجاري للمؤسسة من إعدادات فاتورة";
// With the OTH scheme this message and the next take the place of kCrn: this one for an empty id,
// the next for an id with characters other than English letters and digits.
const char* const kIdRequired = "هوية البائع مطلوبة";
const char* const kIdAscii = "هوية البائع التجريبية يجب أن تكون أحرفًا إنجليزية أو أرقامًا فقط";
const char* const kStreet = "اسم شارع عنوان البائع مطلوب";
const char* const kBuilding = "رقم مبنى البائع يجب أن يتكون من 4 أرقام";
const char* const kAdditional = "الرقم الإضافي لعنوان البائع يجب أن يتكون من 4 أرقام";
const char* const kNoAdditional = "الرقم الإضافي للعنوان الوطني غير محفوظ؛ سيُطلب قبل تفعيل الإنتاج الحقيقي";
const char* const kDistrict = "حي البائع مطلوب";
const char* const kPostal = "الرمز البريدي للبائع يجب أن يتكون من 5 أرقام";
const char* const kCity = "مدينة البائع مطلوبة";
const char* const kCountry = "رمز دولة البائع يجب أن يكون من حرفين مثل SA";

Texts texts(const Json& list) { return list.get<Texts>(); }

// A seller that passes every check; each case patches it (null removes a key).
Json seller(const Json& patch) {
  // Country and id scheme are absent, so unpatched rows run with the defaults SA and CRN. The
  // numbers have the exact lengths the rules ask for, so one digit less is enough to break a rule.
  Json c = {{"name", "مؤسسة الصيانة"},         {"vatRegistered", true},
            {"vatNumber", "300000000000003"},  {"commercialRegistration", "1010101010"},
            {"zatcaStreet", "طريق الملك فهد"}, {"zatcaBuilding", "1234"},
            {"zatcaAdditionalNumber", "5678"}, {"zatcaDistrict", "العليا"},
            {"zatcaPostal", "12345"},          {"zatcaCity", "الرياض"}};
  // An empty string in a patch stays as an empty value, which is how a row tells a key that is
  // present but empty from one that is gone.
  c.merge_patch(patch);
  return c;
}

// Blank and missing values follow different rules. No country gives SA, but a country of blanks
// gives an empty code and kCountry, while a scheme of blanks does fall back to CRN. An empty
// zatcaCity falls back to city. An array in place of an object is reported like an empty company.
TEST(CompanyReadiness, ChecksEveryRuleInOrder) {
  // Numbers are normalised before they are checked. The VAT text " 310 1234567 89003 " loses its
  // blanks and becomes 310123456789003, fifteen digits; Arabic-Indic digits become ASCII and
  // hyphens go. Under CRN the id keeps just its digits, so ABCD becomes empty and raises kCrn.
  // Under OTH the id is trimmed but otherwise kept, so AB-12 is returned as written together with
  // kIdAscii.
  const struct {
    const char* what;
    Json company;
    Texts errors;
    Texts warnings;
    Json values;  // members of the result (address members under "address") that must match
  } cases[] = {
      {"empty company",
       Json::object(),
       {kNotRegistered, kSellerVat, kCrn, kStreet, kBuilding, kDistrict, kPostal, kCity},
       {kNoAdditional},
       {{"vatNumber", ""},
        {"commercialRegistration", ""},
        {"sellerIdScheme", "CRN"},
        {"address", {{"country", "SA"}}}}},
      {"not an object",
       Json::array({1, 2}),
       {kNotRegistered, kSellerVat, kCrn, kStreet, kBuilding, kDistrict, kPostal, kCity},
       {kNoAdditional},
       {{"sellerIdScheme", "CRN"}}},
      {"Arabic-Indic VAT with hyphens",
       seller({{"vatNumber", "٣٠٠-٠٠٠٠٠٠٠-۰۰۰۰٣"}}),
       {},
       {},
       {{"vatNumber", "300000000000003"}}},
      {"VAT with spaces",
       seller({{"vatNumber", " 310 1234567 89003 "}}),
       {},
       {},
       {{"vatNumber", "310123456789003"}}},
      {"VAT of 14 digits", seller({{"vatNumber", "30000000000003"}}), {kSellerVat}, {}, {}},
      {"VAT ending in 4", seller({{"vatNumber", "300000000000004"}}), {kSellerVat}, {}, {}},
      {"flag off, VAT valid", seller({{"vatRegistered", false}}), {kNotRegistered}, {}, {}},
      {"flag on, VAT empty", seller({{"vatNumber", ""}}), {kSellerVat}, {}, {}},
      {"scheme crn",
       seller({{"zatcaSellerIdScheme", "crn"}, {"commercialRegistration", " ١٠١٠-٢٠ "}}),
       {},
       {},
       {{"sellerIdScheme", "CRN"}, {"commercialRegistration", "101020"}}},
      {"scheme blanks", seller({{"zatcaSellerIdScheme", "   "}}), {}, {}, {{"sellerIdScheme", "CRN"}}},
      {"CRN of letters only",
       seller({{"commercialRegistration", "ABCD"}}),
       {kCrn},
       {},
       {{"commercialRegistration", ""}}},
      {"CRN as a number",
       seller({{"commercialRegistration", 1010101010}}),
       {},
       {},
       {{"commercialRegistration", "1010101010"}}},
      {"scheme oth, letters and digits",
       seller({{"zatcaSellerIdScheme", " oth "}, {"commercialRegistration", " Ab12 "}}),
       {},
       {},
       {{"sellerIdScheme", "OTH"}, {"commercialRegistration", "Ab12"}}},
      {"scheme oth, hyphen",
       seller({{"zatcaSellerIdScheme", "oth"}, {"commercialRegistration", "AB-12"}}),
       {kIdAscii},
       {},
       {{"commercialRegistration", "AB-12"}}},
      {"scheme oth, space",
       seller({{"zatcaSellerIdScheme", "oth"}, {"commercialRegistration", "AB 12"}}),
       {kIdAscii},
       {},
       {}},
      {"scheme oth, Arabic letter",
       seller({{"zatcaSellerIdScheme", "oth"}, {"commercialRegistration", "AB١ب"}}),
       {kIdAscii},
       {},
       {}},
      {"scheme oth, empty id",
       seller({{"zatcaSellerIdScheme", "OTH"}, {"commercialRegistration", nullptr}}),
       {kIdRequired},
       {},
       {{"commercialRegistration", ""}}},
      {"additional of 3 digits",
       seller({{"zatcaAdditionalNumber", "123"}}),
       {kAdditional},
       {},
       {{"address", {{"additional", "123"}}}}},
      {"additional empty", seller({{"zatcaAdditionalNumber", ""}}), {}, {kNoAdditional}, {{"ok", true}}},
      {"building as a number",
       seller({{"zatcaBuilding", 1234}}),
       {},
       {},
       {{"address", {{"building", "1234"}}}}},
      {"postal of 4 digits", seller({{"zatcaPostal", "1234"}}), {kPostal}, {}, {}},
      {"city fallback",
       seller({{"zatcaCity", ""}, {"city", "جدة"}}),
       {},
       {},
       {{"address", {{"city", "جدة"}}}}},
      {"blank country", seller({{"zatcaCountry", "  "}}), {kCountry}, {}, {{"address", {{"country", ""}}}}},
      {"country upper-cased", seller({{"zatcaCountry", " ae "}}), {}, {}, {{"address", {{"country", "AE"}}}}},
      {"three-letter country", seller({{"zatcaCountry", "KSA"}}), {kCountry}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json r = zatca_company_readiness(c.company);
    // The expected order is not alphabetical, so Json has to keep members as they were inserted
    // and the check has to insert them in this sequence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Texts{"ok", "errors", "warnings", "vatNumber", "commercialRegistration",
                           "sellerIdScheme", "address"}));
    Texts address_keys;
    for (const auto& [k, v] : r.at("address").items()) address_keys.push_back(k);
    EXPECT_EQ(address_keys,
              (Texts{"street", "building", "additional", "district", "postal", "city", "country"}));
    EXPECT_EQ(texts(r.at("errors")), c.errors);
    EXPECT_EQ(texts(r.at("warnings")), c.warnings);
    // ok follows the errors alone, so a row with nothing but a warning must still pass.
    EXPECT_EQ(r.at("ok"), c.errors.empty());
    // Rows that give {} hold a null Json here, and items() over null makes no pass, so such rows
    // check no values.
    for (const auto& [k, v] : c.values.items()) {
      // Address members are compared one at a time so that a row can list just those it is about;
      // comparing whole objects would demand the complete address in each row.
      if (k == "address") {
        for (const auto& [ak, av] : v.items()) EXPECT_EQ(r.at("address").at(ak), av) << ak;
      } else {
        EXPECT_EQ(r.at(k), v) << k;
      }
    }
  }
}

const char* const kBuyerName = "اسم المشتري مطلوب للفاتورة الضريبية القياسية";
const char* const kBuyerVat = "الرقم الضريبي للمشتري يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3";
const char* const kBuyerStreet = "شارع المشتري مطلوب للفاتورة القياسية";
const char* const kBuyerCity = "مدينة المشتري مطلوبة للفاتورة القياسية";
const char* const kBuyerCountry = "رمز دولة المشتري غير صحيح";
// This message and the three after it apply when the country is SA. For the buyer a missing
// additional number is an error, not the warning a seller gets.
const char* const kBuyerBuilding = "رقم مبنى المشتري داخل السعودية يجب أن يتكون من 4 أرقام";
const char* const kBuyerAdditional = "الرقم الإضافي لعنوان المشتري داخل السعودية يجب أن يتكون من 4 أرقام";
const char* const kBuyerPostal = "الرمز البريدي للمشتري داخل السعودية يجب أن يتكون من 5 أرقام";
const char* const kBuyerDistrict = "حي المشتري مطلوب للفاتورة القياسية داخل السعودية";

// No buyerCountry is given, so the check takes SA and the record must also meet the building,
// additional number, postal and district rules.
Json buyer(const Json& patch) {
  Json c = {{"name", "شركة العميل"},           {"buyerVat", "311111111111113"},
            {"buyerStreet", "شارع التحلية"},   {"buyerBuilding", "4321"},
            {"buyerAdditionalNumber", "8765"}, {"buyerDistrict", "السلامة"},
            {"buyerPostal", "23525"},          {"buyerCity", "جدة"}};
  c.merge_patch(patch);
  return c;
}

// The mode is matched by exact spelling: "standard" demands a full buyer, while "Standard", null
// and "simplified" accept an empty client. For a foreign country such as " ae ", normalised to AE,
// the national address rules are skipped, so a postal code of 1 passes. SAU fails as a country
// code and, not being SA, brings no complaint about the missing building.
TEST(BuyerReadiness, ChecksByModeInOrder) {
  // Fallbacks look at the value before it is trimmed. A null buyerStreet, an empty buyerDistrict
  // and a false buyerCity give way to address, district and city. A buyerStreet of two blanks is
  // not empty, so it is chosen over address, then trimmed to nothing and reported as kBuyerStreet.
  const struct {
    const char* what;
    Json client;
    Json mode;
    Texts errors;
    Json values;
  } cases[] = {
      {"empty client, simplified", Json::object(), "simplified", {}, {{"name", ""}, {"vatNumber", ""}}},
      {"empty client, no mode", Json::object(), nullptr, {}, {}},
      {"empty client, Standard", Json::object(), "Standard", {}, {}},
      {"empty client, standard",
       Json::object(),
       "standard",
       {kBuyerName, kBuyerStreet, kBuyerCity, kBuyerBuilding, kBuyerAdditional, kBuyerPostal, kBuyerDistrict},
       {{"address", {{"country", "SA"}}}}},
      {"not an object, standard",
       "عميل",
       "standard",
       {kBuyerName, kBuyerStreet, kBuyerCity, kBuyerBuilding, kBuyerAdditional, kBuyerPostal, kBuyerDistrict},
       {}},
      {"complete, standard", buyer(Json::object()), "standard", {}, {{"vatNumber", "311111111111113"}}},
      {"VAT of 14 digits, simplified", {{"buyerVat", "31111111111113"}}, "simplified", {kBuyerVat}, {}},
      {"Arabic-Indic VAT",
       buyer({{"buyerVat", "٣١١١١١١١١١١١١١٣"}}),
       "standard",
       {},
       {{"vatNumber", "311111111111113"}}},
      {"foreign country",
       buyer({{"buyerCountry", " ae "},
              {"buyerBuilding", nullptr},
              {"buyerAdditionalNumber", nullptr},
              {"buyerPostal", "1"},
              {"buyerDistrict", nullptr}}),
       "standard",
       {},
       {{"address", {{"country", "AE"}}}}},
      {"three-letter country",
       buyer({{"buyerCountry", "SAU"}, {"buyerBuilding", nullptr}}),
       "standard",
       {kBuyerCountry},
       {}},
      {"SA without additional number",
       buyer({{"buyerCountry", "sa"}, {"buyerAdditionalNumber", ""}}),
       "standard",
       {kBuyerAdditional},
       {}},
      {"street and district fallbacks",
       buyer({{"buyerStreet", nullptr},
              {"address", " شارع فلسطين "},
              {"buyerDistrict", ""},
              {"district", "الروضة"},
              {"buyerCity", false},
              {"city", "مكة"}}),
       "standard",
       {},
       {{"address", {{"street", "شارع فلسطين"}, {"district", "الروضة"}, {"city", "مكة"}}}}},
      {"blank street does not fall back",
       buyer({{"buyerStreet", "  "}, {"address", "شارع فلسطين"}}),
       "standard",
       {kBuyerStreet},
       {{"address", {{"street", ""}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json r = zatca_buyer_readiness(c.client, c.mode);
    Texts keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Texts{"ok", "errors", "warnings", "name", "vatNumber", "address"}));
    EXPECT_EQ(texts(r.at("errors")), c.errors);
    EXPECT_TRUE(r.at("warnings").empty());
    EXPECT_EQ(r.at("ok"), c.errors.empty());
    for (const auto& [k, v] : c.values.items()) {
      if (k == "address") {
        for (const auto& [ak, av] : v.items()) EXPECT_EQ(r.at("address").at(ak), av) << ak;
      } else {
        EXPECT_EQ(r.at(k), v) << k;
      }
    }
  }
}

}  // namespace
}  // namespace tavek::einvoice::detail
