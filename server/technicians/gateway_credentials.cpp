#include "server/technicians/gateway_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/program_files.h"

namespace tavek::technicians {

namespace {

// The settings file, or nothing when it is missing, not a regular file of ours, open to the group
// or others, unreadable or not a JSON object. Opened first and checked on the open descriptor, so a
// file swapped for a link or another file between a check and the read is never the one read.
std::optional<Json> read_settings_file() {
  const auto path = server::config().BASE / server::program_files::TECH_GATEWAY;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > 1024 * 1024) return std::nullopt;
  }
  auto parsed = json::try_parse(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::string file_member(const std::optional<Json>& file, const char* name) {
  if (!file) return "";
  const Json* v = value::member(*file, name);
  return value::is_blank(v) ? std::string() : text::trim(value::text_form(v));
}

class SystemProvider : public TechGatewayCredentialProvider {
 public:
  std::string credential() override {
    std::string env = text::trim(server::config().env_value("TAVEK_TECH_GATEWAY_TOKEN"));
    if (!env.empty()) return env;
    std::string stored = file_member(read_settings_file(), "credential");
    if (stored.empty()) return "";
    // A sealed value opens only for this user; a clear one comes back as it is.
    return text::trim(platform::unprotect_local_secret(Json(stored)));
  }

  Json identity() override {
    std::string code = text::trim(server::config().env_value("TAVEK_TECH_GATEWAY_TENANT_CODE"));
    std::string uuid = text::trim(server::config().env_value("TAVEK_TECH_GATEWAY_TENANT_UUID"));
    if (code.empty() || uuid.empty()) {
      auto file = read_settings_file();
      if (code.empty()) code = file_member(file, "tenantCode");
      if (uuid.empty()) uuid = file_member(file, "tenantUuid");
    }
    Json out = Json::object();
    out["tenantCode"] = code;
    out["tenantUuid"] = uuid;
    return out;
  }
};

std::mutex g_mutex;
std::shared_ptr<TechGatewayCredentialProvider> g_provider;

}  // namespace

std::shared_ptr<TechGatewayCredentialProvider> system_tech_gateway_credential_provider() {
  return std::make_shared<SystemProvider>();
}

void set_tech_gateway_credential_provider(std::shared_ptr<TechGatewayCredentialProvider> provider) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_provider = std::move(provider);
}

std::shared_ptr<TechGatewayCredentialProvider> tech_gateway_credential_provider() {
  std::lock_guard<std::mutex> l(g_mutex);
  if (!g_provider) g_provider = system_tech_gateway_credential_provider();
  return g_provider;
}

}  // namespace tavek::technicians
