/*
 * Builds the picture of a work order that a technician receives, either from a document in memory
 * or from the tenant's stored rows. Both paths decide first whether the order is the technician's
 * now or was taken from him according to its history, and drop it when neither holds. What remains
 * goes through order_view, which copies a fixed set of members, then adds the access state, the
 * media and short client and asset summaries. The access version computed here is the text an
 * update must send back unchanged, so its format binds the update path too.
 */
#include "server/technicians/order_view.h"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/value.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"
#include "server/technicians/document_lists.h"

namespace tavek::technicians {
namespace {

// Copied as they stand, with null for a member the order lacks. The photos and the signature are
// left out on purpose, because set_media decides whether they are sent in full or only counted.
constexpr std::array<const char*, 31> kBaseMembers = {
    "id",
    "clientId",
    "techId",
    "assetId",
    "service",
    "date",
    "status",
    "priority",
    "notes",
    "resultNotes",
    "partsUsed",
    "startAt",
    "completedAt",
    "technicianReportBy",
    "technicianReportAt",
    "customerSignedAt",
    "technicianEstimatedCost",
    "preventive",
    "preventivePlanId",
    "preventiveDueDate",
    "createdAt",
    "updatedAt",
    "reassignmentRequest",
    "assignmentHistory",
    "cancelledAt",
    "cancelledReason",
    "cancelledBy",
    "reassignedAt",
    "lastAssignmentChangeAt",
    "customerContactSnapshot",
    "customerContactSnapshotAt",
};
constexpr std::array<const char*, 11> kClientMembers = {"name",
                                                        "phone",
                                                        "whatsapp",
                                                        "city",
                                                        "district",
                                                        "address",
                                                        "locationUrl",
                                                        "locationLat",
                                                        "locationLng",
                                                        "locationVerifiedAt",
                                                        "locationUpdatedAt"};
constexpr std::array<const char*, 6> kAssetMembers = {"code", "type", "brand", "model", "serial", "location"};

// Item payloads filed under the text form of their item_id; rows that do not parse are skipped.
std::unordered_map<std::string, Json> read_records(store::Connection& c, const char* sql,
                                                   std::int64_t tenant_id) {
  std::unordered_map<std::string, Json> out;
  for (const store::Row& row : c.query(sql, Json::array({tenant_id}))) {
    const Json& text = row.at("payload_json");
    if (!text.is_string()) continue;
    std::optional<Json> record = json::try_parse(text.get_ref<const std::string&>());
    // If two rows share the same id text, the later one read replaces the earlier.
    if (record) out.insert_or_assign(store::id_text(row.at("item_id")), std::move(*record));
  }
  return out;
}

// The newest history entry that took the order from this technician.
const Json* prior_entry(const Json& order, const std::string& tech) {
  // New entries are put at the front of assignmentHistory, so the first match in list order is the
  // newest.
  const Json* history = value::member(order, "assignmentHistory");
  if (history == nullptr || !history->is_array()) return nullptr;
  for (const Json& entry : *history) {
    if (!entry.is_object()) continue;
    const Json* from = value::member(entry, "fromTechId");
    // Entries without fromTechId name the technician in techId. A technician's own
    // request_reassign entry is matched this way too, but the action test below passes over it,
    // since asking to hand an order over does not take it away.
    if (value::is_blank(from)) from = value::member(entry, "techId");
    if (value::text_or_empty(from) != tech) continue;
    const std::string action = value::text_form(value::member(entry, "action"), value::NullText::None);
    if (action == "withdraw" || action == "cancel" || action == "reassign") return &entry;
  }
  return nullptr;
}

// Applies the same precedence as tech_order_access_answer: cancelled, withdrawn,
// reassignment_pending, active. The history entry supplies the time and reason of a withdrawal,
// and stands in for a cancelled order's own cancelledAt or cancelledReason when those are blank.
// An active view gets no technicianAccessAt or technicianAccessReason at all.
void set_access(Json& view, const Json& order, bool current, const Json* prior) {
  const std::string prior_at = prior != nullptr ? value::text_or_empty(*prior, "at") : std::string();
  const std::string prior_reason = prior != nullptr ? value::text_or_empty(*prior, "reason") : std::string();
  const auto first_set = [](const Json* v, const std::string& otherwise) {
    return value::is_blank(v) ? otherwise : value::text_form(v);
  };
  const Json* request = value::member(order, "reassignmentRequest");
  if (value::text_form(value::member(order, "status"), value::NullText::None) == "cancelled") {
    view["technicianAccessState"] = "cancelled";
    view["technicianAccessAt"] = first_set(value::member(order, "cancelledAt"), prior_at);
    view["technicianAccessReason"] = first_set(value::member(order, "cancelledReason"), prior_reason);
  } else if (!current) {
    view["technicianAccessState"] = "withdrawn";
    view["technicianAccessAt"] = prior_at;
    view["technicianAccessReason"] = prior_reason;
  } else if (request != nullptr && request->is_object() &&
             value::text_form(value::member(*request, "status"), value::NullText::None) == "pending") {
    view["technicianAccessState"] = "reassignment_pending";
    view["technicianAccessAt"] = value::text_or_empty(*request, "requestedAt");
    view["technicianAccessReason"] = value::text_or_empty(*request, "reason");
  } else {
    view["technicianAccessState"] = "active";
  }
}

// With movable, the media are moved out of the order instead of copied.
void set_media(Json& view, const Json& order, bool include_media, Json* movable) {
  // When given, movable is the same object as order, so this step empties members of the order
  // being viewed. Anything that needs the photos or the signature from the order must read them
  // before this point.
  if (include_media) {
    for (const char* name : {"photosBefore", "photosAfter", "customerSignature"}) {
      if (movable != nullptr && movable->contains(name))
        view[name] = std::move((*movable)[name]);
      else
        view[name] = value::member_or_null(order, name);
    }
    return;
  }
  // Without media the view still tells how much there is: two stored photosBefore give
  // photosBeforeCount 2, and a missing or malformed list gives 0.
  const auto count = [&order](const char* name) -> std::int64_t {
    const Json* list = value::member(order, name);
    return list != nullptr && list->is_array() ? static_cast<std::int64_t>(list->size()) : 0;
  };
  view["photosBeforeCount"] = count("photosBefore");
  view["photosAfterCount"] = count("photosAfter");
  view["hasCustomerSignature"] = value::is_set(value::member(order, "customerSignature"));
}

// Each listed name appears in the result, with empty text where the source lacks it, so an empty
// source gives a complete summary of blanks.
template <std::size_t N>
Json summary(const Json& source, const std::array<const char*, N>& members) {
  Json out = Json::object();
  for (const char* name : members) {
    const Json* v = value::member(source, name);
    out[name] = v != nullptr ? *v : Json("");
  }
  return out;
}

// The returned reference points into records or to a static empty object, so it stays valid only
// as long as the map is alive and unchanged. An unknown id leads to a blank summary, not to a
// failure.
const Json& record_or_empty(const std::unordered_map<std::string, Json>& records, const Json* id) {
  static const Json kEmpty = Json::object();
  const auto it = records.find(store::id_text_or_none(id));
  return it == records.end() ? kEmpty : it->second;
}

Json order_view(const Json& order, bool current, const Json* prior, bool include_media,
                const Json& live_client, const Json& asset, Json* movable = nullptr) {
  Json view = Json::object();
  for (const char* name : kBaseMembers) view[name] = value::member_or_null(order, name);
  // Computed from the order and not from the view, because technicianAccessChangedAt is part of
  // the version but is not among the copied members.
  view["technicianAccessVersion"] = tech_order_access_version(order);
  set_access(view, order, current, prior);
  set_media(view, order, include_media, movable);
  // A non-empty snapshot replaces the live client as a whole; the two are not merged. A snapshot
  // holding only a name therefore shows an empty phone even if the client record has one, while an
  // empty snapshot object falls back to the client record.
  const Json* snapshot = value::member(order, "customerContactSnapshot");
  const bool use_snapshot = snapshot != nullptr && snapshot->is_object() && !snapshot->empty();
  view["client"] = summary(use_snapshot ? *snapshot : live_client, kClientMembers);
  view["asset"] = summary(asset, kAssetMembers);
  return view;
}

// The item of a stored list whose row key (store::item_id) is key: a stored list has one
// row per key, so the first is the only one.
const Json& stored_item(const Json& data, const char* list, const Json* id) {
  static const Json kEmpty = Json::object();
  const Json* items = value::member(data, list);
  if (items == nullptr || !items->is_array()) return kEmpty;
  const std::string key = store::id_text_or_none(id);
  // Counts from 1 and includes entries that are not objects, so the position handed to
  // store::item_id is the item's real place in the list.
  std::int64_t position = 0;
  for (const Json& item : *items) {
    ++position;
    if (item.is_object() && store::item_id(item, position) == key) return item;
  }
  return kEmpty;
}

}  // namespace

// Takes the document by value so that a caller who moves it in gets its order's media moved on
// into the view without a copy. The result is null when there is no orders list, no order with
// that id, or no present or past tie between the order and the technician.
Json tech_order_view(Json data, const Json& tech_id, std::string_view order_id, bool include_media) {
  if (!data.is_object() || !data.contains("orders") || !data["orders"].is_array()) return nullptr;
  const std::string tech = store::id_text(tech_id);
  for (Json& order : data["orders"]) {
    if (!order.is_object()) continue;
    const Json* id = value::member(order, "id");
    if (id == nullptr || id->is_null() || store::id_text(*id) != order_id) continue;
    const bool current = value::text_or_empty(order, "techId") == tech;
    const Json* prior = prior_entry(order, tech);
    if (!current && prior == nullptr) return nullptr;
    // Moving media out of the order leaves the client and asset references intact, as they point
    // into other lists of the same document.
    return order_view(order, current, prior, include_media,
                      stored_item(data, "clients", value::member(order, "clientId")),
                      stored_item(data, "assets", value::member(order, "assetId")), &order);
  }
  return nullptr;
}

// Joins four parts with "|": the assignment base, technicianAccessChangedAt, the request's status
// and the request's time. With lastAssignmentChangeAt T1 and no request the version is "T1|||";
// after a reassignment request at T2 it is "T1|T2|pending|T2", so a phone still holding the first
// text is refused. The order's own status and updatedAt take no part.
std::string tech_order_access_version(const Json& order) {
  static const Json kNoRequest = Json::object();
  const Json* req = value::member(order, "reassignmentRequest");
  const Json& request = req != nullptr && req->is_object() ? *req : kNoRequest;
  std::string base;
  if (const Json* v = value::member(order, "lastAssignmentChangeAt"); value::is_set(v))
    base = value::text_form(v);
  else if (const Json* created = value::member(order, "createdAt"); value::is_set(created))
    base = value::text_form(created);
  else
    base = "initial:" + store::id_text_or_none(value::member(order, "id")) + ":" +
           store::id_text_or_none(value::member(order, "techId"));
  const Json* stamp = value::member(request, "resolvedAt");
  // The time of the institution's answer is preferred; until there is one, the time of the request
  // stands in.
  if (value::is_blank(stamp)) stamp = value::member(request, "requestedAt");
  return base + "|" + value::text_or_empty(order, "technicianAccessChangedAt") + "|" +
         value::text_or_empty(request, "status") + "|" + value::text_or_empty(stamp);
}

// An unknown technician gives a null technician and an empty list before any order is read.
// Otherwise clients and assets are loaded once into maps, so that each order finds its records
// without a query of its own.
TechOrders tech_orders_public(store::Connection& c, std::int64_t tenant_id, const Json& tech_id,
                              bool include_media, std::optional<std::string_view> only_order_id) {
  TechOrders out;
  out.technician = tech_payload(c, tenant_id, tech_id);
  if (out.technician.is_null()) return out;
  const std::string tech = store::id_text(tech_id);

  const auto clients =
      read_records(c, "SELECT item_id,payload_json FROM clients WHERE tenant_id=?", tenant_id);
  const auto assets = read_records(c, "SELECT item_id,payload_json FROM assets WHERE tenant_id=?", tenant_id);
  for (const store::Row& row :
       c.query("SELECT payload_json FROM orders WHERE tenant_id=? ORDER BY due_at DESC,sort_index",
               Json::array({tenant_id}))) {
    const Json& text = row.at("payload_json");
    if (!text.is_string()) continue;
    std::optional<Json> parsed = json::try_parse(text.get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) continue;
    const Json& order = *parsed;
    // The id is compared inside the parsed payload, so a call for one order still reads and parses
    // the tenant's other orders.
    if (only_order_id) {
      const Json* id = value::member(order, "id");
      if (id == nullptr || id->is_null() || store::id_text(*id) != *only_order_id) continue;
    }
    const bool current = value::text_or_empty(order, "techId") == tech;
    const Json* prior = prior_entry(order, tech);
    // Orders taken from the technician stay in the list, and set_access marks them as withdrawn or
    // cancelled; orders he never had are left out.
    if (!current && prior == nullptr) continue;

    out.orders.push_back(order_view(order, current, prior, include_media,
                                    record_or_empty(clients, value::member(order, "clientId")),
                                    record_or_empty(assets, value::member(order, "assetId"))));
  }
  return out;
}

TechOrderDetail tech_order_detail(store::Connection& c, std::int64_t tenant_id, const Json& tech_id,
                                  std::string_view order_id) {
  TechOrders views = tech_orders_public(c, tenant_id, tech_id, true, order_id);
  TechOrderDetail out;
  out.technician = std::move(views.technician);
  // The views are this call's own: the one answered is moved into the reply, not copied.
  Json* view = const_cast<Json*>(find_technician_order(views.orders, order_id));
  // The technician is already filled in here, so a caller can tell a missing technician from a
  // missing order, where only the reply is left unset.
  if (view == nullptr) return out;
  std::string version = value::text_or_empty(*view, "technicianAccessVersion");
  if (version.empty()) version = tech_order_access_version(*view);
  Json reply = Json::object();
  reply["order"] = std::move(*view);
  reply["writable"] = true;
  reply["technicianAccessVersion"] = std::move(version);
  out.reply = std::move(reply);
  return out;
}

}  // namespace tavek::technicians
