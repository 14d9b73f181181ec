#include "server/technicians/order_update.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/security/signature.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"
#include "server/technicians/order_view.h"
#include "server/technicians/photos.h"
#include "server/technicians/plans.h"

namespace tavek::technicians {
namespace {

constexpr std::size_t kMaxOperationIdChars = 96;
constexpr std::size_t kMinOperationIdChars = 8;
constexpr std::size_t kMaxReasonChars = 500;
constexpr std::size_t kMinReasonChars = 3;
constexpr std::size_t kKeptHistory = 60;
constexpr std::size_t kKeptEvents = 120;
constexpr double kMaxCost = 1000000000.0;

// "As text, missing or null as the empty text": the text form, without the blank rule.
std::string as_text(const Json* v) { return value::text_form(v, value::NullText::Empty); }

[[noreturn]] void refuse(RefusalKind kind, std::string_view message) {
  throw Refusal(kind, std::string(message));
}

// The refusals that send the phone back to reload the order.
[[noreturn]] void refuse_access(RefusalKind kind, std::string_view message, const char* state = nullptr,
                                Json more = Json::object()) {
  Json members = Json::object();
  members["refreshRequired"] = true;
  if (state != nullptr) members["accessState"] = state;
  for (auto& [name, member] : more.items()) members[name] = std::move(member);
  throw Refusal(kind, std::string(message), std::move(members));
}

std::optional<std::size_t> find_order(const Json& orders, const std::string& order_id) {
  if (!orders.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const Json* id = value::member(orders[i], "id");
    if (id != nullptr && !id->is_null() && store::id_text(*id) == order_id) return i;
  }
  return std::nullopt;
}

// Inserts item at the front of list (made a list when it is not one) and keeps the first keep.
void push_front_kept(Json& list, Json item, std::size_t keep) {
  if (!list.is_array()) list = Json::array();
  list.insert(list.begin(), std::move(item));
  while (list.size() > keep) list.erase(list.size() - 1);
}

// The body's member when present, else the order's stored one (nullptr when neither has it).
const Json* sent_or_stored(const Json& body, const Json& order, const char* name) {
  if (const Json* v = value::member(body, name)) return v;
  return value::member(order, name);
}

// resultNotes and partsUsed: sent as null they keep the stored text.
std::string report_text(const Json& body, const Json& order, const char* name) {
  const Json* v = value::member(body, name);
  if (v == nullptr || v->is_null()) v = value::member(order, name);
  return text::trim(as_text(v));
}

bool pending_request(const Json& order, std::string* reason) {
  const Json* request = value::member(order, "reassignmentRequest");
  if (request == nullptr || !request->is_object()) return false;
  if (value::text_form(value::member(*request, "status"), value::NullText::None) != "pending") return false;
  if (reason != nullptr) *reason = as_text(value::member(*request, "reason"));
  return true;
}

std::optional<Json> stored_reply(store::Connection& c, std::int64_t tenant_id,
                                 const std::string& operation_id, const std::string& tech_id,
                                 const std::string& order_id) {
  const auto row = c.query_one(
      "SELECT response_json FROM technician_offline_operations "
      "WHERE tenant_id=? AND operation_id=? AND tech_id=? AND order_id=?",
      Json::array({tenant_id, operation_id, tech_id, order_id}));
  if (!row) return std::nullopt;
  const std::string text = as_text(&row->at("response_json"));
  if (text.empty()) return Json::object();
  if (std::optional<Json> parsed = json::try_parse(text)) return std::move(*parsed);
  return Json{{"ok", true}};
}

// The first reply under the operation id; a key already taken (by another technician or order)
// keeps its row. The reply text can be megabytes, so it is bound without a copy.
void store_operation(store::Connection& c, std::int64_t tenant_id, const std::string& operation_id,
                     const std::string& tech_id, const std::string& order_id, const Json& payload) {
  // The document was just written on this connection, so its transaction is open.
  if (!c.in_transaction()) throw std::logic_error("operation row outside the update's transaction");
  const std::string applied_at = server::now_iso();
  const std::string reply = json::compact(payload);
  store::Connection::Prepared st = c.prepare(
      "INSERT OR IGNORE INTO technician_offline_operations"
      "(tenant_id,operation_id,tech_id,order_id,applied_at,response_json) VALUES(?,?,?,?,?,?)");
  st.bind(1, static_cast<std::int64_t>(tenant_id));
  st.bind_view(2, operation_id);
  st.bind_view(3, tech_id);
  st.bind_view(4, order_id);
  st.bind_view(5, applied_at);
  st.bind_view(6, reply);
  st.step();
}

struct Context {
  store::Connection& c;
  std::int64_t tenant_id;
  const std::string& tech_id;
  const std::string& order_id;
  std::string tech_name;
  store::TenantDocument doc;
  std::size_t order_index = 0;
  std::string operation_id;

  Json& order() { return doc.data["orders"][order_index]; }
};

// Persists the document, drops accounts of technicians who left it, writes the audit row and builds
// the reply; the document is used up by the reply. The update changed one order, the events and
// perhaps a plan of the order's asset: only those rows are written, not every order's photos again.
Json store_and_reply(Context& x, std::string_view action, const std::string& detail, bool reassignment) {
  const store::PersistResult saved = store::persist_changed_rows(x.c, x.tenant_id, x.doc.data);
  sync_tech_accounts(x.c, x.tenant_id, x.doc.data);
  store::audit(x.c, x.tenant_id, "technician:" + x.tech_name, action, detail);
  Json payload = Json::object();
  payload["ok"] = true;
  // The document is not needed any more: its order's media move into the view.
  payload["order"] = tech_order_view(std::move(x.doc.data), Json(x.tech_id), x.order_id, true);
  payload["revision"] = saved.revision;
  payload["updatedAt"] = saved.stamp;
  if (reassignment) payload["reassignmentRequested"] = true;
  return payload;
}

Json request_reassignment(Context& x, const std::string& reason) {
  if (text::length(reason) < kMinReasonChars) refuse(RefusalKind::Invalid, kReasonRequired);
  const std::string stamp = server::now_iso();
  Json& order = x.order();
  Json request = Json::object();
  request["status"] = "pending";
  request["reason"] = reason;
  request["requestedAt"] = stamp;
  request["requestedByTechId"] = x.tech_id;
  request["requestedBy"] = x.tech_name;
  order["reassignmentRequest"] = std::move(request);
  order["technicianAccessChangedAt"] = stamp;
  order["updatedAt"] = stamp;

  Json entry = Json::object();
  entry["at"] = stamp;
  entry["action"] = "request_reassign";
  entry["techId"] = x.tech_id;
  entry["techName"] = x.tech_name;
  entry["reason"] = reason;
  Json history = order.contains("assignmentHistory") ? std::move(order["assignmentHistory"]) : Json::array();
  push_front_kept(history, std::move(entry), kKeptHistory);
  order["assignmentHistory"] = std::move(history);

  Json event = Json::object();
  event["at"] = stamp;
  event["text"] = "الفني " + x.tech_name + " طلب إعادة إسناد أمر العمل #" + x.order_id + ": " + reason;
  event["kind"] = "tech_reassignment_request";
  event["orderId"] = order["id"];
  push_front_kept(x.doc.data["events"], std::move(event), kKeptEvents);

  Json payload = store_and_reply(x, "tech_reassignment_request",
                                 "طلب إعادة إسناد أمر العمل #" + x.order_id + ": " + reason, true);
  if (!x.operation_id.empty())
    store_operation(x.c, x.tenant_id, x.operation_id, x.tech_id, x.order_id, payload);
  return payload;
}

Json update_status(Context& x, Json& body) {
  Json& order = x.order();
  const std::string stored_status = value::text_or_empty(order, "status");
  std::string status;
  if (const Json* sent = value::member(body, "status"))
    status = value::text_form(sent, value::NullText::None);
  else
    status = stored_status.empty() ? "new" : stored_status;
  if (status != "new" && status != "progress" && status != "done")
    refuse(RefusalKind::Invalid, kStatusNotAllowed);

  const std::string report = report_text(body, order, "resultNotes");
  const std::string parts = report_text(body, order, "partsUsed");
  // The cost, photo and signature rules refuse (ValueError) with their own texts.
  const Json* sent_cost = sent_or_stored(body, order, "technicianEstimatedCost");
  Json cost = detail::cost_estimate(sent_cost != nullptr ? *sent_cost : Json(""));

  // Photos are the bulk of the body: an accepted list is moved, never copied, into the order (the
  // stored list it replaces is given up too; a refusal discards this document whole).
  Json before, after;
  for (auto [name, out] : {std::pair{"photosBefore", &before}, std::pair{"photosAfter", &after}}) {
    Json* v = body.contains(name) ? &body[name] : order.contains(name) ? &order[name] : nullptr;
    *out = v != nullptr ? validate_photo_list(std::move(*v)) : Json::array();
  }
  const Json* sig = sent_or_stored(body, order, "customerSignature");
  std::string signature = security::validate_signature(sig != nullptr ? *sig : Json(""));
  if (status == "done" && report.empty()) refuse(RefusalKind::Invalid, kReportRequired);

  const std::string stamp = server::now_iso();
  if ((status == "progress" || status == "done") && value::is_blank(value::member(order, "startAt")))
    order["startAt"] = stamp;
  if (status == "done") {
    if (value::is_blank(value::member(order, "completedAt"))) order["completedAt"] = stamp;
  } else if (stored_status == "done") {
    order["completedAt"] = nullptr;
  }
  const bool signature_changed = signature != as_text(value::member(order, "customerSignature"));
  const bool had_signed_at = value::is_set(value::member(order, "customerSignedAt"));

  order["status"] = status;
  order["resultNotes"] = report;
  order["partsUsed"] = parts;
  order["technicianEstimatedCost"] = std::move(cost);
  order["photosBefore"] = std::move(before);
  order["photosAfter"] = std::move(after);
  order["customerSignature"] = signature;
  order["updatedAt"] = stamp;
  order["technicianReportBy"] = x.tech_name;
  order["technicianReportAt"] = stamp;
  if (!signature.empty() && (signature_changed || !had_signed_at))
    order["customerSignedAt"] = stamp;
  else if (signature_changed)
    order["customerSignedAt"] = "";
  signature = std::string();

  apply_preventive_completion(x.doc.data);

  Json event = Json::object();
  event["at"] = stamp;
  event["text"] = "الفني " + x.tech_name + " حدّث أمر العمل #" + x.order_id + " إلى " + status;
  event["kind"] = "tech_order_update";
  event["orderId"] = x.order()["id"];
  event["status"] = status;
  push_front_kept(x.doc.data["events"], std::move(event), kKeptEvents);

  Json payload =
      store_and_reply(x, "tech_order_update", "تحديث أمر العمل #" + x.order_id + " إلى " + status, false);
  if (!x.operation_id.empty()) {
    store_operation(x.c, x.tenant_id, x.operation_id, x.tech_id, x.order_id, payload);
    x.c.execute("DELETE FROM technician_offline_operations WHERE tenant_id=? AND applied_at<?",
                Json::array({x.tenant_id, detail::operation_purge_cutoff()}));
  }
  return payload;
}

}  // namespace

Json tech_order_update(store::LockedConnection& c, std::int64_t tenant_id, const std::string& tech_id,
                       const std::string& order_id, Json& body) {
  if (!body.is_object()) throw ValueError("صيغة JSON غير صحيحة");
  // 3: the caller may still act at all.
  const bool tenant = c.query_one("SELECT 1 FROM tenants WHERE id=?", Json::array({tenant_id})).has_value();
  const bool account = tenant && enabled_tech_account(c, tenant_id, Json(tech_id)).has_value();
  const Json technician = account ? tech_payload(c, tenant_id, Json(tech_id)) : Json();
  if (!technician_is_active(technician)) refuse(RefusalKind::Unauthorized, kTechAccountUnavailable);

  Context x{c, tenant_id, tech_id, order_id, value::text_or_empty(technician, "name"), {}, 0, {}};
  x.doc = store::load_normalized_data(c, tenant_id);
  // 4 to 6: the order, still open, still this technician's.
  const std::optional<std::size_t> index = find_order(x.doc.data["orders"], order_id);
  if (!index) refuse_access(RefusalKind::NotFound, kOrderMissing);
  x.order_index = *index;
  const Json& order = x.order();
  if (as_text(value::member(order, "status")) == "cancelled")
    refuse_access(RefusalKind::Conflict, kOrderCancelled, "cancelled");
  if (value::text_or_empty(order, "techId") != tech_id)
    refuse_access(RefusalKind::Conflict, kOrderWithdrawn, "withdrawn");
  // 7 to 9: a live request made on what the order is now.
  if (value::is_blank(value::member(body, "liveRequired")))
    refuse_access(RefusalKind::PreconditionRequired, kLiveRequired, "active");
  const std::string version = as_text(value::member(body, "technicianAccessVersion"));
  if (version.empty()) refuse_access(RefusalKind::PreconditionRequired, kVersionRequired, "active");
  if (!text::constant_time_equal(version, tech_order_access_version(order)))
    refuse_access(RefusalKind::Conflict, kVersionChanged, "withdrawn");
  // 10, 11: a retry of an operation already applied gets its first reply.
  std::optional<std::string> operation = detail::operation_id(value::member(body, "clientOperationId"));
  if (!operation) refuse(RefusalKind::Invalid, kBadOperationId);
  x.operation_id = std::move(*operation);
  if (!x.operation_id.empty()) {
    if (std::optional<Json> first = stored_reply(c, tenant_id, x.operation_id, tech_id, order_id))
      return std::move(*first);
  }
  const std::string reason =
      text::cut(text::trim(as_text(value::member(body, "reassignmentRequestReason"))), kMaxReasonChars);
  // 12: nothing more until the institution answers the technician's request.
  std::string pending_reason;
  if (pending_request(order, &pending_reason)) {
    Json more = Json::object();
    more["reassignmentReason"] = pending_reason;
    refuse_access(RefusalKind::Conflict, kReassignmentPending, "reassignment_pending", std::move(more));
  }
  if (!reason.empty()) return request_reassignment(x, reason);
  return update_status(x, body);
}

namespace detail {

std::optional<std::string> operation_id(const Json* v) {
  // Never cut to fit: a longer id whose first characters are an earlier operation's id would be
  // answered with that operation's stored reply and not applied.
  std::string id = text::trim(as_text(v));
  if (id.empty()) return id;
  if (id.size() < kMinOperationIdChars || id.size() > kMaxOperationIdChars) return std::nullopt;
  for (const char ch : id) {
    const bool allowed = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                         ch == '.' || ch == '_' || ch == ':' || ch == '-';
    if (!allowed) return std::nullopt;
  }
  return id;
}

Json cost_estimate(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return "";
  std::optional<double> number;
  if (v.is_number()) number = v.get<double>();
  if (v.is_string()) number = text::parse_decimal(v.get_ref<const std::string&>());
  if (!number) throw ValueError(std::string(kBadCost));
  const double rounded = text::round_half_even(*number, 2);
  if (!std::isfinite(rounded) || rounded < 0.0 || rounded > kMaxCost)
    throw ValueError(std::string(kCostOutOfRange));
  return rounded == 0.0 ? 0.0 : rounded;
}

std::string operation_purge_cutoff() {
  // Wall-clock arithmetic on the local date: the same hour of the day, kOperationKeepDays earlier.
  const std::tm now = clock::local_tm(std::floor(clock::now()));
  namespace ch = std::chrono;
  const ch::year_month_day today{ch::year{now.tm_year + 1900},
                                 ch::month{static_cast<unsigned>(now.tm_mon + 1)},
                                 ch::day{static_cast<unsigned>(now.tm_mday)}};
  const ch::year_month_day then{ch::sys_days(today) - ch::days(kOperationKeepDays)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(then.year()),
                static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()), now.tm_hour,
                now.tm_min, now.tm_sec);
  return buf;
}

}  // namespace detail

}  // namespace tavek::technicians
