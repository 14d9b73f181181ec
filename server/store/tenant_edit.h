#pragma once
// The owner's edit of an institution's account: its name, mobile number, registration number,
// entity type, activity and sign-in access code. A new access code is read back on an independent
// connection and verified before the edit counts as done; then the institution's sessions end and
// its failed-login locks are lifted.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::store {

// What the edit wrote, for the steps that follow the release of the lock.
struct TenantEdit {
  Row row;             // the tenants row as written
  std::string access;  // the access code sent, folded and trimmed; "" when none was sent
  bool changed = false;
};

// The update and its audit row on c, in the caller's locked section. Members
// absent from body keep the stored value; name and crNumber sent as null do too. Refuses NotFound
// for an unknown tenant and Invalid for a broken rule, before anything is written.
TenantEdit edit_tenant(LockedConnection& c, std::int64_t tenant_id, const Json& body);

// After the commit and the release of the lock: the new access code is read back and verified,
// then the sessions drop, the guard reset and the access-reset audit row follow. Returns the reply
// {"tenant", "accessCodeChanged", "accessCodeVerified", "instanceId"}. A verification that fails
// refuses Failed with the update committed and sessions and guards untouched.
Json finish_tenant_edit(std::int64_t tenant_id, TenantEdit edited);

}  // namespace tavek::store
