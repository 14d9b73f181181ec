#pragma once
// The institution's save of its EGS identity. Credentials stay tied to the identity they were
// issued for: any real change of the eight identity fields empties the request, the key and every
// credential, so onboarding starts again from a new request.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Stores the eight identity fields (blank ones take their defaults, the country in capitals) and
// returns {ok, profile, credentialsReset}. Refuses Invalid with the validation's messages, keeping
// the profile row a first use created.
Json zatca_profile_save(store::LockedConnection& c, std::int64_t tenant_id, const Json& body);

}  // namespace tavek::einvoice
