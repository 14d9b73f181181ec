#include "server/http/routing/gates.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/refusal.h"
#include "base/value.h"
#include "server/http/core/handler.h"
#include "server/network/network_settings.h"
#include "server/security/sessions.h"
#include "server/store/tenant_accounts.h"
#include "server/technicians/accounts.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http {

std::string_view default_refusal(Role role) {
  switch (role) {
    case Role::Institution:
      return kInstitutionRefusal;
    case Role::Owner:
      return kOwnerRefusal;
    case Role::Technician:
      return kTechnicianRefusal;
    case Role::None:
      break;
  }
  return {};
}

void run_gate(Handler& handler, Role role, std::string_view refusal, RouteMatch& match) {
  bool passed = true;
  switch (role) {
    case Role::None:
      break;
    case Role::Institution:
      match.tenant_id = security::client_tenant_id(handler.view());
      passed = match.tenant_id.has_value();
      break;
    case Role::Owner:
      passed = security::admin_ok(handler.view());
      break;
    case Role::Technician:
      match.tech = technicians::tech_session(handler.view());
      passed = match.tech.has_value();
      break;
  }
  if (!passed)
    throw Refusal(RefusalKind::Unauthorized, std::string(refusal.empty() ? default_refusal(role) : refusal));
}

void require_technician_network(Handler& handler, std::int64_t tenant_id) {
  if (handler.is_local_request() || network::mobile_access_enabled(tenant_id)) return;
  throw Refusal(RefusalKind::Forbidden, std::string(kTechnicianNetworkOff));
}

TechnicianRows read_technician_rows(store::Connection& c, const technicians::TechSession& session) {
  TechnicianRows rows;
  rows.tenant = store::tenant_row(c, session.tenant_id);
  rows.account = technicians::enabled_tech_account(c, session.tenant_id, session.tech_id);
  return rows;
}

void require_technician_account(const TechnicianRows& rows, const Json& technician) {
  if (rows.tenant && rows.account && technicians::technician_is_active(technician)) return;
  throw Refusal(RefusalKind::Unauthorized, std::string(technicians::kTechAccountUnavailable));
}

std::int64_t path_id(const RouteMatch& match, std::string_view message) {
  const std::string piece = match.segment(3);
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw ValueError(std::string(message));
  }
  // Read as an unsigned magnitude so that the most negative id is still in range.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) throw ValueError(std::string(message));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) throw ValueError(std::string(message));
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) throw ValueError(std::string(message));
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace tavek::http
