#include "server/einvoice/onboarding/sandbox_progress.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/value.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/test_production.h"

namespace tavek::einvoice {

namespace {

std::mutex readers_mutex;
std::optional<SandboxProgressReaders> installed;

SandboxProgressReaders current() {
  std::lock_guard<std::mutex> g(readers_mutex);
  return installed.value_or(SandboxProgressReaders{});
}

Json profile_or_row(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  return profile.is_object() && !profile.empty() ? profile : Json(zatca_profile_row(c, tenant_id));
}

}  // namespace

void set_sandbox_progress_readers(std::optional<SandboxProgressReaders> readers) {
  std::lock_guard<std::mutex> g(readers_mutex);
  installed = std::move(readers);
}

namespace detail {

Json zatca_compliance_not_started(const Json& profile) {
  const Json* stored = value::member(profile, "functionality_map");
  std::string map = value::is_blank(stored) ? std::string() : text::trim(value::text_form(stored));
  if (map.empty()) map = "1100";
  while (map.size() < 4) map.push_back('0');
  Json missing = Json::array();
  int required = 0;
  const std::pair<char, const char*> modes[] = {{map[0], "standard"}, {map[1], "simplified"}};
  for (const auto& [digit, mode] : modes) {
    if (digit != '1') continue;
    for (const char* kind : {"invoice", "credit", "debit"}) {
      missing.push_back(Json{{"mode", mode}, {"kind", kind}});
      ++required;
    }
  }
  Json out = Json::object();
  out["required"] = required;
  out["passed"] = 0;
  out["complete"] = false;
  out["missing"] = std::move(missing);
  return out;
}

Json zatca_test_production_not_started() {
  Json out = Json::object();
  out["required"] = 2;
  out["passed"] = 0;
  out["complete"] = false;
  out["scope"] = "";
  out["standardCleared"] = false;
  out["simplifiedReported"] = false;
  out["nextMode"] = "standard";
  out["steps"] = Json::array({Json{{"mode", "standard"}, {"label", "قياسي — Clearance"}, {"done", false}},
                              Json{{"mode", "simplified"}, {"label", "مبسط — Reporting"}, {"done", false}}});
  return out;
}

}  // namespace detail

Json sandbox_compliance_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  const SandboxProgressReaders r = current();
  const Json p = profile_or_row(c, tenant_id, profile);
  return r.compliance ? r.compliance(c, tenant_id, p) : detail::zatca_compliance_progress(c, tenant_id, p);
}

Json sandbox_test_production_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  const SandboxProgressReaders r = current();
  const Json p = profile_or_row(c, tenant_id, profile);
  return r.test_production ? r.test_production(c, tenant_id, p)
                           : zatca_test_production_progress(c, tenant_id, p);
}

}  // namespace tavek::einvoice
