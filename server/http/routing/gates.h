#pragma once
// The session gates of the route tables and the path-id reader. RouteTable::dispatch runs the gate
// of a route's role before the route's handler, so a refused caller is answered 401 before any id is
// read, any lock is taken or any connection is opened. The gates refuse by throwing a Refusal.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_text.h"
#include "server/http/routing/router.h"
#include "server/store/db.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http {

// The tables' 401 texts; a route may carry its own instead.
inline constexpr std::string_view kInstitutionRefusal = "الرجاء تسجيل الدخول";
inline constexpr std::string_view kOwnerRefusal = "دخول المالك مطلوب";
inline constexpr std::string_view kTechnicianRefusal = "الرجاء تسجيل دخول الفني";
// The technician routes whose 401 names an ended session instead.
inline constexpr std::string_view kTechnicianSessionEnded = "انتهت جلسة الفني";
inline constexpr std::string_view kTechnicianNetworkOff = "تم إيقاف دخول الفني من الشبكة لهذه المؤسسة";

// The table's text for a role ("" for Role::None).
std::string_view default_refusal(Role role);

// Runs the gate of the role: the institution gate records the session's tenant id in the match, the
// technician gate the session's tenant and technician, the owner gate only passes. A caller that
// does not pass is refused Unauthorized with the refusal text (the role's when empty). A session
// that passes has its idle limit moved on. Role::None always passes.
void run_gate(Handler& handler, Role role, std::string_view refusal, RouteMatch& match);

// The rest of the technician gate, after run_gate has found the session. A request from another
// device for a tenant whose own mobile access is off is refused Forbidden before any lock is taken
// (a local request never asks).
void require_technician_network(Handler& handler, std::int64_t tenant_id);

// What the gate reads inside the route's locked section, before the route's own reads.
struct TechnicianRows {
  std::optional<store::Row> tenant;
  std::optional<store::Row> account;  // the enabled account
};
TechnicianRows read_technician_rows(store::Connection& c, const technicians::TechSession& session);

// After the locked section: unless the tenant row, the enabled account and a technician record
// whose status is exactly "active" all exist, refuses Unauthorized.
void require_technician_account(const TechnicianRows& rows, const Json& technician);

// The id in the fourth piece of the path (/api/client/e-invoices/42/sdk-sign gives 42): an optional
// sign and decimal digits, nothing else, within 64 bits. Anything else throws ValueError(message),
// answered 400 with that message.
std::int64_t path_id(const RouteMatch& match, std::string_view message);

}  // namespace tavek::http
