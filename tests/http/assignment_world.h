#pragma once
// Tenant 1 with a small document for the assignment actions: technicians t1 (active), t2 (no
// status), 12 (a number), t4 (disabled) and t5 (no name); orders O1 (t1), O2 (unassigned), O3
// (cancelled), O4 (t1, a pending request), 15 (technician "12" as text), O6 (a technician who
// left) and O7 (techId ""). Alerts go to a recording publisher.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_text.h"
#include "server/dates.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/assignment_actions.h"
#include "tests/http/account_world.h"

namespace tavek::http::testing {

class AssignmentWorld : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    plant_tenant(1, "TV-000001", "code-1111");
    plant_tenant(2, "TV-000002", "code-2222");
    store_doc(base_doc());
    token_ = client_session(1);
    saved_ = technicians::assignment_alert_publisher();
    technicians::assignment_alert_publisher() = [this](std::int64_t tenant, const Json& tech,
                                                       const Json& order, std::string_view kind) {
      std::lock_guard<std::mutex> g(published_mutex_);
      published_.push_back(std::to_string(tenant) + " " + tech.get<std::string>() + " " +
                           json::compact(order) + " " + std::string(kind));
    };
  }
  void TearDown() override {
    technicians::assignment_alert_publisher() = saved_;
    AccountWorld::TearDown();
  }

  static Json base_doc() {
    return json::parse(R"({
      "techs": [{"id": "t1", "name": "سالم", "status": "active"}, {"id": "t2", "name": "خالد"},
                {"id": 12, "name": "ماجد", "status": "active"}, {"id": "t4", "name": "موقوف", "status": "disabled"},
                {"id": "t5", "status": ""}],
      "orders": [
        {"id": "O1", "techId": "t1", "status": "progress", "updatedAt": "2026-01-01T08:00:00"},
        {"id": "O2", "status": "new"},
        {"id": "O3", "techId": "t1", "status": "cancelled"},
        {"id": "O4", "techId": "t1", "status": "progress",
         "reassignmentRequest": {"status": "pending", "reason": "سفر", "requestedAt": "2026-01-01T09:00:00"}},
        {"id": 15, "techId": "12", "status": "progress"},
        {"id": "O6", "techId": "t9", "status": "progress"},
        {"id": "O7", "techId": "", "status": "new"},
        {"id": "O8", "techId": "t1", "reassignmentRequest": {"status": "rejected"}}],
      "events": [{"at": "2026-01-01T07:00:00", "text": "حدث سابق"}]})");
  }

  static void store_doc(Json doc) {
    store::Connection c = store::conn();
    store::persist_normalized_data(c, 1, doc);
    c.commit();
  }
  static store::TenantDocument stored() {
    store::Connection c = store::conn();
    return store::load_normalized_data(c, 1);
  }
  static Json stored_order(const std::string& id) {
    const store::TenantDocument doc = stored();
    for (const Json& o : doc.data["orders"])
      if (store::id_text(o["id"]) == id) return o;
    return nullptr;
  }

  Reply act(const std::string& order_id, const Json& body, const std::string& peer = "127.0.0.1") {
    return post({"/api/client/orders/" + order_id + "/assignment-action", body, token_, peer});
  }
  std::vector<std::string> published() {
    std::lock_guard<std::mutex> g(published_mutex_);
    return published_;
  }

  // Revision, whole document text and audit log: what a refused action must leave alone.
  static std::string footprint() {
    const store::TenantDocument d = stored();
    std::string out = std::to_string(d.revision) + "\n" + json::compact(d.data);
    for (const std::string& row : audit_rows()) out += "\n" + row;
    return out;
  }

  // Fixed before any session is issued, so sessions and stamps follow it.
  clock::FixedClock clock_{1'800'000'000};
  std::string token_;
  std::mutex published_mutex_;
  std::vector<std::string> published_;
  technicians::AssignmentAlertPublisher saved_;
};

}  // namespace tavek::http::testing
