#pragma once
// The client side of the technicians' gateway relay protocol: every call to the gateway goes through
// tech_gateway_request, and each technician alert is pushed to the gateway by
// tech_gateway_notify_channels. No state is kept between calls; the address comes from the setting
// on every call and each call opens and closes its own connection.
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/technicians/relay_answer.h"

namespace tavek::technicians {

// A failed gateway call; the text is the gateway's `error`, "HTTP <status>", the decoder's or
// parser's text, or the HTTP client's own text for a transport failure.
class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kGatewayReplyCap = 20971520;
inline constexpr std::size_t kGatewayFailureCap = 524288;

// The registration body: {instanceId, build, tenantCode, tenantUuid}, the identity's two texts
// unchanged.
Json tech_gateway_registration_body(const Json& identity);
// "/bridge/poll?wait=" followed by TECH_GATEWAY_POLL_SECONDS.
std::string tech_gateway_poll_path();
// The RelayResponse for one relayed request: {requestId (text; "" when blank), status, contentType,
// bodyBase64 (padded, no line breaks)}.
Json tech_gateway_relay_response(const Json& request, const RelayAnswer& answer);

namespace detail {

// Sends one request to TECH_GATEWAY_URL + path and returns the reply's JSON object (an empty object
// for an empty body or any other JSON value). A null payload sends no body; an empty token sends no
// Authorization. `timeout` (seconds) bounds connecting and every stall. Setting `abort` ends the call
// at once with the HTTP client's "aborted". Throws GatewayError.
Json tech_gateway_request(const std::string& path, const std::string& method = "GET",
                          const Json& payload = nullptr, const std::string& token = "", double timeout = 8,
                          const std::atomic<bool>* abort = nullptr);

}  // namespace detail

// Pushes one alert event to the technician's channels while the bridge is connected; a failure only
// leaves its text in the record's lastError. Never throws for an ordinary failure.
void tech_gateway_notify_channels(const std::vector<std::string>& channels, const Json& event);

}  // namespace tavek::technicians
