#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/value.h"
#include "server/config.h"
#include "server/store/audit.h"
#include "server/store/startup_safety.h"
#include "server/store/tenant_data.h"

namespace tavek::store {

namespace {

// The stored mirror is the only copy a legacy tenant has: before it gives way to the initial
// document its text is kept beside the pre-upgrade snapshots. Failing to keep it stops the start
// rather than losing the data.
void keep_unusable_legacy_text(std::int64_t tenant_id, const std::string& raw, const char* reason) {
  const std::filesystem::path file =
      server::config().QA_SNAPSHOT_DIR /
      ("legacy_tenant_" + std::to_string(tenant_id) + "_" + clock::file_stamp(clock::now()) + ".json");
  std::filesystem::create_directories(file.parent_path());
  files::atomic_write(file, raw, files::kOwnerOnly);
  detail::append_startup_error("Legacy tenant data of tenant " + std::to_string(tenant_id) + " " + reason +
                               "; its text was kept in " + file.string() +
                               " and the tenant starts from the initial document");
}

}  // namespace

std::int64_t migrate_legacy_tenant_data(Connection& c) {
  std::int64_t moved = 0;
  for (const Row& tenant : c.query("SELECT id,name,phone FROM tenants ORDER BY id")) {
    const std::int64_t tenant_id = tenant.at("id").get<std::int64_t>();
    if (c.query_one("SELECT 1 FROM tenant_meta WHERE tenant_id=?", Json::array({tenant_id}))) continue;
    Json doc;
    if (const auto row =
            c.query_one("SELECT data_json FROM tenant_data WHERE tenant_id=?", Json::array({tenant_id}))) {
      const std::string raw = value::text_form(row->at("data_json"));
      if (auto parsed = json::try_parse(raw); parsed && parsed->is_object()) {
        doc = std::move(*parsed);
      } else {
        keep_unusable_legacy_text(tenant_id, raw, parsed ? "is not a JSON object" : "does not parse");
      }
    }
    if (doc.is_null()) {
      doc = empty_data(value::text_form(tenant.at("name")), value::text_form(tenant.at("phone")));
    }
    persist_normalized_data(c, tenant_id, doc, 1);
    audit(c, tenant_id, "system", "central_migration",
          "تم نقل بيانات المؤسسة إلى الجداول المركزية المعزولة v0.9.2");
    ++moved;
  }
  return moved;
}

}  // namespace tavek::store
