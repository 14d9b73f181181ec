/*
 * Creates, completes and returns the one production profile row of a tenant. The live read inserts
 * a locked row or fills the blank descriptive columns, reads the row back after either, and then
 * hands it to the step that settles uid, serial and origin. That step updates its copy along with
 * the table, so the caller gets the settled values without another query. A read can therefore
 * write, and its changes belong to the caller's transaction. The private workspace folder is made
 * separately.
 */
#include "server/einvoice/production/production_profile.h"

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/record_fields.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSelect = "SELECT * FROM zatca_production_profiles WHERE tenant_id=?";
// The part after "|2-" begins with a W, so a serial built on this prefix is not taken for a
// version-bound one; the uid that follows holds no bar and cannot change that.
constexpr std::string_view kSerialPrefix = "1-TavekPro|2-Windows-EGS|3-";
constexpr const char* kIndustry = "Maintenance and Field Services";

bool ascii_alnum(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

// A missing tenant or an empty code gives "TV", so the default common name is then
// "TAVEK-TV-PROD".
std::string tenant_code(store::Connection& c, std::int64_t tenant_id) {
  const auto tenant = c.query_one("SELECT tenant_code FROM tenants WHERE id=?", Json::array({tenant_id}));
  const std::string code = tenant ? value::text_or_empty(*tenant, "tenant_code") : std::string();
  return code.empty() ? "TV" : code;
}

}  // namespace

std::string detail::zatca_new_production_egs_uid() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The high half of each byte goes first, so 0x3F becomes "3F". The bytes are unsigned, which
  // keeps the shifted index within 0 to 15.
  for (unsigned char b : crypto::random_bytes(5)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string detail::zatca_stable_production_egs_serial(const Json& uid) {
  std::string cleaned;
  for (char ch : text::upper(value::text_or_empty(&uid))) {
    if (ascii_alnum(ch)) cleaned.push_back(ch);
  }
  if (cleaned.size() > 24) cleaned.resize(24);
  // The length is tested after cleaning: "ab-12cd34" becomes "AB12CD34" and is kept with its 8
  // characters, while "ab-12" leaves 4 and is replaced by a random uid.
  if (cleaned.size() < 8) cleaned = zatca_new_production_egs_uid();
  return std::string(kSerialPrefix) + cleaned;
}

bool detail::zatca_egs_serial_is_version_bound(const Json& serial) {
  // Scanned by hand: a backtracking matcher would walk user text once per character.
  const std::string s = text::trim(value::text_or_empty(&serial));
  // Every "|2-" is tried, not just the first, because an earlier part may hold the same marker:
  // "1-A|2-B|2-v7|3-C" is found at the second one. The size test keeps both character reads inside
  // the string.
  for (std::size_t at = s.find("|2-"); at != std::string::npos; at = s.find("|2-", at + 1)) {
    if (at + 4 < s.size() && (s[at + 3] == 'v' || s[at + 3] == 'V') && s[at + 4] >= '0' && s[at + 4] <= '9')
      return true;
  }
  return false;
}

store::Row detail::zatca_ensure_stable_production_egs(store::LockedConnection& c, std::int64_t tenant_id,
                                                      const Json& row) {
  store::Row record = row.is_object() ? row : Json::object();
  std::string uid = text::upper(text::trim(value::text_or_empty(record, "egs_serial_uid")));
  // The uid is stored before the serial is looked at, since a new serial is built from it and must
  // come out the same later.
  if (uid.empty()) {
    uid = zatca_new_production_egs_uid();
    c.execute("UPDATE zatca_production_profiles SET egs_serial_uid=?,updated_at=? WHERE tenant_id=?",
              Json::array({uid, server::now_iso(), tenant_id}));
    record["egs_serial_uid"] = uid;
  }
  const std::string current = text::trim(value::text_or_empty(record, "egs_serial"));
  // Either one is enough: a request or a key already made belongs to the present serial, so from
  // then on a version-bound serial is left in place.
  const bool has_csr = !text::trim(value::text_or_empty(record, "csr_base64")).empty() ||
                       !text::trim(value::text_or_empty(record, "private_key_protected")).empty();
  const std::string origin = text::trim(value::text_or_empty(record, "egs_serial_origin"));
  const bool bound = zatca_egs_serial_is_version_bound(Json(current));

  // An empty serial is filled even when a CSR exists; a version-bound one is replaced only without
  // it. Any other serial stays, and at most its origin is recorded below.
  if (current.empty() || (bound && !has_csr)) {
    const std::string target = zatca_stable_production_egs_serial(Json(uid));
    c.execute(
        "UPDATE zatca_production_profiles SET egs_serial=?,egs_serial_origin='managed_stable',updated_at=? "
        "WHERE tenant_id=?",
        Json::array({target, server::now_iso(), tenant_id}));
    if (!current.empty() && current != target) {
      store::audit(c, tenant_id, "tenant", "zatca_production_egs_stabilized",
                   "تم استبدال EGS Serial المرتبط بالإصدار بهوية ثابتة لا تتغير مع التحديثات: " + target);
    }
    record["egs_serial"] = target;
    record["egs_serial_origin"] = "managed_stable";
  } else if (origin.empty()) {
    const char* settled = bound ? "legacy_version_bound" : "existing_stable";
    c.execute("UPDATE zatca_production_profiles SET egs_serial_origin=?,updated_at=? WHERE tenant_id=?",
              Json::array({settled, server::now_iso(), tenant_id}));
    record["egs_serial_origin"] = settled;
  }
  return record;
}

store::Row zatca_live_profile_row(store::LockedConnection& c, std::int64_t tenant_id) {
  const Json id = Json::array({tenant_id});
  std::optional<store::Row> row = c.query_one(kSelect, id);
  const std::string code = tenant_code(c, tenant_id);
  const Json company = zatca_company(c, tenant_id);
  const std::string common_name = "TAVEK-" + code + "-PROD";
  const std::string name = detail::field_text(company, "name");
  const std::string city = detail::field_text(company, "city");

  // The stored uid and the serial come from the same fresh value, so the settling step at the end
  // finds nothing to do for a new row.
  if (!row) {
    const std::string uid = detail::zatca_new_production_egs_uid();
    const std::string created = server::now_iso();
    const std::string updated = server::now_iso();
    c.execute(
        "INSERT INTO zatca_production_profiles(tenant_id,environment,common_name,egs_serial,"
        "organization_name,country,functionality_map,location,industry,network_enabled,activation_state,"
        "created_at,updated_at,egs_serial_uid,egs_serial_origin) "
        "VALUES(?,'production',?,?,?,'SA','1100',?,?,0,'hard_locked',?,?,?,'managed_stable')",
        Json::array({tenant_id, common_name, detail::zatca_stable_production_egs_serial(Json(uid)), name,
                     city, kIndustry, created, updated, uid}));
    // Read back so that the columns the INSERT did not name are present with the table's own
    // defaults.
    row = c.query_one(kSelect, id);
  } else {
    // Only blank fields are filled: what the institution saved is never replaced by company data.
    std::vector<std::pair<const char*, std::string>> fills;
    const auto blank = [&](const char* column) {
      return text::trim(value::text_or_empty(*row, column)).empty();
    };
    if (blank("common_name")) fills.emplace_back("common_name", common_name);
    if (blank("organization_name") && !name.empty()) fills.emplace_back("organization_name", name);
    if (blank("location") && !city.empty()) fills.emplace_back("location", city);
    if (blank("industry")) fills.emplace_back("industry", kIndustry);
    // With nothing to fill there is no write, and updated_at stays as it was.
    if (!fills.empty()) {
      std::string sql = "UPDATE zatca_production_profiles SET ";
      Json params = Json::array();
      for (const auto& [column, value] : fills) {
        // The column names come from the literals above, never from stored data, so they can be
        // joined into the SQL; the values are bound.
        sql += std::string(column) + "=?,";
        params.push_back(value);
      }
      sql += "updated_at=? WHERE tenant_id=?";
      params.push_back(server::now_iso());
      params.push_back(tenant_id);
      c.execute(sql, params);
      row = c.query_one(kSelect, id);
    }
  }
  return detail::zatca_ensure_stable_production_egs(c, tenant_id, row ? *row : Json(nullptr));
}

fs::path detail::zatca_production_workspace(std::int64_t tenant_id) {
  const fs::path dir = server::config().ZATCA_PRODUCTION_DIR / ("tenant_" + std::to_string(tenant_id));
  make_private_folders(dir);
  std::error_code ignored;
  // Replace mode removes whatever rights group and others had. The error-code overload keeps a
  // file system without such bits from raising an exception here.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
  return dir;
}

}  // namespace tavek::einvoice
