#include "server/einvoice/credentials/sdk_material.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "server/einvoice/credentials/certificates.h"
#include "server/einvoice/toolchain/tool_scan.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/einvoice/toolchain/workspace.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCertificateFile = "cert.pem";
constexpr const char* kKeyFile = "ec-secp256k1-priv-key.pem";

bool is_ascii(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch > 0x7f) return false;
  }
  return true;
}

// True when ancestor is a proper ancestor of p (both absolute and normal).
bool is_ancestor(const fs::path& ancestor, const fs::path& p) {
  for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
    if (up == ancestor) return true;
    if (up == up.root_path()) break;
  }
  return false;
}

// The SDK's certificate folder, or "" when the SDK lies outside the program's SDK folder or none
// can be had. Nothing outside the program's SDK folder is ever written.
fs::path certificate_folder(const ToolchainSettings& settings) {
  const std::string sdk = zatca_sdk_executable(settings);
  if (sdk.empty()) return {};
  const auto launcher = detail::resolved(sdk);
  if (!launcher) return {};
  const auto sdk_dir = detail::resolved(settings.sdk_dir);
  const bool inside = sdk_dir && is_ancestor(*sdk_dir, *launcher);
  std::vector<fs::path> candidates;
  for (fs::path c = launcher->parent_path(); candidates.size() < 3 && !c.empty(); c = c.parent_path()) {
    candidates.push_back(c);
    if (c == c.root_path()) break;
  }
  for (const fs::path& candidate : candidates) {
    const auto real = detail::resolved(candidate);
    const bool tried = !real || inside || (sdk_dir && (*sdk_dir == *real || is_ancestor(*sdk_dir, *real)));
    if (!tried) continue;
    for (const char* name : {"Certificate", "Certificates"}) {
      const fs::path folder = candidate / "Data" / name;
      if (detail::is_folder(folder)) return folder;
    }
  }
  if (!inside) return {};
  const fs::path made = *sdk_dir / "Data" / "Certificate";
  std::error_code ec;
  fs::create_directories(made, ec);
  return !ec && detail::is_folder(made) ? made : fs::path();
}

}  // namespace

Json SdkMaterial::to_json() const {
  Json j = Json::object();
  j["certificatePath"] = certificatePath;
  j["sdkMaterialInstalled"] = sdkMaterialInstalled;
  j["sdkCertificateFolder"] = sdkCertificateFolder;
  j["privateKeyTemporarilyInstalled"] = privateKeyTemporarilyInstalled;
  return j;
}

std::string detail::pem_body(const std::string& pem) {
  std::string s = pem;
  for (const char* marker :
       {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", "-----BEGIN EC PRIVATE KEY-----",
        "-----END EC PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"}) {
    const std::string m = marker;
    for (std::size_t at = s.find(m); at != std::string::npos; at = s.find(m, at)) s.erase(at, m.size());
  }
  std::string out;
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') out.push_back(ch);
  }
  return out;
}

SdkMaterial zatca_prepare_sdk_material(store::Connection& c, std::int64_t tenant_id, const std::string& token,
                                       bool include_private, const ToolchainSettings& settings) {
  const fs::path workspace = zatca_workspace(tenant_id);
  const std::string pem = zatca_certificate_pem_from_token(token);
  // Certificate files are ASCII: a token whose text is not gives no certificate.
  if (pem.empty() || !is_ascii(pem)) throw ValueError("تعذر فك شهادة Compliance CSID");
  SdkMaterial m;
  m.certificatePath = (workspace / "compliance-csid.pem").string();
  zatca_refresh_work_file(m.certificatePath, pem);

  const fs::path folder = certificate_folder(settings);
  if (!folder.empty()) {
    const std::string body = detail::pem_body(pem);
    if (body.empty()) throw ValueError("تعذر تجهيز شهادة Compliance بصيغة ZATCA SDK");
    zatca_refresh_work_file(folder / kCertificateFile, body);
    if (include_private) {
      const std::string key = detail::pem_body(zatca_private_key_text(c, tenant_id));
      if (key.empty() || !is_ascii(key)) throw ValueError("تعذر تجهيز المفتاح الخاص بصيغة ZATCA SDK");
      files::replace_work_file(folder / kKeyFile, key, files::kOwnerOnly);
    } else {
      // A key left by a signing run that never reached its end must not outlive this install.
      std::error_code ignored;
      fs::remove(folder / kKeyFile, ignored);
    }
    m.sdkMaterialInstalled = true;
    m.sdkCertificateFolder = folder.string();
    m.privateKeyTemporarilyInstalled = include_private;
  }
  return m;
}

void zatca_cleanup_sdk_private_key(const std::optional<SdkMaterial>& material) noexcept {
  try {
    if (!material || material->sdkCertificateFolder.empty()) return;
    std::error_code ignored;
    fs::remove(fs::path(material->sdkCertificateFolder) / kKeyFile, ignored);
  } catch (...) {
    // Removal is best effort: a failure here must not replace the run's own outcome.
  }
}

}  // namespace tavek::einvoice
