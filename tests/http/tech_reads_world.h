#pragma once
// A program folder with two tenants for the technician reads: tenant 1 has the technicians t1, t2 and
// 7 (all active, each with an enabled account), one asset whose plan is due and one order of t1
// with photos and a signature. Technician sessions are issued the way the sign-in issues them.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/alert_state.h"
#include "server/technicians/tech_sessions.h"
#include "tests/http/http_world.h"

namespace tavek::http::testing {

inline constexpr const char* kStoredCode = "pbkdf2_sha256$1000$aa$bb";
inline constexpr const char* kRemotePeer = "192.168.1.50";
inline constexpr const char* kLanHost = "192.168.1.20:8765";

// Long polls waiting on the alert monitor.
inline std::size_t polls_waiting() {
  std::lock_guard<std::mutex> guard(technicians::tech_alert_mutex());
  std::size_t n = 0;
  for (const auto& [key, w] : technicians::tech_alert_state().waiters) n += w->count;
  return n;
}

class TechReadsWorld : public FreshHttpWorld {
 protected:
  void SetUp() override {
    FreshHttpWorld::SetUp();
    make_database(2);
  }

  static Json base_doc() {
    return json::parse(R"({
      "techs": [{"id": "t1", "name": "سالم", "status": "active"}, {"id": "t2", "name": "خالد", "status": "active"},
                {"id": 7, "name": "ماجد", "status": "active"}],
      "clients": [{"id": "c1", "name": "عميل"}],
      "assets": [{"id": "A1", "clientId": "c1", "maintenancePlans":
                   [{"id": "P1", "frequency": "monthly", "nextDate": "2020-01-01"}]}],
      "orders": [{"id": "O1", "techId": "t1", "clientId": "c1", "status": "progress", "createdAt": "2025-01-01T08:00:00",
                  "updatedAt": "2025-01-02T08:00:00", "photosAfter": ["data:image/png;base64,AAAA"],
                  "customerSignature": "data:image/png;base64,BBBB"}]})");
  }

  // Replaces tenant's document (and with it its orders and the plan's due date).
  static void store_doc(std::int64_t tenant, Json doc) {
    store::Connection c = store::conn();
    store::persist_normalized_data(c, tenant, doc);
    c.commit();
  }
  static void sql(const std::string& statement, const Json& params = Json::array()) {
    store::Connection c = store::conn();
    c.execute(statement, params);
    c.commit();
  }
  static void add_account(std::int64_t tenant, const std::string& tech_id, int enabled = 1,
                          const std::string& code = kStoredCode) {
    sql("INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,last_login,updated_at) "
        "VALUES(?,?,?,?,?,?)",
        Json::array({tenant, tech_id, code, enabled, "", "2026-01-01T09:00:00"}));
  }
  // The tenant 1 world of the header comment, from scratch.
  static void fresh_world() {
    sql("DELETE FROM technician_accounts");
    store_doc(1, base_doc());
    for (const char* id : {"t1", "t2", "7"}) add_account(1, id);
  }
  static std::string tech_token(std::int64_t tenant, const std::string& tech_id) {
    return technicians::new_persistent_tech_session(tenant, tech_id, kStoredCode);
  }
  static Json stored_list(std::int64_t tenant, const char* list) {
    store::Connection c = store::conn();
    return store::load_normalized_data(c, tenant).data[list];
  }
  static std::int64_t order_count(std::int64_t tenant) {
    return store::conn()
        .query_one("SELECT count(*) AS n FROM orders WHERE tenant_id=?", Json::array({tenant}))
        ->at("n")
        .get<std::int64_t>();
  }

  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }
};

}  // namespace tavek::http::testing
