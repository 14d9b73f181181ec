/*
 * Judges the seller's and the buyer's data and gives back a verdict object. Each check reads its
 * fields into locals, appends a message for every rule that fails without stopping at the first,
 * and sets ok from whether the error list stayed empty. Warnings do not touch ok. The two readers
 * at the end take such a verdict apart again, one for the yes or no and one for the text of a
 * refusal.
 */
#include "server/einvoice/documents/party_readiness.h"

#include <string>

#include "base/text.h"
#include "base/value.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/record_fields.h"

namespace tavek::einvoice::detail {

namespace {

// The size is tested first, so front and back are not reached on an empty text. "300000000000003"
// passes; the same text with a digit less, or ending in 4, does not.
bool vat_form(const std::string& digits) {
  return digits.size() == 15 && digits.front() == '3' && digits.back() == '3';
}

// Works byte by byte, so a letter outside ASCII fails on its first UTF-8 byte, as do spaces and
// hyphens. Empty text is false too, though the seller check tests for that first to give it a
// message of its own.
bool ascii_alnum(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!ok) return false;
  }
  return true;
}

bool count_is(const std::string& s, std::size_t n) { return text::length(s) == n; }

// Seven neighbouring parameters share one type, so swapped arguments would compile without a word.
// Both callers pass them in this order, and the seller's and the buyer's address thus have the
// same shape.
Json address(std::string street, std::string building, std::string additional, std::string district,
             std::string postal, std::string city, std::string country) {
  Json a = Json::object();
  a["street"] = std::move(street);
  a["building"] = std::move(building);
  a["additional"] = std::move(additional);
  a["district"] = std::move(district);
  a["postal"] = std::move(postal);
  a["city"] = std::move(city);
  a["country"] = std::move(country);
  return a;
}

}  // namespace

Json zatca_company_readiness(const Json& company) {
  Json errors = Json::array();
  Json warnings = Json::array();
  if (value::is_blank(value::member(company, "vatRegistered")))
    errors.push_back("المؤسسة غير مفعلة كمسجلة في ضريبة القيمة المضافة");
  const std::string vat = field_digits(company, "vatNumber");
  if (!vat_form(vat)) errors.push_back("الرقم الضريبي للبائع يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3");

  std::string scheme = field_upper(company, "zatcaSellerIdScheme", "CRN");
  // Covers an empty text that field_upper still returns, so neither the branch below nor the
  // sellerIdScheme handed back sees an empty scheme.
  if (scheme.empty()) scheme = "CRN";
  const std::string raw_id = field_text(company, "commercialRegistration");
  std::string id;
  // Under CRN the stored text is reduced with zatca_digits and the reduced form is what the
  // verdict returns. Under another scheme the text is kept as it stands, and one with other
  // characters is refused instead of altered.
  if (scheme == "CRN") {
    id = zatca_digits(raw_id);
    if (id.empty()) errors.push_back("أدخل السجل التجاري للمؤسسة من إعدادات فاتورة");
  } else {
    id = raw_id;
    if (id.empty())
      errors.push_back("هوية البائع مطلوبة");
    else if (!ascii_alnum(id))
      errors.push_back("هوية البائع التجريبية يجب أن تكون أحرفًا إنجليزية أو أرقامًا فقط");
  }

  const std::string street = field_text(company, "zatcaStreet");
  const std::string building = field_digits(company, "zatcaBuilding");
  const std::string additional = field_digits(company, "zatcaAdditionalNumber");
  const std::string district = field_text(company, "zatcaDistrict");
  const std::string postal = field_digits(company, "zatcaPostal");
  const std::string city = first_present_text(company, "zatcaCity", "city");
  const std::string country = field_upper(company, "zatcaCountry", "SA");
  if (street.empty()) errors.push_back("اسم شارع عنوان البائع مطلوب");
  if (!count_is(building, 4)) errors.push_back("رقم مبنى البائع يجب أن يتكون من 4 أرقام");
  // For the seller an absent additional number only earns the warning below, while one that is
  // present must have four digits. The buyer check is stricter for a Saudi address on a standard
  // document, where an empty number fails the count as well.
  if (!additional.empty() && !count_is(additional, 4))
    errors.push_back("الرقم الإضافي لعنوان البائع يجب أن يتكون من 4 أرقام");
  if (additional.empty())
    warnings.push_back("الرقم الإضافي للعنوان الوطني غير محفوظ؛ سيُطلب قبل تفعيل الإنتاج الحقيقي");
  if (district.empty()) errors.push_back("حي البائع مطلوب");
  if (!count_is(postal, 5)) errors.push_back("الرمز البريدي للبائع يجب أن يتكون من 5 أرقام");
  if (city.empty()) errors.push_back("مدينة البائع مطلوبة");
  if (!count_is(country, 2)) errors.push_back("رمز دولة البائع يجب أن يكون من حرفين مثل SA");

  Json r = Json::object();
  // Must be set before the list is moved out: a moved-from Json is null, which also reports itself
  // empty, so ok would come out true whatever had failed.
  r["ok"] = errors.empty();
  r["errors"] = std::move(errors);
  r["warnings"] = std::move(warnings);
  r["vatNumber"] = vat;
  r["commercialRegistration"] = id;
  r["sellerIdScheme"] = scheme;
  r["address"] = address(street, building, additional, district, postal, city, country);
  return r;
}

Json zatca_buyer_readiness(const Json& client, const Json& mode) {
  // The type is tested first because get_ref throws on a value that is not a string. A null or
  // numeric mode therefore falls to the simplified rules.
  const bool standard = mode.is_string() && mode.get_ref<const std::string&>() == "standard";
  Json errors = Json::array();
  const std::string name = field_text(client, "name");
  if (standard && name.empty()) errors.push_back("اسم المشتري مطلوب للفاتورة الضريبية القياسية");
  const std::string vat = field_digits(client, "buyerVat");
  // The VAT number is optional in both modes. A value that leaves no digits counts as absent, but
  // anything that leaves some must have the full form.
  if (!vat.empty() && !vat_form(vat))
    errors.push_back("الرقم الضريبي للمشتري يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3");

  const std::string street = first_present_text(client, "buyerStreet", "address");
  const std::string building = field_digits(client, "buyerBuilding");
  const std::string additional = field_digits(client, "buyerAdditionalNumber");
  const std::string district = first_present_text(client, "buyerDistrict", "district");
  const std::string postal = field_digits(client, "buyerPostal");
  const std::string city = first_present_text(client, "buyerCity", "city");
  const std::string country = field_upper(client, "buyerCountry", "SA");
  // For a simplified document the address is read and returned but not checked, so a verdict of ok
  // says nothing about its completeness there.
  if (standard) {
    if (street.empty()) errors.push_back("شارع المشتري مطلوب للفاتورة القياسية");
    if (city.empty()) errors.push_back("مدينة المشتري مطلوبة للفاتورة القياسية");
    if (!count_is(country, 2)) errors.push_back("رمز دولة المشتري غير صحيح");
    // Only a Saudi address needs the four detailed parts. A standard buyer in "AE" passes with a
    // name, a street and a city, and its building or postal code is returned unchecked.
    if (country == "SA") {
      if (!count_is(building, 4)) errors.push_back("رقم مبنى المشتري داخل السعودية يجب أن يتكون من 4 أرقام");
      if (!count_is(additional, 4))
        errors.push_back("الرقم الإضافي لعنوان المشتري داخل السعودية يجب أن يتكون من 4 أرقام");
      if (!count_is(postal, 5))
        errors.push_back("الرمز البريدي للمشتري داخل السعودية يجب أن يتكون من 5 أرقام");
      if (district.empty()) errors.push_back("حي المشتري مطلوب للفاتورة القياسية داخل السعودية");
    }
  }

  Json r = Json::object();
  r["ok"] = errors.empty();
  r["errors"] = std::move(errors);
  r["warnings"] = Json::array();
  r["name"] = name;
  r["vatNumber"] = vat;
  r["address"] = address(street, building, additional, district, postal, city, country);
  return r;
}

bool readiness_ok(const Json& readiness) {
  const Json* ok = value::member(readiness, "ok");
  // A verdict without the member, or with 1 or "true" in it, counts as refused.
  return ok && ok->is_boolean() && ok->get<bool>();
}

std::string readiness_errors_text(const Json& readiness, std::size_t n) {
  std::string out;
  const Json* errors = value::member(readiness, "errors");
  if (!errors || !errors->is_array()) return out;
  std::size_t taken = 0;
  for (const Json& e : *errors) {
    if (taken == n) break;
    // Tests the count before raising it, so the separator goes before every message but the first.
    // With three errors and n = 2 the result is the first two with one separator; n = 0 gives an
    // empty text, and a large n takes the whole list.
    if (taken++) out += "؛ ";
    out += value::text_form(e);
  }
  return out;
}

}  // namespace tavek::einvoice::detail
