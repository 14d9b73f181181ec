/*
 * Builds the hooks through which a document save triggers technician work; each one only forwards
 * to this namespace and keeps no state.
 */
#include "server/technicians/document_follow_up.h"

#include "server/technicians/accounts.h"
#include "server/technicians/alerts.h"
#include "server/technicians/plans.h"

namespace tavek::technicians {

store::DocumentSaveFollowUp document_save_follow_up() {
  store::DocumentSaveFollowUp f;
  f.advance_plans = [](Json& data) { apply_preventive_completion(data); };
  f.sync_accounts = [](store::Connection& c, std::int64_t tenant_id, const Json& data) {
    sync_tech_accounts(c, tenant_id, data);
  };
  // The two ids are wrapped as Json, the form the publisher takes.
  f.publish_alert = [](std::int64_t tenant_id, const store::AlertSpec& alert) {
    publish_technician_alert(tenant_id, Json(alert.tech_id), Json(alert.order_id), alert.kind);
  };
  return f;
}

}  // namespace tavek::technicians
