#include "server/einvoice/credentials/security_profile.h"

#include <string_view>

#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/number_rules.h"
#include "server/store/tenant_data.h"

namespace tavek::einvoice {

namespace {

std::string trimmed(const Json& object, std::string_view name) {
  return text::trim(value::text_or_empty(object, name));
}

// A stored column as it is, or the fallback when it is absent or empty.
std::string stored_or(const Json& row, std::string_view column, std::string_view fallback = "") {
  const Json* v = value::member(row, column);
  std::string s = v == nullptr || v->is_null() ? std::string() : value::text_form(v);
  return s.empty() ? std::string(fallback) : s;
}

bool opens(const Json& row, std::string_view column) {
  const Json* v = value::member(row, column);
  return v != nullptr && !platform::unprotect_local_secret(*v).empty();
}

bool credential_ready(const Json& row, std::string_view token, std::string_view secret) {
  return opens(row, token) && opens(row, secret);
}

bool is_allowed_source(std::string_view source) {
  for (const char* allowed : ZATCA_CSR_ALLOWED_SOURCES) {
    if (source == allowed) return true;
  }
  return false;
}

// "1-.+|2-.+|3-.+" over the whole text, where "." is any character but LF. The first "|2-" that
// leaves the first part non-empty is the best split: every later one only shortens what follows.
bool egs_serial_valid(std::string_view s) {
  if (s.find('\n') != std::string_view::npos || !s.starts_with("1-")) return false;
  const std::size_t two = s.find("|2-", 3);
  if (two == std::string_view::npos) return false;
  const std::size_t three = s.find("|3-", two + 4);
  return three != std::string_view::npos && three + 3 < s.size();
}

bool functionality_map_valid(std::string_view s) {
  if (s.size() != 4 || s == "0000") return false;
  for (char ch : s) {
    if (ch != '0' && ch != '1') return false;
  }
  return true;
}

}  // namespace

namespace detail {

Json zatca_profile_defaults(const Json& tenant, const Json& company) {
  const std::string code = trimmed(tenant, "tenant_code");
  std::string org = trimmed(company, "name");
  if (org.empty()) org = trimmed(tenant, "name");
  if (org.empty()) org = "مؤسسة تافك برو";
  std::string instance = server::config().INSTANCE_ID;
  if (instance.empty()) instance = "TAVEK";
  const std::string suffix = text::upper(text::cut_tail(instance, 10));
  // The first non-blank raw value wins before trimming, so blanks in zatcaCity hide city.
  std::string city = value::text_or_empty(company, "zatcaCity");
  if (city.empty()) city = value::text_or_empty(company, "city");
  city = text::trim(city);
  if (city.empty()) city = "Riyadh";

  Json out = Json::object();
  out["environment"] = "developer";
  out["commonName"] = "TAVEK-" + (code.empty() ? suffix : code);
  out["egsSerial"] = "1-TavekPro|2-v1.1.1-RC2.9.6|3-" + suffix;
  out["organizationUnit"] = "Riyadh Branch";
  out["organizationName"] = org;
  out["country"] = "SA";
  out["functionalityMap"] = "1100";
  out["location"] = city;
  out["industry"] = "Maintenance and Field Services";
  return out;
}

}  // namespace detail

std::string opened_column(const store::Row& row, std::string_view column) {
  const Json* v = value::member(row, column);
  return v ? platform::unprotect_local_secret(*v) : std::string();
}

Json zatca_company(store::Connection& c, std::int64_t tenant_id) {
  Json company = store::load_company(c, tenant_id);
  return company.is_object() ? company : Json::object();
}

store::Row zatca_profile_row(store::Connection& c, std::int64_t tenant_id) {
  static constexpr std::string_view kSelect = "SELECT * FROM zatca_security_profiles WHERE tenant_id=?";
  const Json id = Json::array({tenant_id});
  if (auto row = c.query_one(kSelect, id)) return *row;
  // Without its tenant the insert could only fail on the foreign key.
  const auto tenant = c.query_one("SELECT * FROM tenants WHERE id=?", id);
  if (!tenant) return Json::object();
  const Json d = detail::zatca_profile_defaults(*tenant, zatca_company(c, tenant_id));
  c.execute(
      "INSERT OR IGNORE INTO zatca_security_profiles(tenant_id,environment,common_name,egs_serial,"
      "organization_unit,organization_name,country,functionality_map,location,industry,csr_pem,csr_base64,"
      "compliance_request_id,compliance_token,compliance_secret,production_token,production_secret,"
      "private_key_protected,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      Json::array({tenant_id, d["environment"], d["commonName"], d["egsSerial"], d["organizationUnit"],
                   d["organizationName"], d["country"], d["functionalityMap"], d["location"], d["industry"],
                   "", "", "", "", "", "", "", "", server::now_iso()}));
  auto row = c.query_one(kSelect, id);
  return row ? *row : Json::object();
}

Json sandbox_profile_or_row(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  return profile.is_object() && !profile.empty() ? profile : Json(zatca_profile_row(c, tenant_id));
}

Json zatca_profile_public(const Json& row) {
  const bool compliance = credential_ready(row, "compliance_token", "compliance_secret");
  const std::string csr_template = stored_or(row, "csr_template");
  const std::string csr_source = stored_or(row, "csr_source");
  const bool profile_ok =
      compliance || (csr_template == ZATCA_SANDBOX_CSR_TEMPLATE && is_allowed_source(csr_source));

  Json out = Json::object();
  out["environment"] = stored_or(row, "environment", "developer");
  out["commonName"] = stored_or(row, "common_name");
  out["egsSerial"] = stored_or(row, "egs_serial");
  out["organizationUnit"] = stored_or(row, "organization_unit");
  out["organizationName"] = stored_or(row, "organization_name");
  out["country"] = stored_or(row, "country", "SA");
  out["functionalityMap"] = stored_or(row, "functionality_map", "1100");
  out["location"] = stored_or(row, "location");
  out["industry"] = stored_or(row, "industry");
  out["csrReady"] =
      !stored_or(row, "csr_base64").empty() && !stored_or(row, "private_key_protected").empty() && profile_ok;
  out["csrTemplate"] = csr_template;
  out["csrSource"] = csr_source;
  out["csrExpectedTemplate"] = ZATCA_SANDBOX_CSR_TEMPLATE;
  out["csrProfileOk"] = profile_ok;
  out["privateKeyProtected"] = !stored_or(row, "private_key_protected").empty();
  out["complianceCsidReady"] = compliance;
  out["complianceRequestId"] = stored_or(row, "compliance_request_id");
  out["productionCsidReady"] = credential_ready(row, "production_token", "production_secret");
  out["updatedAt"] = stored_or(row, "updated_at");
  return out;
}

std::vector<std::string> zatca_profile_validate(const Json& profile, const Json& company) {
  std::vector<std::string> problems;
  const Json vat = Json(value::text_or_empty(company, "vatNumber"));
  if (!zatca_vat_valid(Json(zatca_digits(vat)))) {
    problems.emplace_back("الرقم الضريبي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3");
  }
  if (trimmed(profile, "commonName").empty()) problems.emplace_back("اسم وحدة الحل (Common Name) مطلوب");
  if (!egs_serial_valid(trimmed(profile, "egsSerial"))) {
    problems.emplace_back("رقم EGS التسلسلي يجب أن يكون بالصيغة 1-...|2-...|3-...");
  }
  if (!functionality_map_valid(trimmed(profile, "functionalityMap"))) {
    problems.emplace_back("خريطة وظائف الفواتير يجب أن تكون 4 خانات 0/1 وليست 0000");
  }
  const std::string unit = trimmed(profile, "organizationUnit");
  if (unit.empty()) {
    problems.emplace_back("Organization Unit مطلوب");
  } else if (zatca_is_vat_group(Json(zatca_digits(vat))) && zatca_digits(Json(unit)).size() != 10) {
    problems.emplace_back(
        "هذا الرقم الضريبي يمثل VAT Group؛ يجب أن يكون Organization Unit رقم TIN لعضو المجموعة من 10 أرقام");
  }
  if (trimmed(profile, "organizationName").empty()) problems.emplace_back("اسم المنشأة مطلوب في ملف CSR");
  std::string country = value::text_or_empty(profile, "country");
  if (country.empty()) country = "SA";
  if (text::length(text::trim(country)) != 2) problems.emplace_back("رمز الدولة يجب أن يكون حرفين مثل SA");
  if (trimmed(profile, "location").empty()) problems.emplace_back("موقع وحدة الحل مطلوب");
  if (trimmed(profile, "industry").empty()) problems.emplace_back("نشاط/قطاع وحدة الحل مطلوب");
  return problems;
}

Json zatca_profile_identity(const store::Row& row) {
  static constexpr std::pair<const char*, const char*> kNames[] = {{"commonName", "common_name"},
                                                                   {"egsSerial", "egs_serial"},
                                                                   {"organizationUnit", "organization_unit"},
                                                                   {"organizationName", "organization_name"},
                                                                   {"country", "country"},
                                                                   {"functionalityMap", "functionality_map"},
                                                                   {"location", "location"},
                                                                   {"industry", "industry"}};
  Json out = Json::object();
  for (const auto& [camel, column] : kNames) {
    const Json* v = value::member(row, column);
    out[camel] = v != nullptr ? *v : Json("");
  }
  return out;
}

bool egs_field_changed(const store::Row& row, std::string_view column, std::string_view value) {
  return value::text_or_empty(row, column) != value;
}

std::string join_messages(const std::vector<std::string>& messages, std::string_view separator) {
  std::string out;
  for (const std::string& m : messages) {
    if (!out.empty()) out += separator;
    out += m;
  }
  return out;
}

}  // namespace tavek::einvoice
