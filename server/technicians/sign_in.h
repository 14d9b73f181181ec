#pragma once
// The technician's sign-in with the institution code, the technician number and the password. The
// password is tested between two locked sections: the rows are read in the first, the password is
// tested with the lock released (one slow hash under the lock would stall every session check of
// the server), and the second reads the rows again and only goes on when the technician, the
// account and its stored password are still those that were tested. A password changed or an
// account disabled while the hash ran never opens a session.
#include <functional>

#include "base/json_text.h"
#include "server/security/request_view.h"

namespace tavek::technicians {

// Signs the technician in, through the login throttle steps: refuses Invalid when a member is
// missing, Forbidden for a remote request to an institution whose mobile access is off, and
// Unauthorized or TooMany for a failure (its audit row kept). A password still stored in the clear
// is hashed on the way. Returns {token, tenant, technician, branding, orders, writable,
// sessionHours, offlineCredentialFingerprint, alertChannel}.
Json tech_login(const security::RequestView& request, bool local_request, const Json& body);

// Ends the request's technician session, memory and stored, and writes the "tech_logout" audit row
// when the token named a session.
void tech_logout(const security::RequestView& request);

// Runs between the password test and the second locked section (tests change the account there);
// empty by default.
void set_between_tech_sign_in_sections(std::function<void()> hook);

}  // namespace tavek::technicians
