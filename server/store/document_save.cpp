#include "server/store/document_save.h"

#include <stdexcept>
#include <utility>

#include "base/errors.h"
#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/security/codes.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/financial_rules.h"
#include "server/store/receipts.h"
#include "server/store/schema.h"
#include "server/store/stored_texts.h"
#include "server/store/tenant_data.h"

namespace tavek::store {

namespace {

constexpr std::size_t kAuditDetailMax = 500;

SaveOutcome conflict_reply(bool conflict_is_error, std::int64_t current) {
  if (conflict_is_error) {
    Json members = Json::object();
    members["latestRevision"] = current;
    throw Refusal(RefusalKind::Conflict, std::string(kSaveConflict), std::move(members));
  }
  Json body = Json::object();
  body["ok"] = false;
  body["conflict"] = true;
  body["revision"] = current;
  return {std::move(body), {}};
}

std::int64_t stored_revision(Connection& c, std::int64_t tenant_id) {
  const auto row =
      c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=?", Json::array({tenant_id}));
  if (!row) return 0;
  return value::whole_number(row->at("revision")).value_or(0);
}

Json stored_first_event(Connection& c, std::int64_t tenant_id) {
  const auto row =
      c.query_one("SELECT payload_json FROM events WHERE tenant_id=? ORDER BY sort_index,seq LIMIT 1",
                  Json::array({tenant_id}));
  if (!row) return Json::object();
  auto parsed = json::try_parse(value::text_form(row->at("payload_json")));
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

detail::StoredAssignments stored_assignments(Connection& c, std::int64_t tenant_id) {
  detail::StoredAssignments out;
  for (auto& [key, assignment] : parse_stored_texts<std::optional<detail::OrderAssignment>>(
           c, "SELECT item_id,payload_json FROM orders WHERE tenant_id=?", tenant_id,
           [](const Row& row) { return id_text(row.at("item_id")); },
           [](std::string_view text) -> std::optional<detail::OrderAssignment> {
             auto parsed = json::try_parse(text);
             if (!parsed) return std::nullopt;
             return detail::assignment_of(*parsed);
           }))
    if (assignment) out[std::move(key)] = std::move(*assignment);
  return out;
}

void check_follow_up(const DocumentSaveFollowUp& f) {
  if (!f.advance_plans || !f.sync_accounts || !f.publish_alert)
    throw std::logic_error("the document save was given an incomplete technician follow-up");
}

}  // namespace

void check_document_object(const Json& data) {
  if (!data.is_object()) throw Refusal(RefusalKind::Invalid, std::string(kBadInstitutionData));
}

CheckedDocument check_posted_document(Json& data) {
  try {
    security::ensure_technician_numbers(data);
  } catch (const Refusal& refused) {
    return {refused};
  }
  if (const Check shape = validate_client_payload(data); !shape.ok)
    return {Refusal(RefusalKind::Invalid, shape.message)};
  return {};
}

SaveOutcome save_client_data(LockedConnection& c, std::int64_t tenant_id, Json& data,
                             const Json& base_revision, bool conflict_is_error,
                             const DocumentSaveFollowUp& follow_up, const CheckedDocument* checked) {
  check_follow_up(follow_up);
  check_document_object(data);
  if (!c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id})))
    throw Refusal(RefusalKind::NotFound, std::string(kTenantMissing));
  if (checked == nullptr) {
    if (const CheckedDocument own = check_posted_document(data); own.refusal) throw *own.refusal;
  } else if (checked->refusal) {
    throw *checked->refusal;
  }
  hydrate_existing_customer_receipt_server_fields(c, tenant_id, data);
  stamp_new_customer_receipts(c, tenant_id, data);
  if (const Check rules = validate_customer_financial_transition(c, tenant_id, data); !rules.ok)
    throw Refusal(RefusalKind::Conflict, rules.message);

  const std::int64_t current = stored_revision(c, tenant_id);
  const std::optional<std::string> audit_detail =
      detail::changed_first_event_detail(data, stored_first_event(c, tenant_id));
  if (const auto base = detail::base_revision_value(base_revision); base && *base != current)
    return conflict_reply(conflict_is_error, current);

  std::vector<AlertSpec> alerts = detail::derive_alerts(stored_assignments(c, tenant_id), data);
  follow_up.advance_plans(data);
  // A browser sends the whole document after changing a few items of it: rows equal to the stored
  // ones stay, so the commit writes and syncs what changed and the mirror, not every row twice.
  const PersistResult saved = persist_changed_rows(c, tenant_id, data);
  follow_up.sync_accounts(c, tenant_id, data);
  Json sync = customer_document_sync_metadata(load_customer_documents(c, tenant_id));
  if (audit_detail) audit(c, tenant_id, "tenant", "data_change", *audit_detail);

  Json body = Json::object();
  body["ok"] = true;
  body["revision"] = saved.revision;
  body["updatedAt"] = saved.stamp;
  body["storage"] = kStorageName;
  body["documentSync"] = std::move(sync);
  return {std::move(body), std::move(alerts)};
}

void publish_save_alerts(std::int64_t tenant_id, const SaveOutcome& outcome,
                         const DocumentSaveFollowUp& follow_up) {
  for (const AlertSpec& alert : outcome.alerts) {
    try {
      follow_up.publish_alert(tenant_id, alert);
    } catch (...) {
    }
  }
}

namespace detail {

std::optional<std::int64_t> base_revision_value(const Json& base_revision) {
  if (base_revision.is_null()) return std::nullopt;
  if (base_revision.is_string() && base_revision.get_ref<const std::string&>().empty()) return std::nullopt;
  return value::whole_number(base_revision).value_or(-1);
}

std::optional<std::string> changed_first_event_detail(const Json& data, const Json& stored_first) {
  const Json* events = value::member(data, "events");
  if (events == nullptr || !events->is_array() || events->empty() || !events->front().is_object())
    return std::nullopt;
  const Json& first = events->front();
  if (value::text_or_empty(first, "at") == value::text_or_empty(stored_first, "at") &&
      value::text_or_empty(first, "text") == value::text_or_empty(stored_first, "text"))
    return std::nullopt;
  std::string detail = text::cut(text::trim(value::text_or_empty(first, "text")), kAuditDetailMax);
  if (detail.empty()) detail = std::string(kDefaultDataChangeDetail);
  return detail;
}

OrderAssignment assignment_of(const Json& order) {
  return {value::text_or_empty(order, "techId"), value::text_or_empty(order, "status")};
}

std::vector<AlertSpec> derive_alerts(const StoredAssignments& stored, const Json& data) {
  // The incoming orders by key, each at the place of its first occurrence.
  std::vector<std::pair<std::string, const Json*>> incoming;
  std::unordered_map<std::string, std::size_t> place;
  if (const Json* orders = value::member(data, "orders"); orders != nullptr && orders->is_array()) {
    for (const Json& order : *orders) {
      if (!order.is_object()) continue;
      const Json* id = value::member(order, "id");
      if (id == nullptr || id->is_null()) continue;
      std::string key = id_text(*id);
      auto [it, fresh] = place.try_emplace(key, incoming.size());
      if (fresh)
        incoming.emplace_back(std::move(key), &order);
      else
        incoming[it->second].second = &order;
    }
  }

  std::vector<AlertSpec> alerts;
  for (const auto& [key, order] : incoming) {
    const OrderAssignment now = assignment_of(*order);
    const auto found = stored.find(key);
    if (found == stored.end()) {
      if (!now.tech_id.empty()) alerts.push_back({now.tech_id, key, "assigned"});
      continue;
    }
    const OrderAssignment& before = found->second;
    if (before.tech_id != now.tech_id) {
      if (!before.tech_id.empty()) alerts.push_back({before.tech_id, key, "unassigned"});
      if (!now.tech_id.empty()) alerts.push_back({now.tech_id, key, "reassigned"});
    } else if (before.status != "cancelled" && now.status == "cancelled" && !before.tech_id.empty()) {
      alerts.push_back({before.tech_id, key, "cancelled"});
    }
  }
  return alerts;
}

}  // namespace detail

}  // namespace tavek::store
