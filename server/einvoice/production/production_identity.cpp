/*
 * Judges the identity fields of a tenant's production profile and saves a new set of them. The
 * rules collect messages and the status wraps them for a reply; both work on the record they are
 * given, without the database. The save reads the live row, normalises the payload through one
 * table of fields, compares each result with the stored text and writes the identity columns in
 * one UPDATE. It then reads the row again and runs the same rules on it, so a value that breaks a
 * rule is stored and reported, not refused.
 */
#include "server/einvoice/production/production_identity.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/production/production_views.h"
#include "server/einvoice/record_fields.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace {

// Ten digits long, so it would pass the CRN length rule; that is why it needs a test of its own.
constexpr std::string_view kPlaceholderSellerId = "1234567890";

bool ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Four characters, each 0 or 1, with at least one 1: "1100" passes, while "0000", "110" and "1200"
// do not.
bool fmap_shape(std::string_view s) {
  if (s.size() != 4 || s == "0000") return false;
  for (char ch : s)
    if (ch != '0' && ch != '1') return false;
  return true;
}

// A value of one character fails as an empty one does, so the "required" messages also appear for
// a single letter.
bool too_short(const Json& profile, std::string_view key) {
  return text::length(detail::field_text(profile, key)) < 2;
}

// Upper trims first and then raises the case. Digits goes through zatca_digits instead and never
// looks at the fallback, which is why the digit rows of the table leave theirs empty.
enum class Form { Trimmed, Upper, Digits };

// One row drives both the reading of the payload and the text of the UPDATE. The column name is
// joined into the SQL as it stands, so it must stay a constant of this table and never come from
// the payload; values are bound as parameters.
struct IdentityField {
  const char* column;
  const char* key;  // payload member; none for the serial, which only the profile row settles
  const char* fallback;
  Form form;
};

// In the order of the update's column list.
constexpr std::array<IdentityField, 18> kIdentityFields = {{
    {"common_name", "commonName", "", Form::Trimmed},
    {"egs_serial", nullptr, "", Form::Trimmed},
    {"organization_unit", "organizationUnit", "", Form::Trimmed},
    {"organization_name", "organizationName", "", Form::Trimmed},
    {"country", "country", "SA", Form::Upper},
    {"functionality_map", "functionalityMap", "1100", Form::Trimmed},
    {"location", "location", "", Form::Trimmed},
    {"industry", "industry", "", Form::Trimmed},
    {"vat_number", "vatNumber", "", Form::Digits},
    {"seller_id_scheme", "sellerIdScheme", "CRN", Form::Upper},
    {"seller_id", "sellerId", "", Form::Trimmed},
    {"street", "street", "", Form::Trimmed},
    {"building_number", "buildingNumber", "", Form::Digits},
    {"additional_number", "additionalNumber", "", Form::Digits},
    {"district", "district", "", Form::Trimmed},
    {"postal_code", "postalCode", "", Form::Digits},
    {"city", "city", "", Form::Trimmed},
    {"region", "region", "", Form::Trimmed},
}};

// The stored value of a payload member. The fallback replaces a blank value before trimming, so a
// country of blanks alone is stored empty (and the identity rules read it as SA).
std::string stored_value(const Json& payload, const IdentityField& f) {
  // Reached only for fields with a key; the save handles the serial, whose key is null, before
  // calling this.
  const Json* v = value::member(payload, f.key);
  if (f.form == Form::Digits) return v == nullptr ? std::string() : zatca_digits(*v);
  std::string s = value::is_blank(v) ? std::string(f.fallback) : value::text_form(v);
  s = text::trim(s);
  if (f.form == Form::Upper) s = text::upper(s);
  // The fallback above was applied before trimming, so a scheme of blanks alone arrives here
  // empty. It is stored as CRN, unlike a country in the same state.
  if (std::string_view(f.column) == "seller_id_scheme" && s.empty()) s = "CRN";
  return s;
}

// A stored column as the change test compares it: null and absent as "".
std::string compared_text(const Json& row, std::string_view column) {
  // Without this, a column still null would differ from a normalised "" and an unchanged identity
  // would count as changed.
  const Json* v = value::member(row, column);
  return v == nullptr || v->is_null() ? std::string() : value::text_form(v);
}

}  // namespace

// Patterns are scanned by hand: user text never drives a backtracking matcher.

bool detail::zatca_seller_id_shape(std::string_view s) {
  // The length is in bytes, which equals characters for anything that passes, since the loop below
  // admits ASCII alone.
  if (s.size() < 2 || s.size() > 40) return false;
  for (char ch : s) {
    const bool ok = ascii_digit(ch) || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool detail::zatca_is_placeholder_seller_id(std::string_view s) { return s == kPlaceholderSellerId; }

bool detail::zatca_egs_serial_shape(std::string_view s) {
  // The minimum size also protects the subtraction of 4 further down, which is unsigned and would
  // wrap round for a shorter string.
  if (s.find('\n') != std::string_view::npos || !s.starts_with("1-") || s.size() < 4) return false;
  // Starting at index 3 leaves at least one character for the first part, which begins at index 2.
  const std::size_t second = s.find("|2-", 3);
  if (second == std::string_view::npos) return false;
  // The search takes the last "|3-" that still has a character after it. In "1-A|2-B|3-C" the size
  // is 11, so it may start no later than 7, and it is found exactly there.
  const std::size_t third = s.rfind("|3-", s.size() - 4);
  // The marker "|2-" takes three characters, so a distance of 4 is the least that leaves the
  // middle part non-empty. In the example above the markers stand at 3 and 7, which just passes;
  // "1-A|2-|3-C" has them at 3 and 6 and fails.
  return third != std::string_view::npos && third >= second + 4;
}

std::vector<std::string> detail::zatca_production_identity_errors(const Json& profile) {
  // Anything but an object is judged as an empty record, so the caller gets the messages for the
  // missing fields instead of an exception.
  const Json record = profile.is_object() ? profile : Json::object();
  std::vector<std::string> errors;

  // At most one VAT message results: the two listed numbers are looked at only once the format has
  // passed. The digits are kept because the organization unit rule below needs them again.
  const std::string vat = field_digits(record, "vat_number");
  if (!zatca_vat_valid(Json(vat)))
    errors.emplace_back("VAT Production الحقيقي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3");
  else if (vat == "300000000000003" || vat == "399999999900003")
    errors.emplace_back("لا يمكن استخدام VAT المعروف للاختبار كـVAT Production حقيقي");

  std::string scheme = field_upper(record, "seller_id_scheme", "CRN");
  if (scheme.empty()) scheme = "CRN";
  const std::string seller = field_text(record, "seller_id");
  // An unknown scheme gives one message and leaves the id unjudged, because the id's rule depends
  // on the scheme. CRN wants ten digits; the schemes listed here share the looser shape test. The
  // placeholder is refused in both cases.
  static constexpr std::array<std::string_view, 4> kOtherSchemes = {"MLS", "OTH", "SAG", "MOM"};
  bool other = false;
  for (std::string_view s : kOtherSchemes) other = other || scheme == s;
  if (scheme != "CRN" && !other) {
    errors.emplace_back("نوع هوية البائع غير مدعوم؛ اختر نوعًا من القائمة");
  } else if (scheme == "CRN") {
    const std::string sid = zatca_digits(Json(seller));
    if (text::length(sid) != 10 || zatca_is_placeholder_seller_id(sid))
      errors.emplace_back("أدخل CRN حقيقيًا من 10 أرقام");
  } else if (!zatca_seller_id_shape(seller) || zatca_is_placeholder_seller_id(seller)) {
    errors.emplace_back("أدخل قيمة حقيقية لهوية البائع من النوع " + scheme);
  }

  if (too_short(record, "organization_name")) errors.emplace_back("اسم المنشأة النظامي مطلوب");
  if (too_short(record, "common_name")) errors.emplace_back("Common Name لوحدة الحل مطلوب");

  // The shape is tested before the release number. "1-X|2-V2|3-AB" has a good shape but a V and a
  // digit after "|2-", so it gets the second message; a malformed serial gets the first alone.
  const std::string egs = field_text(record, "egs_serial");
  if (!zatca_egs_serial_shape(egs))
    errors.emplace_back("EGS Serial يجب أن يكون بالصيغة 1-...|2-...|3-...");
  else if (zatca_egs_serial_is_version_bound(Json(egs)))
    errors.emplace_back("EGS Serial مرتبط برقم إصدار قديم؛ استخدم الهوية الثابتة قبل توليد CSR");

  // No default applies here, so a record without the map fails, although the save would have
  // stored "1100" for a missing one.
  if (!fmap_shape(field_text(record, "functionality_map")))
    errors.emplace_back("Functionality Map يجب أن يكون 4 خانات 0/1 وليس 0000");

  // What the unit must hold depends on the VAT: for a VAT group its digits must number ten,
  // otherwise a name of two characters is enough. The empty case comes first so that one missing
  // value does not also count as too short.
  const std::string ou = field_text(record, "organization_unit");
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

// The flag, the count and the list come from a single run of the rules, so they cannot disagree
// within one reply.
Json zatca_production_identity_status(const Json& profile) {
  const std::vector<std::string> errors = detail::zatca_production_identity_errors(profile);
  Json out = Json::object();
  out["complete"] = errors.empty();
  out["errorCount"] = errors.size();
  out["errors"] = errors;
  return out;
}

Json zatca_save_production_preparation(store::LockedConnection& c, std::int64_t tenant_id,
                                       const Json& payload) {
  const Json body = payload.is_object() ? payload : Json::object();
  // This must come before the UPDATE: it creates the row if the tenant has none and settles the
  // serial, and it supplies the old values that the change test needs.
  const store::Row old = zatca_live_profile_row(c, tenant_id);

  Json params = Json::array();
  bool changed = false;
  std::string sql = "UPDATE zatca_production_profiles SET ";
  for (const IdentityField& f : kIdentityFields) {
    // The serial is carried over from the row, so a serial sent in the payload has no effect.
    const std::string v = f.key == nullptr ? text::trim(compared_text(old, f.column)) : stored_value(body, f);
    // The normalised value is compared with the raw stored text. A stored value that differs only
    // in outer blanks or letter case therefore counts as a change and empties the prepared
    // material below.
    changed = changed || v != compared_text(old, f.column);
    // Each column is joined with its value pushed in the same pass, so names and parameters stay
    // in step. The comma left at the end is closed by the fixed columns added after the loop.
    sql += std::string(f.column) + "=?,";
    params.push_back(v);
  }
  // This part holds literals only and binds nothing, so the parameters keep their order whether or
  // not it is added.
  if (changed) {
    // Everything prepared for the previous identity belongs to it alone.
    sql +=
        "csr_pem='',csr_base64='',private_key_protected='',credential_vat='',csr_source='',"
        "prepared_backup_id=0,prepared_backup_at='',compliance_request_id='',compliance_token='',"
        "compliance_secret='',production_token='',production_secret='',activation_dry_run_at='',"
        "activation_dry_run_fingerprint='',activation_state='hard_locked',";
  }
  // The network flag is cleared on every save, even when nothing changed; the activation state is
  // reset only by a change.
  sql += "network_enabled=0,updated_at=? WHERE tenant_id=?";
  params.push_back(server::now_iso());
  params.push_back(tenant_id);
  c.execute(sql, params);

  std::string operation = "تم حفظ بيانات Production";
  if (changed) operation += " وإبطال التجهيز السابق بعد تغيير الهوية";
  c.execute(
      "UPDATE zatca_production_profiles SET last_operation=?,last_operation_at=?,last_error='',"
      "last_error_at='' WHERE tenant_id=?",
      Json::array({operation, server::now_iso(), tenant_id}));
  std::string detail = "تم حفظ بيانات تجهيز Production المنفصلة";
  if (changed) detail += " وإبطال CSR/النسخة التحضيرية السابقة بسبب تغيير الهوية";
  store::audit(c, tenant_id, "tenant", "zatca_production_preparation_save", detail);

  // Reading the row again also refills blank descriptive fields. A payload without a common name
  // stores "", yet the reply shows the default that this read has just put back.
  const store::Row saved = zatca_live_profile_row(c, tenant_id);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["changed"] = changed;
  reply["profile"] = zatca_production_profile_public(saved);
  reply["identityStatus"] = zatca_production_identity_status(saved);
  return reply;
}

}  // namespace tavek::einvoice
