#pragma once
// The sandbox's compliance credential for a tenant's request: the stored request and a one-time
// password go to the authority, the issued certificate is installed for the SDK and the token and
// secret are stored protected. Nothing is sent before the profile and the password pass, and nothing
// is stored before the answer has passed every check.
#include <cstdint>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// On the caller's connection, without committing. otp is the body member as it came (null when
// absent). Returns ok, requestId, dispositionMessage, sandbox and the installed material's four
// members, never the token or the secret. Every refusal, the authority's included, throws ValueError.
Json zatca_request_compliance_csid(store::LockedConnection& c, std::int64_t tenant_id, const Json& otp,
                                   const ToolchainSettings& settings = toolchain_settings());

}  // namespace tavek::einvoice
