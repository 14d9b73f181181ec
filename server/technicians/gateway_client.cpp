/*
 * Carries JSON calls to the technicians' gateway and turns each reply into a JSON object or a
 * GatewayError. A 2xx reply goes through the object parser, while any other status goes through
 * the failure text, which prefers the gateway's own words. The alert push takes its token and
 * connected flag from the bridge's runtime record, so it depends on the bridge having registered
 * first, and it reports trouble back into that same record.
 */
#include "server/technicians/gateway_client.h"

#include <cmath>

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/release.h"
#include "server/technicians/bridge_state.h"

namespace tavek::technicians {

namespace {

// The reply's JSON object; invalid UTF-8 and JSON errors are raised with their own text.
Json parse_reply_object(const std::string& body) {
  if (!text::is_valid_utf8(body)) throw GatewayError("the gateway's answer is not valid UTF-8");
  // An empty body is a valid success here, so it must be caught before the parser, which would
  // otherwise be handed no JSON at all.
  if (body.empty()) return Json::object();
  Json v;
  try {
    v = json::parse(body);
  } catch (const std::exception& e) {
    throw GatewayError(e.what());
  }
  return v.is_object() ? v : Json::object();
}

// Picks the most telling text for a non-2xx reply: status 409 with {"error": "busy"} gives "busy",
// while status 502 with an HTML page gives "HTTP 502". Problems in the body never raise an error
// of their own; they fall back to the status.
std::string failure_text(const http_client::Reply& reply) {
  std::string fallback = "HTTP " + std::to_string(reply.status);
  std::string_view head(reply.body.data(), std::min(reply.body.size(), kGatewayFailureCap));
  if (!text::is_valid_utf8(head)) return fallback;
  std::string body(head);
  if (body.empty()) return fallback;
  auto parsed = json::try_parse(body);
  if (!parsed || !parsed->is_object()) return fallback;
  const Json* error = value::member(*parsed, "error");
  if (value::is_blank(error)) return fallback;
  return value::text_form(error);
}

}  // namespace

Json tech_gateway_registration_body(const Json& identity) {
  Json body = Json::object();
  body["instanceId"] = server::config().INSTANCE_ID;
  body["build"] = server::BUILD_ID;
  const Json* code = identity.is_object() ? value::member(identity, "tenantCode") : nullptr;
  const Json* uuid = identity.is_object() ? value::member(identity, "tenantUuid") : nullptr;
  // Both members are sent even when the identity lacks them, as null, so the body keeps one shape.
  body["tenantCode"] = code ? *code : Json();
  body["tenantUuid"] = uuid ? *uuid : Json();
  return body;
}

std::string tech_gateway_poll_path() {
  return "/bridge/poll?wait=" + std::to_string(server::config().TECH_GATEWAY_POLL_SECONDS);
}

Json tech_gateway_relay_response(const Json& request, const RelayAnswer& answer) {
  const Json* id = request.is_object() ? value::member(request, "requestId") : nullptr;
  Json r = Json::object();
  r["requestId"] = value::is_blank(id) ? std::string() : value::text_form(id);
  r["status"] = answer.status;
  r["contentType"] = answer.content_type;
  r["bodyBase64"] = encoding::base64_encode(answer.body);
  return r;
}

namespace detail {

Json tech_gateway_request(const std::string& path, const std::string& method, const Json& payload,
                          const std::string& token, double timeout, const std::atomic<bool>* abort) {
  const auto& cfg = server::config();
  if (cfg.TECH_GATEWAY_URL.empty()) throw GatewayError("بوابة الفني المركزية غير مهيأة");
  std::string url = cfg.TECH_GATEWAY_URL + path;
  // Checked on the full URL before the request is built, so a refused address never receives the
  // token or the payload.
  if (!tech_gateway_http_allowed(url)) throw GatewayError("رابط بوابة الفني يجب أن يستخدم HTTPS");

  http_client::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", std::string("TavekPro-TechBridge-") + server::BUILD_ID}};
  if (!payload.is_null()) {
    req.body = json::spaced(payload);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  // The floor of 0.001 keeps a zero or negative timeout from becoming 0 ms: 0 gives 1 ms and 8
  // gives 8000 ms. The same value limits connecting and each idle stretch, so a reply that keeps
  // trickling in can last longer in total.
  auto ms = static_cast<std::int64_t>(std::llround(std::max(timeout, 0.001) * 1000));
  req.connect_timeout_ms = ms;
  req.idle_timeout_ms = ms;
  req.body_cap = kGatewayReplyCap;
  req.error_body_cap = kGatewayFailureCap;
  req.ca_file = cfg.TECH_GATEWAY_CA_FILE;
  req.proxy = http_client::Proxy::Environment;
  req.abort = abort;

  http_client::Reply reply;
  try {
    reply = http_client::perform(req);
  } catch (const http_client::Error& e) {
    // Transport failures are rethrown as GatewayError so that callers handle one type for both
    // network and gateway refusals.
    throw GatewayError(e.what());
  }
  if (reply.status >= 200 && reply.status <= 299) return parse_reply_object(reply.body);
  throw GatewayError(failure_text(reply));
}

}  // namespace detail

void tech_gateway_notify_channels(const std::vector<std::string>& channels, const Json& event) {
  try {
    Json list = Json::array();
    for (const auto& c : channels) {
      if (!c.empty()) list.push_back(c);
    }
    if (list.empty()) return;
    Json snap = detail::tech_bridge_runtime_snapshot();
    const Json* bt = value::member(snap, "bridgeToken");
    std::string bridge_token = value::is_blank(bt) ? std::string() : value::text_form(bt);
    const Json* connected = value::member(snap, "connected");
    // Without a token or a live registration the alert is dropped silently: it is neither queued
    // nor recorded as an error.
    if (bridge_token.empty() || !connected || !connected->is_boolean() || !connected->get<bool>()) return;
    Json body = Json::object();
    body["channels"] = std::move(list);
    body["event"] = event;
    // This inner handler records a failed send; the outer one also covers a failure while building
    // the event or writing that record.
    try {
      detail::tech_gateway_request("/bridge/notify", "POST", body, bridge_token, 6);
    } catch (const std::exception& e) {
      Json fields = Json::object();
      fields["lastError"] = text::cut(std::string("تنبيه الفني: ") + e.what(), kBridgeErrorLength);
      detail::tech_bridge_runtime_update(fields);
    }
  } catch (...) {
    // The push runs on a thread of its own: nothing may escape it.
  }
}

}  // namespace tavek::technicians
