/*
 * Checks a production identity record field by field and collects an Arabic message for each rule
 * that fails, without stopping at the first. Hand-written shape tests judge the seller id, EGS
 * serial and functionality map, and the field readers trim text or extract digits before anything
 * is measured. Rules on one field are chained with else, so a field adds at most one message. Some
 * rules depend on earlier answers: the scheme picks the seller id test, and the VAT number decides
 * what the organization unit must hold.
 */
#include "server/einvoice/production_identity.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "base/value.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/record_fields.h"

namespace tavek::einvoice::detail {

namespace {

// Patterns are scanned by hand: user text never drives a backtracking matcher.

constexpr std::string_view kPlaceholderSellerId = "1234567890";

bool ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool seller_id_shape(std::string_view s) {
  // The limits count bytes, which equal characters here because the loop accepts ASCII alone; a
  // space or an Arabic letter fails.
  if (s.size() < 2 || s.size() > 40) return false;
  for (char ch : s) {
    const bool ok = ascii_digit(ch) || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// "1-A|2-B|3-C" with A, B and C non-empty and no line feed anywhere; A and B may hold bars.
bool egs_serial_shape(std::string_view s) {
  if (s.find('\n') != std::string_view::npos || !s.starts_with("1-")) return false;
  // The search starts at 3 so that A, at index 2, holds at least one character.
  const std::size_t second = s.find("|2-", 3);
  if (second == std::string_view::npos || s.size() < 4) return false;
  // Starting no later than size - 4 leaves a character for C after "|3-", and second + 4 leaves
  // one for B after "|2-". In "1-A|2-B|3-C" the size is 11, second is 3 and third is 7, which just
  // meets 3 + 4. Taking the first "|2-" and the last "|3-" is what lets A and B hold bars.
  const std::size_t third = s.rfind("|3-", s.size() - 4);
  return third != std::string_view::npos && third >= second + 4;
}

bool fmap_shape(std::string_view s) {
  if (s.size() != 4 || s == "0000") return false;
  for (char ch : s)
    if (ch != '0' && ch != '1') return false;
  return true;
}

bool too_short(const Json& profile, std::string_view key) {
  // Counts characters after trimming, so a missing field or one of blanks alone is too short.
  return text::length(field_text(profile, key)) < 2;
}

}  // namespace

bool zatca_egs_serial_is_version_bound(const Json& serial) {
  const std::string s = value::is_blank(serial) ? std::string() : text::trim(value::text_form(serial));
  // Looks at each "|2-", not just the first, since the part before it may hold bars too. In
  // "1-A|2-v7|3-C" the match is at 3, with 'v' at 6 and the digit at 7, so the serial is version
  // bound.
  for (std::size_t at = s.find("|2-"); at != std::string::npos; at = s.find("|2-", at + 1)) {
    if (at + 4 < s.size() && (s[at + 3] == 'v' || s[at + 3] == 'V') && ascii_digit(s[at + 4])) return true;
  }
  return false;
}

std::vector<std::string> zatca_production_identity_errors(const Json& profile) {
  const Json record = profile.is_object() ? profile : Json::object();
  std::vector<std::string> errors;

  const std::string vat = field_digits(record, "vat_number");
  // The known test numbers are compared after the format rule, so a malformed VAT gets the format
  // message alone.
  if (!zatca_vat_valid(Json(vat)))
    errors.emplace_back("VAT Production الحقيقي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3");
  else if (vat == "300000000000003" || vat == "399999999900003")
    errors.emplace_back("لا يمكن استخدام VAT المعروف للاختبار كـVAT Production حقيقي");

  std::string scheme = field_upper(record, "seller_id_scheme", "CRN");
  // field_upper puts in its default before trimming, so a scheme of blanks alone arrives here
  // empty and needs the default again.
  if (scheme.empty()) scheme = "CRN";
  const std::string seller = field_text(record, "seller_id");
  static constexpr std::array<std::string_view, 4> kOtherSchemes = {"MLS", "OTH", "SAG", "MOM"};
  bool other = false;
  for (std::string_view s : kOtherSchemes) other = other || scheme == s;
  if (scheme != "CRN" && !other) {
    errors.emplace_back("نوع هوية البائع غير مدعوم؛ اختر نوعًا من القائمة");
  } else if (scheme == "CRN") {
    // A CRN is judged by its digits, while the other schemes test the trimmed text as it stands.
    const std::string sid = zatca_digits(Json(seller));
    if (text::length(sid) != 10 || sid == kPlaceholderSellerId)
      errors.emplace_back("أدخل CRN حقيقيًا من 10 أرقام");
  } else if (!seller_id_shape(seller) || seller == kPlaceholderSellerId) {
    errors.emplace_back("أدخل قيمة حقيقية لهوية البائع من النوع " + scheme);
  }

  if (too_short(record, "organization_name")) errors.emplace_back("اسم المنشأة النظامي مطلوب");
  if (too_short(record, "common_name")) errors.emplace_back("Common Name لوحدة الحل مطلوب");

  const std::string egs = field_text(record, "egs_serial");
  if (!egs_serial_shape(egs))
    errors.emplace_back("EGS Serial يجب أن يكون بالصيغة 1-...|2-...|3-...");
  else if (zatca_egs_serial_is_version_bound(Json(egs)))
    errors.emplace_back("EGS Serial مرتبط برقم إصدار قديم؛ استخدم الهوية الثابتة قبل توليد CSR");

  // Unlike the scheme and the country, a missing map gets no default here and is reported.
  if (!fmap_shape(field_text(record, "functionality_map")))
    errors.emplace_back("Functionality Map يجب أن يكون 4 خانات 0/1 وليس 0000");

  const std::string ou = field_text(record, "organization_unit");
  // The VAT number decides the rule: a group member must give ten digits as its unit, others just
  // a name of two characters or more.
  const bool group = zatca_is_vat_group(Json(vat));
  if (ou.empty())
    errors.emplace_back("Organization Unit / اسم الفرع مطلوب");
  else if (group && text::length(zatca_digits(Json(ou))) != 10)
    errors.emplace_back("VAT Group يتطلب TIN من 10 أرقام في Organization Unit");
  else if (!group && text::length(ou) < 2)
    errors.emplace_back("Organization Unit / اسم الفرع قصير جدًا");

  // A blank country stands for Saudi Arabia, as a new profile row does.
  std::string country = field_upper(record, "country", "SA");
  if (country.empty()) country = "SA";
  if (country != "SA") errors.emplace_back("Production السعودي يتطلب رمز الدولة SA");

  if (too_short(record, "location")) errors.emplace_back("موقع وحدة الحل مطلوب");
  if (too_short(record, "industry")) errors.emplace_back("النشاط/القطاع مطلوب");
  if (too_short(record, "street")) errors.emplace_back("الشارع مطلوب");
  // Measures the extracted digits, not the raw text, as do the postal code and additional number
  // rules.
  if (text::length(field_digits(record, "building_number")) != 4)
    errors.emplace_back("رقم المبنى يجب أن يكون 4 أرقام");
  if (too_short(record, "district")) errors.emplace_back("الحي مطلوب");
  if (text::length(field_digits(record, "postal_code")) != 5)
    errors.emplace_back("الرمز البريدي يجب أن يكون 5 أرقام");
  if (too_short(record, "city")) errors.emplace_back("المدينة مطلوبة");
  if (text::length(field_digits(record, "additional_number")) != 4)
    errors.emplace_back("الرقم الإضافي يجب أن يكون 4 أرقام");
  if (too_short(record, "region")) errors.emplace_back("المنطقة مطلوبة");
  return errors;
}

}  // namespace tavek::einvoice::detail
