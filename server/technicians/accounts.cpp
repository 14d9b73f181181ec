#include "server/technicians/accounts.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/value.h"
#include "server/security/codes.h"
#include "server/security/sessions.h"
#include "server/store/tenant_data.h"

namespace tavek::technicians {
namespace {

// The text form of an id that takes part in a match; a missing or null id takes part in none.
std::optional<std::string> match_key(const Json* id) {
  if (id == nullptr || id->is_null()) return std::nullopt;
  return store::id_text(*id);
}

}  // namespace

std::optional<store::Row> enabled_tech_account(store::Connection& c, std::int64_t tenant_id,
                                               const Json& tech_id) {
  return c.query_one("SELECT * FROM technician_accounts WHERE tenant_id=? AND tech_id=? AND enabled=1",
                     Json::array({tenant_id, tech_id}));
}

bool technician_is_active(const Json& technician) {
  const Json* status = value::member(technician, "status");
  return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "active";
}

Json tech_accounts_public(store::Connection& c, std::int64_t tenant_id) {
  const std::vector<store::Row> rows = c.query(
      "SELECT * FROM technician_accounts WHERE tenant_id=? ORDER BY tech_id", Json::array({tenant_id}));
  std::unordered_map<std::string, std::string> numbers;
  const Json data = store::load_normalized_data(c, tenant_id).data;
  if (const Json* techs = value::member(data, "techs"); techs != nullptr && techs->is_array()) {
    for (const Json& tech : *techs) {
      if (!tech.is_object()) continue;
      const Json* id = value::member(tech, "id");
      if (id == nullptr || id->is_null()) continue;
      numbers.insert_or_assign(store::id_text(*id), value::text_or_empty(tech, "techNumber"));
    }
  }
  Json accounts = Json::array();
  for (const store::Row& row : rows) {
    const auto it = numbers.find(store::id_text(row.at("tech_id")));
    accounts.push_back(tech_account_public(row, it == numbers.end() ? "" : it->second));
  }
  return accounts;
}

Json tech_payload(store::Connection& c, std::int64_t tenant_id, const Json& tech_id) {
  Json doc = {{"techs", Json::array()}};
  Json& techs = doc["techs"];
  for (const store::Row& row :
       c.query("SELECT item_id,payload_json FROM techs WHERE tenant_id=? ORDER BY sort_index,item_id",
               Json::array({tenant_id}))) {
    const Json& text = row.at("payload_json");
    if (!text.is_string()) continue;
    std::optional<Json> record = json::try_parse(text.get_ref<const std::string&>());
    if (record && record->is_object()) techs.push_back(std::move(*record));
  }
  security::ensure_technician_numbers(doc);
  const std::optional<std::string> wanted = match_key(&tech_id);
  if (!wanted) return nullptr;
  for (Json& record : techs) {
    if (match_key(value::member(record, "id")) == wanted) return std::move(record);
  }
  return nullptr;
}

Json tech_account_public(const Json& row, const Json& tech_number) {
  if (value::is_blank(row) || !row.is_object()) return nullptr;
  const auto column = [&row](const char* name) -> Json {
    const Json* v = value::member(row, name);
    return v != nullptr ? *v : Json(nullptr);
  };
  Json out = Json::object();
  out["tenant_id"] = column("tenant_id");
  out["enabled"] = value::is_set(value::member(row, "enabled"));
  out["techId"] = column("tech_id");
  out["techNumber"] =
      value::is_blank(tech_number) ? std::string() : security::normalize_technician_number(tech_number);
  out["hasCode"] = value::is_set(value::member(row, "access_code"));
  out["accessCode"] = "";
  out["lastLogin"] = column("last_login");
  out["updatedAt"] = column("updated_at");
  return out;
}

void sync_tech_accounts(store::Connection& c, std::int64_t tenant_id, const Json& data) {
  std::unordered_set<std::string> present;
  if (const Json* techs = value::member(data, "techs"); techs != nullptr && techs->is_array()) {
    for (const Json& tech : *techs)
      if (auto key = match_key(value::member(tech, "id"))) present.insert(std::move(*key));
  }
  std::vector<std::string> gone;
  for (const store::Row& row :
       c.query("SELECT tech_id FROM technician_accounts WHERE tenant_id=?", Json::array({tenant_id}))) {
    std::string id = store::id_text(row.at("tech_id"));
    if (!present.contains(id)) gone.push_back(std::move(id));
  }
  for (const std::string& id : gone) {
    security::drop_tech_sessions(tenant_id, Json(id));
    c.execute("DELETE FROM technician_accounts WHERE tenant_id=? AND tech_id=?",
              Json::array({tenant_id, id}));
  }
}

}  // namespace tavek::technicians
