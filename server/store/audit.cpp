/*
 * Writes audit rows and turns a stored tenant row into the object the API shows. audit leaves the
 * commit to its caller, while audit_alone opens a connection, writes through audit and commits.
 * tenant_public works on a copy of the row, using take and take_required to move columns to their
 * API names.
 */
#include "server/store/audit.h"

#include <stdexcept>
#include <string>

#include "base/value.h"
#include "server/dates.h"
#include "server/store/open_connection.h"

namespace tavek::store {

void audit(Connection& c, std::optional<std::int64_t> tenant_id, std::string_view actor,
           std::string_view action, std::string_view detail) {
  c.execute("INSERT INTO audit(at,tenant_id,actor,action,detail) VALUES(?,?,?,?,?)",
            Json::array({server::now_iso(), tenant_id ? Json(*tenant_id) : Json(nullptr), std::string(actor),
                         std::string(action), std::string(detail)}));
}

namespace {

// Removes the member and returns its value (null when it was absent).
Json take(Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  // Moved out before the erase, which destroys the member and invalidates the iterator.
  Json v = std::move(*it);
  m.erase(it);
  return v;
}

// Only an absent column throws; one that holds null is handed on as null.
Json take_required(Json& m, const char* key) {
  if (!m.contains(key)) throw std::invalid_argument(std::string("tenants row lacks column ") + key);
  return take(m, key);
}

}  // namespace

void audit_alone(std::optional<std::int64_t> tenant_id, std::string_view actor, std::string_view action,
                 std::string_view detail) {
  Connection c = conn();
  audit(c, tenant_id, actor, action, detail);
  c.commit();
}

Json tenant_public(const Json& row) {
  if (row.is_null()) return nullptr;
  if (!row.is_object()) throw std::invalid_argument("tenants row must be an object");
  // A copy, because take removes members and the caller's row must stay whole.
  Json m = row;
  // Removed whether or not it is set, so the result carries only the yes-or-no answer.
  const Json code = take(m, "access_code");
  m["hasAccessCode"] = value::is_set(code);
  Json tenant_code = take_required(m, "tenant_code");
  m["tenantCode"] = std::move(tenant_code);
  Json cr_number = take_required(m, "cr_number");
  m["crNumber"] = std::move(cr_number);
  const Json entity_type = take(m, "entity_type");
  m["entityType"] = value::is_blank(entity_type) ? Json("مؤسسة") : entity_type;
  const Json activity = take(m, "activity");
  m["activity"] = value::is_blank(activity) ? Json("") : activity;
  Json created_at = take_required(m, "created_at");
  m["createdAt"] = std::move(created_at);
  return m;
}

Json tenant_public(const std::optional<Row>& row) { return row ? tenant_public(*row) : Json(nullptr); }

}  // namespace tavek::store
