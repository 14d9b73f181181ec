#include "server/store/records.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/value.h"
#include "server/store/legal.h"

namespace tavek::store {

Json tenant_activity(Connection& c, std::int64_t tenant_id) {
  Json list = Json::array();
  for (Row& r :
       c.query("SELECT id,at,actor,action,detail FROM audit WHERE tenant_id=? ORDER BY id DESC LIMIT 80",
               Json::array({tenant_id}))) {
    list.push_back(std::move(r));
  }
  return list;
}

Json legal_state(Connection& c, std::int64_t tenant_id) {
  const auto row = c.query_one(
      "SELECT legal_version,accepted_at,actor,policy_hash FROM legal_acceptances WHERE tenant_id=?",
      Json::array({tenant_id}));
  const std::string& current_hash = legal_policy_hash();
  bool accepted = false;
  if (row && value::text_form(row->at("legal_version")) == LEGAL_VERSION) {
    const Json& stored = row->at("policy_hash");
    const std::string stored_hash = value::is_blank(stored) ? std::string() : value::text_form(stored);
    accepted = text::constant_time_equal(stored_hash, current_hash);
  }
  Json s = Json::object();
  s["version"] = LEGAL_VERSION;
  s["policyHash"] = current_hash;
  s["accepted"] = accepted;
  s["acceptedAt"] = row ? row->at("accepted_at") : Json("");
  s["actor"] = row ? row->at("actor") : Json("");
  return s;
}

std::vector<Row> overview_audit_rows(Connection& c) {
  return c.query(
      "SELECT a.id AS id, a.at AS at, a.tenant_id AS tenant_id, a.actor AS actor, a.action AS action, "
      "a.detail AS detail, t.tenant_code AS tenant_code, t.name AS tenant_name "
      "FROM audit a LEFT JOIN tenants t ON t.id=a.tenant_id "
      "WHERE a.action NOT IN ('client_login','client_logout','data_change','preventive_auto_order') "
      "AND a.action NOT LIKE 'tech_%' ORDER BY a.id DESC LIMIT 120");
}

std::string overview_entry_sort_key(const Json& entry) { return value::text_or_empty(entry, "at"); }

void sort_overview_entries(std::vector<Json>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(overview_entry_sort_key(entries[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

void sort_overview_entries(Json& entries) {
  if (!entries.is_array()) return;
  std::vector<Json> list(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  sort_overview_entries(list);
  entries = Json::array();
  for (Json& e : list) entries.push_back(std::move(e));
}

}  // namespace tavek::store
