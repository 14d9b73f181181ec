#pragma once
// The audit log and the public view of a tenant account.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store {

// Writes one audit row on the caller's connection, stamped with the local time now. It never
// commits: the row becomes durable with the change it describes, or disappears with it. A tenant id
// need not name an existing tenant (the table has no foreign key); nullopt stores NULL.
void audit(Connection& c, std::optional<std::int64_t> tenant_id, std::string_view actor,
           std::string_view action, std::string_view detail);

// One audit row on a connection of its own, committed at once: for an event that no other write of
// the caller goes with (a sign-in, a failed attempt).
void audit_alone(std::optional<std::int64_t> tenant_id, std::string_view actor, std::string_view action,
                 std::string_view detail);

// The API object of a tenant account, built from a full `tenants` row: id, name, phone,
// hasAccessCode, tenantCode, crNumber, entityType, activity, createdAt (other columns keep their
// place). The stored access code never leaves. A null row gives null; a row lacking tenant_code,
// cr_number or created_at throws std::invalid_argument.
Json tenant_public(const Json& row);
Json tenant_public(const std::optional<Row>& row);

}  // namespace tavek::store
