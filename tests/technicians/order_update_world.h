#pragma once
// One institution's document for the technician order update, its technician accounts, and what a
// test compares to prove that nothing was written: revision, mirror, item rows of the orders, audit
// rows and operation rows.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/store/db.h"
#include "server/store/tenant_data.h"
#include "server/technicians/order_view.h"

namespace tavek::technicians::testing {

// t1 and t2 are active, t3 is not. Order 41 is t1's preventive order in progress, 42 is t2's, 43 is
// t1's cancelled order, 44 is t1's with a pending reassignment request, W-45 is t1's new order with
// neither start nor creation time.
inline Json order_update_document() {
  Json data = store::empty_data("مؤسسة الأولى");
  data["techs"] = Json::array({{{"id", "t1"}, {"name", "سالم"}, {"status", "active"}},
                               {{"id", "t2"}, {"name", "ماجد"}, {"status", "active"}},
                               {{"id", "t3"}, {"name", "خالد"}, {"status", "inactive"}}});
  data["clients"] = Json::array({{{"id", 5}, {"name", "شركة النور"}, {"phone", "0551234567"}}});
  data["assets"] = Json::array({{{"id", 17},
                                 {"code", "A-17"},
                                 {"type", "مكيف"},
                                 {"clientId", 5},
                                 {"maintenancePlans",
                                  {{{"id", "PM-17-1"},
                                    {"frequency", "monthly"},
                                    {"nextDate", "2025-06-01"},
                                    {"status", "active"}}}}}});
  const char* created = "2025-06-01T08:00:00";
  data["orders"] = Json::array({
      {{"id", 41},
       {"clientId", 5},
       {"assetId", 17},
       {"techId", "t1"},
       {"status", "progress"},
       {"date", "2025-06-09"},
       {"createdAt", created},
       {"startAt", "2025-06-02T09:00:00"},
       {"resultNotes", "بدأ الفحص"},
       {"partsUsed", "فلتر"},
       {"price", 500},
       {"preventive", true},
       {"preventivePlanId", "PM-17-1"},
       {"preventiveDueDate", "2025-06-01"}},
      {{"id", 42}, {"techId", "t2"}, {"status", "new"}, {"createdAt", created}},
      {{"id", 43}, {"techId", "t1"}, {"status", "cancelled"}, {"createdAt", created}},
      {{"id", 44},
       {"techId", "t1"},
       {"status", "progress"},
       {"createdAt", created},
       {"reassignmentRequest",
        {{"status", "pending"}, {"reason", "الموقع بعيد"}, {"requestedAt", "2025-06-09T10:00:00"}}}},
      {{"id", "W-45"}, {"techId", "t1"}, {"status", "new"}},
  });
  return data;
}

// Stores the document and an enabled account for each technician, on c, committed.
inline void seed_order_update_world(store::Connection& c, std::int64_t tenant_id,
                                    Json data = order_update_document()) {
  store::persist_normalized_data(c, tenant_id, data);
  for (const char* tech : {"t1", "t2", "t3"})
    c.execute(
        "INSERT OR REPLACE INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
        "VALUES(?,?,?,1,?)",
        Json::array({tenant_id, tech, "pbkdf2_sha256$1000$aa$bb", "2025-06-01T08:00:00"}));
  c.commit();
}

// Everything the update may write, for comparing before and after a refusal.
inline Json written_state(store::Connection& c, std::int64_t tenant_id) {
  Json out = Json::object();
  const auto all = [&](const char* sql) {
    Json rows = Json::array();
    for (const store::Row& r : c.query(sql, Json::array({tenant_id}))) rows.push_back(r);
    return rows;
  };
  out["meta"] = all("SELECT revision,updated_at FROM tenant_meta WHERE tenant_id=?");
  out["mirror"] = all("SELECT data_json FROM tenant_data WHERE tenant_id=?");
  out["orders"] = all("SELECT item_id,payload_json FROM orders WHERE tenant_id=? ORDER BY item_id");
  out["events"] = all("SELECT seq,payload_json FROM events WHERE tenant_id=? ORDER BY seq");
  out["assets"] = all("SELECT payload_json FROM assets WHERE tenant_id=? ORDER BY item_id");
  out["audit"] = all("SELECT * FROM audit WHERE tenant_id=? ORDER BY id");
  out["operations"] =
      all("SELECT * FROM technician_offline_operations WHERE tenant_id=? ORDER BY operation_id");
  return out;
}

// The stored order by id (text form), as the item row holds it.
inline Json stored_order(store::Connection& c, std::int64_t tenant_id, const std::string& id) {
  const auto row = c.query_one("SELECT payload_json FROM orders WHERE tenant_id=? AND item_id=?",
                               Json::array({tenant_id, id}));
  return row ? json::parse(row->at("payload_json").get<std::string>()) : Json();
}

// The access version a phone holding the stored order presents.
inline std::string order_version(store::Connection& c, std::int64_t tenant_id, const std::string& id) {
  return tech_order_access_version(stored_order(c, tenant_id, id));
}

}  // namespace tavek::technicians::testing
