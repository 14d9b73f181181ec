#pragma once
// The certificate material that the authority's SDK reads from its own certificate folder: the
// credential's certificate, and for a signing run the tenant's private key, each as its Base64 body
// on one line. The key lies on disk only from the install of one signing run to the end of that run.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/db.h"

namespace tavek::einvoice {

struct SdkMaterial {
  std::string certificatePath;  // the workspace copy, compliance-csid.pem
  bool sdkMaterialInstalled = false;
  std::string sdkCertificateFolder;  // "" when no SDK certificate folder was used
  bool privateKeyTemporarilyInstalled = false;

  // The four members in their fixed order.
  Json to_json() const;
};

// Writes the token's certificate to the tenant's workspace as compliance-csid.pem and, when an SDK
// inside the program's SDK folder is found, its body to cert.pem in the SDK's certificate folder,
// with the tenant's private key beside it (owner-only from its creation) when include_private is
// set. Without the key, a key file that an interrupted run left in that folder is removed. c is only
// read. Throws ValueError "تعذر فك شهادة Compliance CSID" for a token that gives no certificate (no
// file written), "تعذر تجهيز شهادة Compliance بصيغة ZATCA SDK" for an empty body and
// "تعذر تجهيز المفتاح الخاص بصيغة ZATCA SDK" for a key asked for but not stored (cert.pem is then
// already replaced); a failed file write throws the file system's error.
SdkMaterial zatca_prepare_sdk_material(store::Connection& c, std::int64_t tenant_id, const std::string& token,
                                       bool include_private = false,
                                       const ToolchainSettings& settings = toolchain_settings());

// Deletes the key file from the material's certificate folder, whatever wrote it. Never throws.
void zatca_cleanup_sdk_private_key(const std::optional<SdkMaterial>& material) noexcept;

// Held by a signing run from the install on: its end removes the key file in every outcome.
class SdkKeyGuard {
 public:
  explicit SdkKeyGuard(SdkMaterial material) : material_(std::move(material)) {}
  SdkKeyGuard(const SdkKeyGuard&) = delete;
  SdkKeyGuard& operator=(const SdkKeyGuard&) = delete;
  ~SdkKeyGuard() { zatca_cleanup_sdk_private_key(material_); }
  const SdkMaterial& material() const { return material_; }

 private:
  SdkMaterial material_;
};

namespace detail {
// The Base64 body of a PEM block: the marker lines of a certificate, an EC private key or a PKCS #8
// private key and every white-space character removed.
std::string pem_body(const std::string& pem);
}  // namespace detail

}  // namespace tavek::einvoice
