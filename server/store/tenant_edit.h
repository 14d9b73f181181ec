#pragma once
// The owner's edit of an institution's account: its name, mobile number, registration number,
// entity type, activity and sign-in access code. A new access code is read back on an independent
// connection and verified before the edit counts as done; then the institution's sessions end and
// its failed-login locks are lifted.
#include <cstdint>

#include "base/json_text.h"

namespace tavek::store {

struct TenantEditReply {
  int status = 200;
  Json body;  // {"tenant", "accessCodeChanged", "accessCodeVerified", "instanceId"} or {"error"}
};

// Members absent from body keep the stored value; name and crNumber sent as null do too. Refusals
// are answered before anything is written. The update and its audit row commit together under the
// process-wide lock; the verification, the session drop, the guard reset and the access-reset audit
// row follow after its release. A verification that fails answers 500 with the update committed and
// sessions and guards untouched. Must not be entered with the lock held.
TenantEditReply edit_tenant(std::int64_t tenant_id, const Json& body);

}  // namespace tavek::store
