#include "server/technicians/bridge_state.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/technicians/gateway_credentials.h"

namespace tavek::technicians {

namespace {

constexpr const char* kFields[] = {"token",     "tenant",         "bridgeToken", "connected",
                                   "lastError", "lastRegisterAt", "lastPollAt"};

bool identity_complete(const Json& identity) {
  return identity.is_object() && !value::text_or_empty(identity, "tenantCode").empty() &&
         !value::text_or_empty(identity, "tenantUuid").empty();
}

// The context, with an identity read failure either thrown (the worker backs off on it) or only
// reported (the status shows the identity as not ready).
std::pair<std::string, Json> authority_context(bool* identity_failed) {
  Json snap = detail::tech_bridge_runtime_snapshot();
  std::string credential = value::text_or_empty(snap, "token");
  const Json* held = value::member(snap, "tenant");
  Json identity = held && held->is_object() ? *held : Json::object();
  auto provider = tech_gateway_credential_provider();
  if (credential.empty()) {
    try {
      credential = provider->credential();
    } catch (...) {
      credential.clear();
    }
  }
  if (!identity_complete(identity)) {
    Json given;
    if (identity_failed) {
      try {
        given = provider->identity();
      } catch (...) {
        *identity_failed = true;
      }
    } else {
      given = provider->identity();
    }
    if (identity_complete(given)) identity = given;
  }
  if (!credential.empty() || !identity.empty()) {
    Json fields = Json::object();
    fields["token"] = credential;
    fields["tenant"] = identity;
    detail::tech_bridge_runtime_update(fields);
  }
  return {credential, identity};
}

}  // namespace

TechBridgeState::TechBridgeState() { reset(); }

void TechBridgeState::reset() {
  slots.reset(server::config_installed() ? static_cast<int>(server::config().TECH_GATEWAY_MAX_INFLIGHT) : 24);
  stop.clear();
  std::lock_guard<std::recursive_mutex> l(runtime_lock);
  runtime = Json::object();
  runtime["token"] = "";
  runtime["tenant"] = Json::object();
  runtime["bridgeToken"] = "";
  runtime["connected"] = false;
  runtime["lastError"] = "";
  runtime["lastRegisterAt"] = "";
  runtime["lastPollAt"] = "";
}

TechBridgeState& tech_bridge_state() {
  static server::RunTimeState<TechBridgeState> state([](TechBridgeState& st) { st.reset(); });
  return state.get();
}

namespace detail {

void tech_bridge_runtime_update(const Json& fields) {
  if (!fields.is_object()) return;
  TechBridgeState& st = tech_bridge_state();
  std::lock_guard<std::recursive_mutex> l(st.runtime_lock);
  for (const char* name : kFields) {
    auto it = fields.find(name);
    if (it != fields.end()) st.runtime[name] = *it;
  }
}

Json tech_bridge_runtime_snapshot() {
  TechBridgeState& st = tech_bridge_state();
  std::lock_guard<std::recursive_mutex> l(st.runtime_lock);
  return st.runtime;
}

std::pair<std::string, Json> tech_bridge_authority_context() { return authority_context(nullptr); }

void tech_bridge_wait(double seconds) {
  sync::Event& wake = network::tech_bridge_wake();
  // NaN compares false, so it waits the shortest time too.
  wake.wait_for(seconds > 0.2 ? seconds : 0.2);
  wake.clear();
}

bool tech_gateway_http_allowed(std::string_view url_text) {
  try {
    auto parts = url::split_url(url_text);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    if (parts->scheme != "http") return false;
    std::string host = parts->hostname();
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
  } catch (...) {
    return false;
  }
}

}  // namespace detail

bool tech_gateway_enabled() { return !server::config().TECH_GATEWAY_URL.empty(); }

Json tech_bridge_status() {
  Json snap = detail::tech_bridge_runtime_snapshot();
  bool identity_failed = false;
  auto [credential, identity] = authority_context(&identity_failed);
  bool configured = tech_gateway_enabled();
  Json s = Json::object();
  s["configured"] = configured;
  s["enabled"] = configured && network::mobile_access_enabled();
  s["connected"] = value::is_set(value::member(snap, "connected"));
  s["credentialReady"] = !credential.empty();
  s["tenantReady"] = !identity_failed && identity_complete(identity);
  s["tenantCode"] =
      identity_failed ? std::string() : text::cut(value::text_or_empty(identity, "tenantCode"), 32);
  s["lastRegisterAt"] = value::text_or_empty(snap, "lastRegisterAt");
  s["lastPollAt"] = value::text_or_empty(snap, "lastPollAt");
  s["lastError"] = text::cut(value::text_or_empty(snap, "lastError"), kBridgeErrorLength);
  return s;
}

}  // namespace tavek::technicians
