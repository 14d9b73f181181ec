/*
 * Sends one JSON POST and turns the answer into a status and a parsed body. The request is
 * assembled in layers: default headers first, the caller's headers merged over them, then the
 * Basic credentials, so a later layer wins over an earlier one. Transport errors and oversized
 * answers leave as ValueError with a common prefix; an answer that did arrive is returned whatever
 * its status or body format.
 */
#include "server/einvoice/onboarding/authority_client.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"

namespace tavek::einvoice {

namespace {

constexpr const char* kUnreachable = "تعذر الاتصال ببيئة ZATCA Sandbox: ";
constexpr std::size_t kAnswerCap = 16 * 1024 * 1024;

// Replaces the entry in place, spelling of the name included, so the list holds one entry per
// name: a caller's "accept" takes the place of "Accept" instead of being sent beside it.
void set_header(std::vector<http_client::Header>& set, const std::string& name, const std::string& value) {
  const std::string key = text::ascii_lower(name);
  for (auto& h : set) {
    if (text::ascii_lower(h.name) == key) {
      h = {name, value};
      return;
    }
  }
  set.push_back({name, value});
}

Json answer_data(const std::string& bytes) {
  std::string decoded = text::decode_replacing(bytes);
  if (text::trim(decoded).empty()) return Json::object();
  // Text that fails to parse is wrapped rather than refused, so the caller still gets the status:
  // the body <html> becomes {"raw": "<html>"}.
  if (auto parsed = json::try_parse(decoded)) return std::move(*parsed);
  Json raw = Json::object();
  raw["raw"] = std::move(decoded);
  return raw;
}

}  // namespace

AuthorityReply zatca_http_json(const std::string& url, const Json& body, const Json& headers,
                               const std::optional<AuthorityCredentials>& basic, double timeout) {
  http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.body = json::spaced(body);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Accept-Language", "en"},
                     {"Accept-Version", "V2"}};
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items())
      set_header(request.headers, name, value::text_form(value));
  }
  if (basic) {
    set_header(request.headers, "Authorization",
               "Basic " + encoding::base64_encode(value::text_form(basic->first) + ":" +
                                                  value::text_form(basic->second)));
  }
  // Seconds become whole milliseconds, 35 giving 35000. The same figure limits the connection
  // attempt and each idle wait separately, so a slow exchange may last longer than timeout in
  // total.
  const auto ms = static_cast<std::int64_t>(timeout * 1000);
  request.connect_timeout_ms = ms;
  request.idle_timeout_ms = ms;
  request.body_cap = kAnswerCap;
  request.proxy = http_client::Proxy::Environment;
  // The configured address is already limited so; a caller's own address gets the same limit.
  request.schemes = http_client::Schemes::HttpsOrLoopbackHttp;
  if (server::config_installed()) request.ca_file = server::config().ZATCA_CA_FILE;

  http_client::Reply reply;
  try {
    reply = http_client::perform(request);
  } catch (const http_client::Error& e) {
    throw ValueError(std::string(kUnreachable) + e.what());
  }
  // Tested before parsing, because a truncated JSON body would otherwise come back as an ordinary
  // {"raw": ...} answer.
  if (reply.cut) {
    throw ValueError(std::string(kUnreachable) + "the answer is larger than " + std::to_string(kAnswerCap) +
                     " bytes");
  }
  AuthorityReply out;
  out.status = reply.status == 0 ? 200 : reply.status;
  out.data = answer_data(reply.body);
  return out;
}

}  // namespace tavek::einvoice
