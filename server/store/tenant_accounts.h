#pragma once
// The institutions' accounts in the tenants table: reading a row by id or by its sign-in code, the
// owner's creation of a new institution with its numbered code and first document, the change of
// the access code, and the one rule every access code of an institution follows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "server/security/request_view.h"
#include "server/store/unit_of_work.h"

namespace tavek::store {

inline constexpr std::string_view kTenantAccessCodeLength = "رمز دخول المؤسسة يجب أن يكون من 6 إلى 64 خانة";

// The longest institution code and access code that a sign-in compares. A longer one is never cut
// to fit: its first characters may be another tenant's whole code, or the whole access code.
inline constexpr std::size_t kTenantCodeChars = 32;
inline constexpr std::size_t kAccessCodeChars = 128;

// An institution's access code is 6 to 64 characters, counted after its digits are folded and its
// ends trimmed.
bool access_code_length_ok(std::string_view code);

std::optional<Row> tenant_row(Connection& c, std::int64_t tenant_id);
bool tenant_exists(Connection& c, std::int64_t tenant_id);
// More than one institution on this installation.
bool several_tenants(Connection& c);
// The row whose code, in capitals, is code (already in capitals).
std::optional<Row> tenant_row_by_code(Connection& c, std::string_view code);
// Every row, by id.
std::vector<Row> tenant_rows(Connection& c);

// A new institution as the owner sent it, its access code already hashed.
struct NewTenant {
  std::string name, cr_number, phone, entity_type, activity, access_hash;
};
// Reads the owner's form: refuses Invalid for a missing name, a mobile number that is not 05 and
// eight more digits, or a missing or badly sized access code. Hashes the code, the slow part of
// the creation: call it before the lock.
NewTenant new_tenant_from(const Json& body);
// Inserts the institution under the next free id with its code, its empty first document and the
// "tenant_create" audit row, in the caller's locked section; the stored row.
Row create_tenant(LockedConnection& c, const NewTenant& tenant);

// The institution manager's sign-in with the institution code and access code, through the login
// throttle steps; reachable(tenant id) says whether the request may reach that institution, and
// refuses Forbidden when it may not. On success writes the "client_login" audit row and returns
// {token, tenant, sessionHours}.
Json tenant_sign_in(const security::RequestView& request, const std::function<bool(std::int64_t)>& reachable,
                    const Json& body);

// The institution's own change of its access code, without the process-wide lock: the change is
// one read and one write. Refuses Invalid for missing, badly sized, unconfirmed or unchanged codes
// and NotFound for an unknown tenant; the current code is checked through the login throttle steps
// (Unauthorized or TooMany, keeping the failure's audit row). The new code is committed, then read
// back on a connection of its own: a read-back that fails refuses Failed. Then the institution's
// sessions end and its failed-login locks are lifted. Returns the reply.
Json change_tenant_access_code(const security::RequestView& request, std::int64_t tenant_id,
                               const Json& body);

}  // namespace tavek::store
