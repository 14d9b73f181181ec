#pragma once
// The mobile-access summary that the settings page and the start-up banner show: the stored network
// settings (server/network) with the technicians' bridge status beside them.
#include <cstdint>
#include <optional>

#include "base/json_text.h"

namespace tavek::technicians {

// With a gateway configured, `relayStatus` is the bridge's live status; without one, the same nine
// members, every flag false and every text empty.
Json mobile_access_info(std::optional<std::int64_t> tenant_id = std::nullopt);

}  // namespace tavek::technicians
