/*
 * Builds a relay error by placing the message in a JSON object, so serialisation escapes its
 * quotes.
 */
#include "server/technicians/relay_answer.h"

#include "base/json_text.h"

namespace tavek::technicians {

RelayAnswer relay_error_answer(int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return {status, kRelayJsonContentType, json::spaced(body)};
}

}  // namespace tavek::technicians
