#pragma once
// The answer to one request relayed through the technicians' gateway: a status, a content type and
// the body bytes, as the server's own route gave them or as the bridge made them itself.
#include <string>

namespace tavek::technicians {

inline constexpr const char* kRelayJsonContentType = "application/json; charset=utf-8";

struct RelayAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// {"error": message} as UTF-8 JSON text (non-ASCII as it is), with the JSON content type.
RelayAnswer relay_error_answer(int status, const std::string& message);

}  // namespace tavek::technicians
