#include "server/network/network_settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/refusal.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/run_time_state.h"
#include "server/store/unit_of_work.h"

namespace tavek::network {

namespace {

class SystemProbe : public NetworkProbe {
 public:
  std::vector<std::string> host_name_addresses() override {
    std::vector<std::string> out;
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char text[INET_ADDRSTRLEN] = {0};
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    return out;
  }

  std::optional<std::string> default_route_address() override {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
    std::optional<std::string> out;
    // Connecting a UDP socket sends nothing; it only makes the system choose the interface.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      char text[INET_ADDRSTRLEN] = {0};
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
          ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
        out = text;
      }
    }
    ::close(fd);
    return out;
  }
};

std::mutex g_hooks_mutex;
std::shared_ptr<NetworkProbe> g_probe;

std::shared_ptr<NetworkProbe> probe() {
  std::lock_guard<std::mutex> l(g_hooks_mutex);
  if (!g_probe) g_probe = std::make_shared<SystemProbe>();
  return g_probe;
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool in_net(std::uint32_t ip, const char* net, int bits) {
  std::uint32_t base = *parse_ipv4(net);
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (ip & mask) == (base & mask);
}

bool is_private_ipv4(std::uint32_t ip) {
  if (in_net(ip, "192.0.0.0", 24)) {
    return ip != *parse_ipv4("192.0.0.9") && ip != *parse_ipv4("192.0.0.10");
  }
  static const std::pair<const char*, int> nets[] = {
      {"0.0.0.0", 8},         {"10.0.0.0", 8},      {"127.0.0.0", 8},    {"169.254.0.0", 16},
      {"172.16.0.0", 12},     {"192.0.0.170", 31},  {"192.0.2.0", 24},   {"192.168.0.0", 16},
      {"198.18.0.0", 15},     {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"240.0.0.0", 4},
      {"255.255.255.255", 32}};
  for (const auto& [net, bits] : nets) {
    if (in_net(ip, net, bits)) return true;
  }
  return false;
}

// Read the way a browser reads a host: 127.1, 0x7f.0.0.1 and 2130706433 are all 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4_host(const std::string& host) {
  in_addr a{};
  if (::inet_aton(host.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// A host that leads back to the computer it is used on: the localhost names, loopback and the
// unspecified addresses, in any form.
bool loopback_host(std::string host) {
  host = text::strip_trailing(text::ascii_lower(host), '.');
  if (host == "localhost" || text::ends_with(host, ".localhost")) return true;
  if (auto ip = parse_ipv4_host(host)) return in_net(*ip, "127.0.0.0", 8) || in_net(*ip, "0.0.0.0", 8);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    if (std::equal(std::begin(any.s6_addr), std::end(any.s6_addr), v6.s6_addr)) return true;
  }
  return url::loopback_ip(host);
}

// This computer by name or address, its LAN address included: a public address there would make
// the computer's own requests count as coming through the public address.
bool names_this_computer(const std::string& host) {
  if (loopback_host(host)) return true;
  auto ip = parse_ipv4_host(text::strip_trailing(host, '.'));
  auto lan = parse_ipv4(private_lan_ip());
  return ip && lan && *ip == *lan;
}

constexpr const char* kSharedPublicUrl =
    "الرابط الخارجي إعداد مشترك لكل المؤسسات على هذا الخادم ويضبط من TAVEK_PUBLIC_URL، ولا يمكن لمؤسسة "
    "تغييره";

std::optional<Json> read_json_object(const std::filesystem::path& path) {
  auto bytes = files::read(path);
  if (!bytes) return std::nullopt;
  auto parsed = json::try_parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

void set_network_probe(std::shared_ptr<NetworkProbe> p) {
  std::lock_guard<std::mutex> l(g_hooks_mutex);
  g_probe = std::move(p);
}

namespace detail {

bool is_lan_candidate(const std::string& text) {
  auto ip = parse_ipv4(text);
  if (!ip) return false;
  return is_private_ipv4(*ip) && !in_net(*ip, "127.0.0.0", 8) && !in_net(*ip, "169.254.0.0", 16);
}

}  // namespace detail

std::string private_lan_ip() {
  auto p = probe();
  std::vector<std::string> candidates;
  try {
    candidates = p->host_name_addresses();
  } catch (...) {
  }
  try {
    if (auto route = p->default_route_address()) candidates.insert(candidates.begin(), *route);
  } catch (...) {
  }
  for (const auto& c : candidates) {
    if (detail::is_lan_candidate(c)) return c;
  }
  return "";
}

std::string public_url_host() {
  try {
    auto parts = url::split_url(configured_public_url());
    if (!parts) return "";
    return text::strip_trailing(parts->hostname(), '.');
  } catch (...) {
    return "";
  }
}

namespace detail {

void write_mobile_access_cache(const Json& enabled) {
  try {
    Json doc = Json::object();
    doc["enabled"] = value::is_set(enabled);
    doc["updatedAt"] = server::now_iso();
    files::try_atomic_write(server::config().MOBILE_ACCESS_FILE, json::spaced(doc));
  } catch (...) {
  }
}

}  // namespace detail

bool legacy_mobile_access_enabled() {
  try {
    auto data = read_json_object(server::config().MOBILE_ACCESS_FILE);
    return data && value::is_set(value::member(*data, "enabled"));
  } catch (...) {
    return false;
  }
}

std::string configured_public_url() {
  try {
    const auto& cfg = server::config();
    if (!cfg.PUBLIC_URL.empty()) return text::strip_trailing(cfg.PUBLIC_URL, '/');
    auto data = read_json_object(cfg.REMOTE_ACCESS_FILE);
    if (!data) return "";
    const Json* url = value::member(*data, "publicUrl");
    if (value::is_blank(url)) return "";
    std::string stored = text::strip_trailing(text::trim(value::text_form(url)), '/');
    // Written before such an address was refused: honouring it would shut this computer out.
    auto parts = url::split_url(stored);
    if (parts && loopback_host(parts->hostname())) return "";
    return stored;
  } catch (...) {
    return "";
  }
}

std::string validate_public_url(const Json& value) {
  std::string raw = value::is_blank(value) ? std::string() : value::text_form(value);
  raw = text::strip_trailing(text::trim(raw), '/');
  if (raw.empty()) return "";
  auto parts = url::split_url(raw);
  if (!parts) throw ValueError("رابط بوابة الفني الخارجية غير صحيح");
  std::string host = parts->hostname();
  if (parts->scheme != "https" || host.empty()) {
    throw ValueError("الرابط الخارجي يجب أن يبدأ بـ https:// ويحتوي على اسم نطاق صالح");
  }
  auto user = parts->username();
  auto pass = parts->password();
  if ((user && !user->empty()) || (pass && !pass->empty()) || !parts->query.empty() ||
      !parts->fragment.empty()) {
    throw ValueError("الرابط الخارجي لا يقبل بيانات دخول أو معاملات أو جزء #");
  }
  std::string path = text::strip_trailing(parts->path, '/');
  if (!path.empty() && path != "/technician") throw ValueError("استخدم اسم النطاق فقط أو رابط /technician");

  std::string port_text = parts->port_text();
  long port = 0;
  if (!port_text.empty()) {
    bool digits = port_text.size() <= 9;
    for (char c : port_text) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw ValueError("منفذ الرابط الخارجي غير صحيح");
    port = std::stol(port_text);
    if (port > 65535) throw ValueError("منفذ الرابط الخارجي غير صحيح");
  }
  if (names_this_computer(host)) {
    throw ValueError(
        "الرابط الخارجي يجب أن يكون عنوانًا على الإنترنت، لا هذا الكمبيوتر أو عنوانه في الشبكة المحلية");
  }
  // An IPv6 literal keeps its brackets, or the stored address could not be read back.
  std::string out = "https://";
  if (host.find(':') != std::string::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  if (port != 0 && port != 443) out.append(":").append(std::to_string(port));
  return out;
}

std::string set_configured_public_url(const Json& value) {
  const auto& cfg = server::config();
  if (!cfg.PUBLIC_URL.empty()) {
    throw ValueError("الرابط الخارجي مضبوط من TAVEK_PUBLIC_URL ولا يمكن تغييره من الواجهة");
  }
  std::string clean = validate_public_url(value);
  Json doc = Json::object();
  doc["publicUrl"] = clean;
  doc["updatedAt"] = server::now_iso();
  files::atomic_write(cfg.REMOTE_ACCESS_FILE, json::indented(doc));
  return clean;
}

std::string set_public_url_for_institution(const Json& value, bool shared_installation) {
  if (!shared_installation || !server::config().PUBLIC_URL.empty()) return set_configured_public_url(value);
  std::string clean = validate_public_url(value);
  if (clean != configured_public_url()) throw Refusal(RefusalKind::Forbidden, kSharedPublicUrl);
  return clean;
}

bool mobile_access_enabled(std::optional<std::int64_t> tenant_id) {
  try {
    const auto& cfg = server::config();
    std::error_code ec;
    if (!std::filesystem::exists(cfg.DB_PATH, ec)) {
      return tenant_id ? false : legacy_mobile_access_enabled();
    }
    return store::unlocked_section([&](store::UnlockedConnection& c) {
      if (tenant_id) {
        return c
            .query_one("SELECT 1 FROM tenant_settings WHERE tenant_id=? AND mobile_access_enabled=1",
                       Json::array({*tenant_id}))
            .has_value();
      }
      return c.query_one("SELECT 1 FROM tenant_settings WHERE mobile_access_enabled=1 LIMIT 1").has_value();
    });
  } catch (...) {
    return false;
  }
}

sync::Event& tech_bridge_wake() {
  static server::RunTimeState<sync::Event> wake([](sync::Event& e) { e.clear(); });
  return wake.get();
}

bool set_mobile_access(std::int64_t tenant_id, const Json& enabled) {
  bool on = value::is_set(enabled);
  const bool any_on = store::unlocked_section([&](store::UnlockedConnection& c) {
    c.execute(
        "INSERT INTO tenant_settings(tenant_id,mobile_access_enabled,updated_at) VALUES(?,?,?) "
        "ON CONFLICT(tenant_id) DO UPDATE SET mobile_access_enabled=excluded.mobile_access_enabled,"
        "updated_at=excluded.updated_at",
        Json::array({tenant_id, on ? 1 : 0, server::now_iso()}));
    return c.query_one("SELECT 1 FROM tenant_settings WHERE mobile_access_enabled=1 LIMIT 1").has_value();
  });
  detail::write_mobile_access_cache(any_on);
  try {
    tech_bridge_wake().set();
  } catch (...) {
  }
  return on;
}

}  // namespace tavek::network
