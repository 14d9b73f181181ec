#include "server/store/tenant_data.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "server/dates.h"
#include "server/store/customer_docs.h"
#include "server/store/migrations.h"
#include "server/store/tenant_data_detail.h"

namespace tavek::store {

namespace {

using detail::item_tables;
using detail::ItemTable;

}  // namespace

namespace detail {

const std::vector<ItemTable>& item_tables() {
  static const std::vector<ItemTable> tables = {
      {"clients", "clients", {{"name", "name"}, {"phone", "phone"}}, {}},
      {"techs", "techs", {{"name", "name"}, {"status", "status"}}, {}},
      {"assets", "assets", {{"code", "code"}, {"client_id", "clientId"}}, {}},
      {"orders",
       "orders",
       {{"client_id", "clientId"},
        {"tech_id", "techId"},
        {"asset_id", "assetId"},
        {"status", "status"},
        {"due_at", "date"}},
       {}},
      {"contracts",
       "contracts",
       {{"client_id", "clientId"}, {"status", "status"}, {"next_date", "next"}},
       kContractKind},
      {"customerReceipts",
       "customer_receipts",
       {{"client_id", "clientId"}, {"contract_id", "contractId"}, {"paid_at", "paidAt"}},
       kReceiptKind},
  };
  return tables;
}

const ItemTable kEvents{"events", "events", {{"at", "at"}, {"text", "text"}}, {}};

std::string insert_sql(const ItemTable& t, const char* key_column) {
  std::string sql = std::string("INSERT INTO ") + t.table + "(tenant_id," + key_column + ",sort_index";
  std::string marks = "?,?,?";
  for (const SideColumn& s : t.side) {
    sql.append(",").append(s.column);
    marks.append(",?");
  }
  return sql + ",payload_json) VALUES(" + marks + ",?)";
}

const Json* stored_item(const ItemTable& t, std::int64_t tenant_id, const Json& original, Json& signed_doc) {
  if (!t.kind.empty()) {
    signed_doc = sign_customer_doc(t.kind, tenant_id, original);
    return &signed_doc;
  }
  if (!original.is_object())
    throw std::invalid_argument(std::string("an item of ") + t.list + " is not an object");
  return &original;
}

}  // namespace detail

Json empty_data(std::string_view name, std::string_view phone) {
  Json company = Json::object();
  company["name"] = std::string(name);
  company["phone"] = std::string(phone);
  company["city"] = "";
  company["type"] = "";
  company["notes"] = "";
  Json event = Json::object();
  event["at"] = server::now_iso();
  event["text"] = "تم إنشاء حساب المؤسسة في قاعدة تافك برو المحلية المحمية";
  Json data = Json::object();
  data["company"] = std::move(company);
  for (const char* list : {"clients", "techs", "assets", "orders", "contracts", "customerReceipts"})
    data[list] = Json::array();
  data["events"] = Json::array({std::move(event)});
  return data;
}

std::string id_text(const Json& id) { return value::text_form(id, value::NullText::None); }

std::string id_text_or_none(const Json* id) { return id == nullptr ? std::string("None") : id_text(*id); }

std::string member_id_text(const Json& v, std::string_view name) {
  const Json* m = value::member(v, name);
  return m == nullptr ? std::string() : id_text(*m);
}

namespace detail {

std::string payload(const Json& obj) {
  // Not a conditional expression: that would copy the whole item before writing it.
  if (obj.is_object()) return json::compact(obj);
  return "{}";
}

}  // namespace detail

std::string item_id(const Json& obj, std::int64_t fallback) {
  const Json* id = value::member(obj, "id");
  return id != nullptr ? id_text(*id) : std::to_string(fallback);
}

std::optional<Json> stored_revision_value(Connection& c, std::int64_t tenant_id) {
  const auto meta =
      c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=?", Json::array({tenant_id}));
  if (!meta) return std::nullopt;
  return meta->at("revision");
}

Json central_stats(Connection& c, std::int64_t tenant_id) {
  Json stats = Json::object();
  const Json params = Json::array({tenant_id});
  for (const ItemTable& t : item_tables()) {
    const auto row =
        c.query_one(std::string("SELECT COUNT(*) AS n FROM ") + t.table + " WHERE tenant_id=?", params);
    stats[t.list] = row ? row->at("n") : Json(0);
  }
  const auto meta = c.query_one("SELECT revision,updated_at FROM tenant_meta WHERE tenant_id=?", params);
  stats["revision"] = meta && meta->at("revision").is_number_integer() ? meta->at("revision") : Json(0);
  stats["updatedAt"] = meta ? value::text_form(meta->at("updated_at")) : std::string();
  const auto backup =
      c.query_one("SELECT created_at FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT 1", params);
  stats["lastBackup"] = backup ? value::text_form(backup->at("created_at")) : std::string();
  return stats;
}

void register_tenant_data_migrations() {
  MigrationHooks& hooks = migration_hooks();
  hooks.migrate_legacy_tenant_data = [](Connection& c) { migrate_legacy_tenant_data(c); };
  hooks.migrate_customer_document_integrity = [](Connection& c) {
    return migrate_customer_document_integrity(c);
  };
}

}  // namespace tavek::store
