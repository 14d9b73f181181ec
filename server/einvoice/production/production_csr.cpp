/*
 * Makes a tenant's production key and certificate request on this computer and stores them on the
 * profile together with a fresh backup. Generation checks the profile, writes the configuration,
 * runs OpenSSL for the key, the request and the signature check, then reads the results into
 * memory and protects the key. The backup function, which can also be called alone, and the
 * profile update come after the OpenSSL work, so a failed run leaves the stored key and request as
 * they were.
 */
#include "server/einvoice/production/production_csr.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/dates.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/credentials/csr_config.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/production/production_identity.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/production/production_views.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/store/audit.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCsrSource = "openssl_zatca_production";

// A run that could not start or was stopped is no refusal: it reaches the error guard.
void require_completed(const platform::RunResult& run, const ToolchainSettings& settings) {
  // An empty reason means the run came to its end, whatever its exit code; the callers judge that
  // code afterwards and refuse with ValueError.
  if (std::string why = run_failure(run, settings); !why.empty()) throw std::runtime_error(why);
}

}  // namespace

Json zatca_create_production_backup(store::LockedConnection& c, std::int64_t tenant_id) {
  // Data and revision come from one load, so the revision stored with the backup and returned to
  // the caller belongs to the signed content.
  const store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  const auto [id, created_at] = store::create_server_backup(c, tenant_id, doc.data, doc.revision,
                                                            "zatca_production_preonboarding", "tenant");
  // Pruned after the new backup exists, so it counts among the newest that are kept and the link
  // written next points to a row that is still there.
  store::prune_server_backups(c, tenant_id);
  const std::string now = server::now_iso();
  // prepared_backup_at takes the backup's own creation time, while the operation columns take the
  // time of this update. Without a profile row the update matches nothing and the backup still
  // stands.
  c.execute(
      "UPDATE zatca_production_profiles SET prepared_backup_id=?,prepared_backup_at=?,last_operation=?,"
      "last_operation_at=?,last_error='',last_error_at='',updated_at=? WHERE tenant_id=?",
      Json::array({id, created_at, "تم إنشاء نسخة أمان قبل ربط ZATCA", now, now, tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_production_backup",
               "تم إنشاء نسخة أمان موقعة قبل تجهيز Production رقم " + std::to_string(id));
  Json out = Json::object();
  out["ok"] = true;
  out["backupId"] = id;
  out["createdAt"] = created_at;
  out["revision"] = doc.revision;
  return out;
}

std::string zatca_production_csr_config_text(const Json& profile) {
  // A profile that is no object is treated as an empty one, giving blank values and the default
  // country instead of an error.
  const Json row = profile.is_object() ? profile : Json::object();
  CsrConfigValues v;
  v.country = csr_config_escape(value::member_or_null(row, "country"));
  // Tested after escaping, so a country that is missing or comes out empty becomes "SA".
  if (v.country.empty()) v.country = "SA";
  v.ou = csr_config_escape(value::member_or_null(row, "organization_unit"));
  v.org = csr_config_escape(value::member_or_null(row, "organization_name"));
  v.cn = csr_config_escape(value::member_or_null(row, "common_name"));
  v.serial = csr_config_escape(value::member_or_null(row, "egs_serial"));
  v.vat = zatca_digits(value::member_or_null(row, "vat_number"));
  v.fmap = csr_config_escape(value::member_or_null(row, "functionality_map"));
  v.location = csr_config_escape(value::member_or_null(row, "location"));
  v.industry = csr_config_escape(value::member_or_null(row, "industry"));
  // Comes from the constant and not from the row's csr_template, so a stored value cannot change
  // which template the request names.
  v.template_name = ZATCA_PRODUCTION_CSR_TEMPLATE;
  return fill_csr_config(v);
}

Json zatca_generate_production_csr(store::LockedConnection& c, std::int64_t tenant_id,
                                   bool confirmed_real_data, const ToolchainSettings& settings) {
  // Asked first, before the profile is read or a work file is touched.
  if (!confirmed_real_data)
    throw ValueError("يجب تأكيد أن بيانات Production حقيقية وتمت مراجعتها قبل توليد CSR");
  const store::Row profile = zatca_live_profile_row(c, tenant_id);
  if (std::vector<std::string> errors = detail::zatca_production_identity_errors(profile); !errors.empty()) {
    if (errors.size() > 8) errors.resize(8);
    throw ValueError(join_messages(errors, " • "));
  }
  const std::string openssl = zatca_openssl_executable(settings);
  if (openssl.empty()) throw ValueError("OpenSSL مطلوب لتجهيز CSR Production محليًا");

  const fs::path ws = detail::zatca_production_workspace(tenant_id);
  const fs::path cfg = ws / "production-csr-config.cnf";
  const fs::path key_file = ws / "production-private-key.pem";
  const fs::path csr_file = ws / "production-taxpayer.csr";
  // Leftovers of an interrupted run go first; from here on the guard removes all three files on
  // every way out, so the clear key never stays on disk.
  WorkFileGuard work({key_file, csr_file, cfg});
  // The file names are fixed, so a key or request left from an earlier run would otherwise satisfy
  // the existence checks below.
  work.remove_all();
  // Mode 0600 gives read and write access to the file's owner alone.
  files::write_in_place(cfg, zatca_production_csr_config_text(profile), 0600);

  // Here -noout leaves the curve parameters out, so the file holds just the generated key.
  const platform::RunResult key_run =
      run_openssl(openssl, {"ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", key_file.string()},
                  ws, settings);
  require_completed(key_run, settings);
  // Both tests are needed: the exit code reports a failed command, the second catches a run that
  // ended with 0 but left no file.
  if (key_run.exit_code != 0 || !files::exists_quietly(key_file))
    throw ValueError("فشل إنشاء مفتاح Production secp256k1: " + output_tail(key_run.out, 900));

  const platform::RunResult req_run =
      run_openssl(openssl,
                  {"req", "-new", "-sha256", "-key", key_file.string(), "-extensions", "v3_req", "-config",
                   cfg.string(), "-out", csr_file.string()},
                  ws, settings);
  require_completed(req_run, settings);
  if (req_run.exit_code != 0 || !files::exists_quietly(csr_file))
    throw ValueError("فشل توليد CSR Production: " + output_tail(req_run.out, 1000));

  // A request is signed with its own private key; -verify checks that signature against the public
  // key inside the request.
  const platform::RunResult verify_run =
      run_openssl(openssl, {"req", "-in", csr_file.string(), "-noout", "-verify"}, ws, settings);
  require_completed(verify_run, settings);
  if (verify_run.exit_code != 0)
    throw ValueError("تم إنشاء CSR لكن فشل التحقق المحلي من توقيعه: " + output_tail(verify_run.out, 900));

  const std::string csr_pem = read_ascii_text(csr_file) + "\n";
  const std::string key_pem = read_ascii_text(key_file) + "\n";
  // The markers are matched as parts of the PEM header, so both "BEGIN PRIVATE KEY" and "BEGIN EC
  // PRIVATE KEY" are accepted.
  if (csr_pem.find("CERTIFICATE REQUEST") == std::string::npos ||
      key_pem.find("PRIVATE KEY") == std::string::npos)
    throw ValueError("مخرجات OpenSSL Production غير مكتملة");
  // Encodes the whole PEM text, header lines and final newline included, not the binary request;
  // decoding it gives csr_pem back exactly.
  const std::string csr_base64 = encoding::base64_encode(csr_pem);
  const std::string protected_key = platform::protect_local_secret(Json(key_pem));
  // The guard would do this on return as well; doing it now takes the clear key off the disk
  // before the database work begins.
  work.remove_all();

  // Only now, with the request and the protected key in hand, is anything written.
  const Json backup = zatca_create_production_backup(c, tenant_id);
  const std::string now = server::now_iso();
  // The dry run columns are emptied because their fingerprint covers the hash of the previous
  // request, and the state falls back to prepared_local, so the rehearsal has to be run again.
  // credential_vat comes from the same row as the configuration. The backup call has just written
  // last_operation, which this update replaces.
  c.execute(
      "UPDATE zatca_production_profiles SET csr_pem=?,csr_base64=?,private_key_protected=?,credential_vat=?,"
      "csr_template=?,csr_source=?,activation_dry_run_at='',activation_dry_run_fingerprint='',"
      "network_enabled=0,activation_state='prepared_local',last_operation=?,last_operation_at=?,"
      "last_error='',last_error_at='',updated_at=? WHERE tenant_id=?",
      Json::array({csr_pem, csr_base64, protected_key,
                   zatca_digits(value::member_or_null(profile, "vat_number")), ZATCA_PRODUCTION_CSR_TEMPLATE,
                   kCsrSource, "تم تجهيز الربط محليًا وإنشاء مفتاح Production محمي", now, now, tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_production_csr",
               std::string("تم توليد CSR Production مستقل محليًا بالقالب ") + ZATCA_PRODUCTION_CSR_TEMPLATE +
                   " مع حماية المفتاح وبدون اتصال شبكي");

  // Read again because profile still holds the values from before the update, and the summary must
  // describe the new request.
  const store::Row fresh = zatca_live_profile_row(c, tenant_id);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["csrReady"] = true;
  reply["privateKeyProtected"] = true;
  reply["csrTemplate"] = ZATCA_PRODUCTION_CSR_TEMPLATE;
  reply["csrSource"] = kCsrSource;
  reply["backup"] = backup;
  reply["csrSummary"] = zatca_production_csr_summary(fresh);
  reply["networkAllowed"] = false;
  return reply;
}

}  // namespace tavek::einvoice
