/*
 * Assembles one JSON summary of how phones can reach the server, from the configuration, the
 * stored network settings and the bridge's status. The route is settled first: a gateway address
 * with HTTPS makes the relay live, and otherwise a configured public root or the LAN address
 * supplies the link. The flags are then derived from that choice, so "configured" tells what was
 * asked for and "enabled" whether a route exists for it.
 */
#include "server/technicians/mobile_access.h"

#include <string>

#include "base/text.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/technicians/bridge_state.h"

namespace tavek::technicians {

namespace {

Json unconfigured_bridge_status() {
  Json s = Json::object();
  s["configured"] = false;
  s["enabled"] = false;
  s["connected"] = false;
  s["credentialReady"] = false;
  s["tenantReady"] = false;
  s["tenantCode"] = "";
  s["lastRegisterAt"] = "";
  s["lastPollAt"] = "";
  s["lastError"] = "";
  return s;
}

}  // namespace

Json mobile_access_info(std::optional<std::int64_t> tenant_id) {
  const auto& cfg = server::config();
  std::string lan_ip = network::private_lan_ip();
  bool on = network::mobile_access_enabled(tenant_id);
  bool gateway = !cfg.TECH_GATEWAY_URL.empty();
  std::string relay_url = gateway ? cfg.TECH_GATEWAY_URL : "";
  std::string public_root = network::configured_public_url();
  // A public address set by the user wins; the gateway address only fills the gap.
  if (public_root.empty()) public_root = relay_url;
  bool relay_live = !relay_url.empty() && text::starts_with(text::ascii_lower(relay_url), "https://");
  std::string public_url;
  if (relay_live) {
    public_url = cfg.TECH_PUBLIC_PORTAL;
  } else if (!public_root.empty()) {
    // Trailing slashes go first, so a root ending in "/" does not yield "//technician".
    public_url = text::strip_trailing(public_root, '/') + "/technician";
  }
  bool lan = cfg.NETWORK_MODE == "lan";
  std::string lan_url;
  if (!lan_ip.empty() && lan)
    lan_url.append("http://")
        .append(lan_ip)
        .append(":")
        .append(std::to_string(cfg.PORT))
        .append("/technician");
  bool network_ready = lan || relay_live;
  std::string url = !public_url.empty() ? public_url : lan_url;

  Json info = Json::object();
  info["enabled"] = on && network_ready;
  info["configured"] = on;
  info["networkReady"] = network_ready;
  // With access switched on but the mode not "lan" and no live relay, enabled is false and this is
  // true.
  info["restartRequired"] = on && !network_ready;
  info["networkMode"] = cfg.NETWORK_MODE;
  info["lanIp"] = lan ? lan_ip : "";
  info["port"] = cfg.PORT;
  info["url"] = url;
  info["lanUrl"] = lan_url;
  info["publicUrl"] = public_url;
  info["publicRoot"] = public_root;
  info["publicConfigured"] = !public_root.empty();
  info["internetReady"] = on && relay_live;
  info["relayEnabled"] = relay_live;
  info["relayMode"] = relay_live ? "outbound-https-live" : "";
  info["scope"] = "technician+institution-mobile";
  info["sameWifi"] = public_root.empty();
  info["transport"] = relay_live ? "https-relay" : (!public_root.empty() ? "https" : "http-lan");
  info["gatewayRequired"] = !public_root.empty() && !relay_live;
  info["technicianPublicUrl"] = cfg.TECH_PUBLIC_PORTAL;
  info["institutionPublicUrl"] = cfg.INSTITUTION_PUBLIC_PORTAL;
  info["ownerPublicUrl"] = cfg.OWNER_PUBLIC_PORTAL;
  info["institutionInternetReady"] = on && relay_live;
  info["ownerInternetReady"] = false;
  info["relayStatus"] = gateway ? tech_bridge_status() : unconfigured_bridge_status();
  return info;
}

}  // namespace tavek::technicians
