#pragma once
// The session gates of the route tables and the path-id reader. RouteTable::dispatch runs the gate
// of a route's role before the route's handler, so a refused caller is answered 401 before any id is
// read, any lock is taken or any connection is opened.
#include <cstdint>
#include <string_view>

#include "server/http/router.h"

namespace tavek::http {

// The tables' 401 texts; a route may carry its own instead.
inline constexpr std::string_view kInstitutionRefusal = "الرجاء تسجيل الدخول";
inline constexpr std::string_view kOwnerRefusal = "دخول المالك مطلوب";
inline constexpr std::string_view kTechnicianRefusal = "الرجاء تسجيل دخول الفني";

// The table's text for a role ("" for Role::None).
std::string_view default_refusal(Role role);

// Runs the gate of the role: the institution gate records the session's tenant id in the match, the
// technician gate the session's tenant and technician, the owner gate only passes. True when the
// caller passed; otherwise the 401 {"error": refusal} has been written. A session that passes has
// its idle limit moved on. Role::None always passes.
bool run_gate(Handler& handler, Role role, std::string_view refusal, RouteMatch& match);

// The id in the fourth piece of the path (/api/client/e-invoices/42/sdk-sign gives 42): an optional
// sign and decimal digits, nothing else, within 64 bits. Anything else throws ValueError(message),
// which the error guard answers 400 with that message.
std::int64_t path_id(const RouteMatch& match, std::string_view message);

}  // namespace tavek::http
