#pragma once
// The owner's change of the owner key from the owner's screen: the present key is checked through
// the login throttle steps (a stolen owner session must not be a free oracle for the key), the new
// one follows the owner key rules, and once it is stored and verified every owner session ends.
#include <functional>
#include <string_view>

#include "base/json_text.h"
#include "server/security/request_view.h"

namespace tavek::security {

// Writes one audit row (actor, action, detail) without a tenant, committed at once. The data store
// lies above this library, so the caller hands its writer in.
using OwnerAudit =
    std::function<void(std::string_view actor, std::string_view action, std::string_view detail)>;

// Refuses Conflict while the key comes from the environment, Unauthorized or TooMany for a wrong
// present key (its audit row kept), Invalid for a new key the rules refuse or one equal to the
// present key, and Failed when the key cannot be stored or verified. Returns {ok, reauthRequired,
// backupCreated}.
Json change_owner_key(const RequestView& request, const Json& body, const OwnerAudit& audit);

}  // namespace tavek::security
