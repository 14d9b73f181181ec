#pragma once
// Where the bridge's gateway credential and the institution's identity at the gateway come from.
// The system's provider reads TAVEK_TECH_GATEWAY_TOKEN, TAVEK_TECH_GATEWAY_TENANT_CODE and
// TAVEK_TECH_GATEWAY_TENANT_UUID from the start-up environment; what they leave unset comes from
// .tavek_tech_gateway.json in the program folder ({"credential", "tenantCode", "tenantUuid"}; the
// credential sealed as a local secret or in clear), read only when it is a regular file of the
// server's own user that neither the group nor others may access.
#include <memory>
#include <string>

#include "base/json_text.h"

namespace tavek::technicians {

class TechGatewayCredentialProvider {
 public:
  virtual ~TechGatewayCredentialProvider() = default;
  // The gateway credential, "" when there is none. May throw; callers count a failure as "".
  virtual std::string credential() = 0;
  // {"tenantCode": ..., "tenantUuid": ...}; anything that is not an object counts as no identity.
  virtual Json identity() = 0;
};

// The provider in use; nullptr restores the system's.
void set_tech_gateway_credential_provider(std::shared_ptr<TechGatewayCredentialProvider> provider);
std::shared_ptr<TechGatewayCredentialProvider> tech_gateway_credential_provider();

// The system's provider, on the installed configuration.
std::shared_ptr<TechGatewayCredentialProvider> system_tech_gateway_credential_provider();

}  // namespace tavek::technicians
