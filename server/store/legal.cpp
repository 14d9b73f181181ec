/*
 * Upserts a tenant's acceptance row and writes its audit entry through one connection, so the
 * caller's commit or rollback covers both.
 */
#include "server/store/legal.h"

#include "server/dates.h"
#include "server/store/audit.h"
#include "tavek/build_info.h"

namespace tavek::store {

const std::string& legal_policy_hash() {
  // Built on the first call and kept, so the returned reference stays valid between calls.
  static const std::string hash = build_info::legal_policy_hash;
  return hash;
}

std::string accept_legal_policies(Connection& c, std::int64_t tenant_id) {
  const std::string at = server::now_iso();
  // A repeat acceptance overwrites all four other columns together, so the row never mixes two
  // acceptances.
  c.execute(
      "INSERT INTO legal_acceptances(tenant_id,legal_version,accepted_at,actor,policy_hash) "
      "VALUES(?,?,?,?,?) "
      "ON CONFLICT(tenant_id) DO UPDATE SET legal_version=excluded.legal_version, "
      "accepted_at=excluded.accepted_at, actor=excluded.actor, policy_hash=excluded.policy_hash",
      Json::array({tenant_id, LEGAL_VERSION, at, "manager", legal_policy_hash()}));
  audit(c, tenant_id, "tenant", "legal_acceptance",
        std::string("تم قبول السياسات القانونية ") + LEGAL_VERSION);
  return at;
}

}  // namespace tavek::store
