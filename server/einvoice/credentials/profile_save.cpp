#include "server/einvoice/credentials/profile_save.h"

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace {

struct IdentityField {
  const char* key;     // body and camel-case profile
  const char* column;  // zatca_security_profiles
  const char* fallback;
  bool upper;
};

constexpr std::array<IdentityField, 8> kIdentity = {{
    {"commonName", "common_name", "", false},
    {"egsSerial", "egs_serial", "", false},
    {"organizationUnit", "organization_unit", "", false},
    {"organizationName", "organization_name", "", false},
    {"country", "country", "SA", true},
    {"functionalityMap", "functionality_map", "1100", false},
    {"location", "location", "", false},
    {"industry", "industry", "", false},
}};

// The fallback replaces a blank member before trimming, so a country of blanks only ends empty and
// is refused by the validation.
std::string normalized(const Json& body, const IdentityField& f) {
  std::string v = value::text_or_empty(body, f.key);
  if (v.empty()) v = f.fallback;
  v = text::trim(v);
  return f.upper ? text::upper(v) : v;
}

void remove_legacy_key(std::int64_t tenant_id) noexcept {
  try {
    std::error_code ec;
    std::filesystem::remove(zatca_workspace(tenant_id) / "private-key.pem", ec);
  } catch (...) {
    // A legacy file that cannot be removed must not undo the save.
  }
}

}  // namespace

Json zatca_profile_save(store::LockedConnection& c, std::int64_t tenant_id, const Json& body) {
  const store::Row stored = zatca_profile_row(c, tenant_id);
  Json fields = Json::object();
  Json candidate = Json::object();
  for (const IdentityField& f : kIdentity) {
    const std::string v = normalized(body, f);
    fields[f.column] = v;
    candidate[f.key] = v;
  }
  const Json company = zatca_company(c, tenant_id);
  if (const auto problems = zatca_profile_validate(candidate, company); !problems.empty()) {
    // The refusal keeps a row created by this first use.
    throw Refusal(RefusalKind::Invalid, join_messages(problems, "؛ ")).keeping_work();
  }
  bool changed = false;
  for (const IdentityField& f : kIdentity)
    changed = changed || egs_field_changed(stored, f.column, fields[f.column].get<std::string>());
  Json params = Json::array();
  for (const IdentityField& f : kIdentity) params.push_back(fields[f.column]);
  params.push_back(server::now_iso());
  params.push_back(tenant_id);
  c.execute(
      "UPDATE zatca_security_profiles SET "
      "common_name=?,egs_serial=?,organization_unit=?,organization_name=?,"
      "country=?,functionality_map=?,location=?,industry=?,updated_at=? WHERE tenant_id=?",
      params);
  if (changed) {
    c.execute(
        "UPDATE zatca_security_profiles SET csr_pem='',csr_base64='',csr_template='',csr_source='',"
        "private_key_protected='',compliance_request_id='',compliance_token='',compliance_secret='',"
        "production_token='',production_secret='' WHERE tenant_id=?",
        Json::array({tenant_id}));
    remove_legacy_key(tenant_id);
    store::audit(c, tenant_id, "tenant", "zatca_profile_change",
                 "تم تعديل بيانات EGS وإبطال بيانات CSR/CSID التجريبية السابقة");
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["profile"] = zatca_profile_public(zatca_profile_row(c, tenant_id));
  reply["credentialsReset"] = changed;
  return reply;
}

}  // namespace tavek::einvoice
