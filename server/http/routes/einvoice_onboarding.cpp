// E-invoicing onboarding routes. The profile save keeps credentials tied to the identity they were
// issued for: any real change of the eight identity fields empties the request, the key and every
// credential, so onboarding starts again from a new request.
#include "server/http/routes/einvoice_onboarding.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "server/dates.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/compliance_csid.h"
#include "server/einvoice/onboarding/compliance_step.h"
#include "server/einvoice/onboarding/production_csid.h"
#include "server/einvoice/onboarding/test_production.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/store/audit.h"

namespace tavek::http {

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
  std::string v = body_text(body, f.key);
  if (v.empty()) v = f.fallback;
  v = text::trim(v);
  return f.upper ? text::upper(v) : v;
}

void remove_legacy_key(std::int64_t tenant_id) noexcept {
  try {
    std::error_code ec;
    std::filesystem::remove(einvoice::zatca_workspace(tenant_id) / "private-key.pem", ec);
  } catch (...) {
    // A legacy file that cannot be removed must not undo the save.
  }
}

}  // namespace

void client_zatca_profile_save(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  const Json& body = object_body(m);
  struct Outcome {
    std::optional<std::string> refusal;
    store::Row row;
    bool changed = false;
  };
  const Outcome out = locked_section([&](store::Connection& c) {
    Outcome o;
    const store::Row stored = einvoice::zatca_profile_row(c, tenant_id);
    Json fields = Json::object();
    Json candidate = Json::object();
    for (const IdentityField& f : kIdentity) {
      const std::string v = normalized(body, f);
      fields[f.column] = v;
      candidate[f.key] = v;
    }
    const Json company = einvoice::zatca_company(c, tenant_id);
    if (const auto problems = einvoice::zatca_profile_validate(candidate, company); !problems.empty()) {
      // The commit still keeps a row created by this first use.
      o.refusal = einvoice::join_messages(problems, "؛ ");
      return o;
    }
    for (const IdentityField& f : kIdentity) {
      o.changed =
          o.changed || einvoice::egs_field_changed(stored, f.column, fields[f.column].get<std::string>());
    }
    Json params = Json::array();
    for (const IdentityField& f : kIdentity) params.push_back(fields[f.column]);
    params.push_back(server::now_iso());
    params.push_back(tenant_id);
    c.execute(
        "UPDATE zatca_security_profiles SET "
        "common_name=?,egs_serial=?,organization_unit=?,organization_name=?,"
        "country=?,functionality_map=?,location=?,industry=?,updated_at=? WHERE tenant_id=?",
        params);
    if (o.changed) {
      c.execute(
          "UPDATE zatca_security_profiles SET csr_pem='',csr_base64='',csr_template='',csr_source='',"
          "private_key_protected='',compliance_request_id='',compliance_token='',compliance_secret='',"
          "production_token='',production_secret='' WHERE tenant_id=?",
          Json::array({tenant_id}));
      remove_legacy_key(tenant_id);
      store::audit(c, tenant_id, "tenant", "zatca_profile_change",
                   "تم تعديل بيانات EGS وإبطال بيانات CSR/CSID التجريبية السابقة");
    }
    o.row = einvoice::zatca_profile_row(c, tenant_id);
    return o;
  });
  if (out.refusal) return refuse(h, 400, *out.refusal);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["profile"] = einvoice::zatca_profile_public(out.row);
  reply["credentialsReset"] = out.changed;
  h.json(reply);
}

void client_zatca_csr_generate(Handler& h, const RouteMatch& m) {
  run_einvoice_action(h, m, [](store::Connection& c, std::int64_t tenant_id) {
    return einvoice::zatca_generate_csr(c, tenant_id);
  });
}

void client_zatca_compliance_csid(Handler& h, const RouteMatch& m) {
  const Json otp = body_member(object_body(m), "otp");
  run_einvoice_action(h, m, [&otp](store::Connection& c, std::int64_t tenant_id) {
    return einvoice::zatca_request_compliance_csid(c, tenant_id, otp);
  });
}

void client_zatca_compliance_next(Handler& h, const RouteMatch& m) {
  run_einvoice_action(h, m, [](store::Connection& c, std::int64_t tenant_id) {
    return einvoice::zatca_next_compliance_step(c, tenant_id);
  });
}

void client_zatca_production_csid(Handler& h, const RouteMatch& m) {
  run_einvoice_action(h, m, [](store::Connection& c, std::int64_t tenant_id) {
    return einvoice::zatca_request_production_csid(c, tenant_id);
  });
}

void client_zatca_test_production_next(Handler& h, const RouteMatch& m) {
  run_einvoice_action(h, m, [](store::Connection& c, std::int64_t tenant_id) {
    return einvoice::zatca_run_test_production_step(c, tenant_id);
  });
}

}  // namespace tavek::http
