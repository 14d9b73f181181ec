#include "server/technicians/preventive.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/store/audit.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"
#include "server/technicians/plans.h"

namespace tavek::technicians {
namespace {

constexpr std::size_t kEventsKept = 120;
constexpr const char* kDefaultNotes = "تم إنشاء أمر العمل تلقائيًا من خطة الصيانة الوقائية.";

// (plan id, due date) pairs that have an order already, whatever its status.
class ServedIndex {
 public:
  static std::string key(const std::string& plan_id, const std::string& due) {
    std::string k;
    k.reserve(plan_id.size() + due.size() + 1);
    k.append(plan_id).push_back('\n');
    k.append(due);
    return k;
  }
  bool contains(const std::string& plan_id, const std::string& due) const {
    return keys_.contains(key(plan_id, due));
  }
  void add(const std::string& plan_id, const std::string& due) { keys_.insert(key(plan_id, due)); }
  void add(std::string key) { keys_.insert(std::move(key)); }

 private:
  std::unordered_set<std::string> keys_;
};

// A plan's technician as an integer, or null: blank, blank text, unreadable and beyond-64-bit
// values all leave the order unassigned.
Json plan_tech_id(const Json& plan) {
  const Json* t = value::member(plan, "techId");
  if (value::is_blank(t)) return nullptr;
  if (t->is_string() && text::trim(t->get_ref<const std::string&>()).empty()) return nullptr;
  const std::optional<std::int64_t> n = value::whole_number(t);
  return n ? Json(*n) : Json(nullptr);
}

// The amount of a generated order, always a double. An amount that does not read as a finite
// number gives 0 rather than failing the call: one bad plan must not block every read of the
// tenant, and a NaN could not be stored and loaded again.
double plan_amount(const Json& plan) {
  const Json* a = value::member(plan, "estimatedAmount");
  if (value::is_blank(a)) return 0.0;
  std::optional<double> n;
  if (a->is_number())
    n = a->get<double>();
  else if (a->is_boolean())
    n = a->get<bool>() ? 1.0 : 0.0;
  else if (a->is_string())
    n = text::parse_decimal(a->get_ref<const std::string&>());
  if (!n || !std::isfinite(*n) || *n < 0) return 0.0;
  return *n;
}

std::string plan_service(const Json& plan, const Json& asset) {
  const Json* service = value::member(plan, "service");
  if (!value::is_blank(service)) return text::trim(value::text_form(service));
  const Json* type = value::member(asset, "type");
  return text::trim("صيانة وقائية — " +
                    (type != nullptr ? value::text_form(type, value::NullText::None) : std::string("أصل")));
}

Json make_order(std::int64_t id, const Json& asset, const Json& plan, const std::string& plan_id,
                const std::string& due) {
  const Json* priority = value::member(plan, "priority");
  const Json* notes = value::member(plan, "notes");
  Json order = Json::object();
  order["id"] = id;
  order["clientId"] = value::member_or_null(asset, "clientId");
  order["techId"] = plan_tech_id(plan);
  order["assetId"] = value::member_or_null(asset, "id");
  order["service"] = plan_service(plan, asset);
  order["date"] = due + "T09:00";
  order["status"] = "new";
  order["amount"] = plan_amount(plan);
  order["paid"] = 0;
  order["payment"] = "unpaid";
  order["priority"] = value::is_blank(priority) ? std::string("normal") : value::text_form(priority);
  order["notes"] = text::trim(value::is_blank(notes) ? std::string(kDefaultNotes) : value::text_form(notes));
  order["createdAt"] = server::now_iso();
  order["preventive"] = true;
  order["preventivePlanId"] = plan_id;
  order["preventiveDueDate"] = due;
  return order;
}

// Whether putting the made orders at the front would give two orders one item key: orders without
// an id are keyed by their position, which the made orders shift.
bool keys_collide(const std::vector<Json>& made, const Json& orders) {
  std::unordered_set<std::string> keys;
  std::int64_t position = 0;
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (!keys.insert(store::item_id(*it, ++position)).second) return true;
  if (orders.is_array())
    for (const Json& order : orders)
      if (!keys.insert(store::item_id(order, ++position)).second) return true;
  return false;
}

Json event_for(const Json& order, const Json* asset, const std::string& at) {
  const Json* code = asset != nullptr ? value::member(*asset, "code") : nullptr;
  const std::string id = value::text_form(order.at("id"));
  Json event = Json::object();
  event["at"] = at;
  event["text"] = "تم إنشاء أمر صيانة وقائية تلقائيًا #" + id + " للأصل " +
                  (code != nullptr ? value::text_form(code, value::NullText::None) : std::string());
  event["kind"] = "preventive_auto_order";
  event["orderId"] = order.at("id");
  event["status"] = "new";
  return event;
}

// Puts items (first made first) at the front of data[name], keeping at most limit entries.
void put_in_front(Json& data, const char* name, std::vector<Json> items, std::size_t limit) {
  Json& list = data[name];
  if (list.is_array())
    for (Json& existing : list) {
      if (items.size() >= limit) break;
      items.push_back(std::move(existing));
    }
  list = Json::array();
  for (Json& item : items) list.push_back(std::move(item));
}

// Writes text as obj's member name unless it holds that text already: the pass writes the same
// plan ids and stamps on every read.
void set_text(Json& obj, std::string_view name, const std::string& text) {
  const Json* now = value::member(obj, name);
  if (now == nullptr || !now->is_string() || now->get_ref<const std::string&>() != text)
    value::set_member(obj, name, text);
}

// The pass runs on every read of the tenant, right after a load that parses the document on the
// shared workers. Walked after the load, even on the workers, its orders and plans cost the read a
// seventh as much again, most of it in fetching items that the load's workers held in their caches
// a moment before. So the pass reads what it needs of each run of orders and assets as the load
// parses it. The readers only read: what a due plan gets depends on the orders made for the plans
// before it, so the pass writes in document order itself once the load is done.

// What the pass needs of a run of orders: the plans they serve, and whether any may advance its
// plan. Advancing plans changes neither. Only plans with a due date are looked up, so orders
// without one (most of them) are left out.
struct OrderRun {
  std::vector<std::string> served;  // ServedIndex keys
  bool may_advance = false;
};

OrderRun read_orders(std::span<const Json> orders) {
  OrderRun run;
  for (const Json& order : orders) {
    if (!order.is_object()) continue;
    run.may_advance = run.may_advance || may_advance_plan(order);
    const std::string due = text::cut(value::text_or_empty(order, "preventiveDueDate"), 10);
    if (!due.empty())
      run.served.push_back(
          ServedIndex::key(store::id_text_or_none(value::member(order, "preventivePlanId")), due));
  }
  return run;
}

// An active plan due today or earlier.
struct DuePlan {
  std::size_t asset;  // its index in "assets"
  Json* plan;
  std::string id;  // resolved
  std::string due;
  bool served = false;  // a stored order stands for it
};

// The due plans of assets, whose first is the list's item first, in document order.
std::vector<DuePlan> read_due_plans(std::size_t first, std::span<Json> assets, const std::string& today) {
  std::vector<DuePlan> due_here;
  for (std::size_t a = 0; a < assets.size(); ++a) {
    Json& asset = assets[a];
    if (!asset.is_object()) continue;
    const auto plans = asset.find("maintenancePlans");
    if (plans == asset.end() || !plans->is_array()) continue;
    const Json* asset_id = value::member(asset, "id");
    std::int64_t position = 0;
    for (Json& plan : *plans) {
      ++position;
      if (!plan.is_object()) continue;
      // The date first: most plans are not due, and it spares them the status.
      std::string due = text::cut(value::text_or_empty(plan, "nextDate"), 10);
      if (due.empty() || due > today) continue;
      const Json* status = value::member(plan, "status");
      if ((value::is_blank(status) ? std::string("active") : value::text_form(status)) != "active") continue;
      due_here.push_back({first + a, &plan, detail::plan_id(asset_id, plan, position), std::move(due)});
    }
  }
  return due_here;
}

// Every due plan of the document, in document order: after a step that moved plans on.
std::vector<DuePlan> due_plans_of(Json& data, const std::string& today) {
  const auto assets = data.find("assets");
  if (assets == data.end() || !assets->is_array()) return {};
  return read_due_plans(0, assets->get_ref<Json::array_t&>(), today);
}

// What the pass needs of a document, read by the readers it hands the load, a run at a time.
class LoadFacts {
 public:
  explicit LoadFacts(std::string today) : today_(std::move(today)) {
    readers_[0] = {"orders", [this](std::size_t first, std::span<Json> orders) {
                     OrderRun run = read_orders(orders);
                     const std::lock_guard<std::mutex> guard(m_);
                     orders_.emplace(first, std::move(run));
                   }};
    readers_[1] = {"assets", [this](std::size_t first, std::span<Json> assets) {
                     std::vector<DuePlan> due = read_due_plans(first, assets, today_);
                     const std::lock_guard<std::mutex> guard(m_);
                     due_.emplace(first, std::move(due));
                   }};
  }
  LoadFacts(const LoadFacts&) = delete;
  LoadFacts& operator=(const LoadFacts&) = delete;

  std::span<const store::ListReader> readers() const { return readers_; }
  const std::string& today() const { return today_; }

  // The rest once the load is done, served and due_plans once each: they hand over what was read.
  bool may_advance() const {
    return std::any_of(orders_.begin(), orders_.end(),
                       [](const auto& run) { return run.second.may_advance; });
  }
  ServedIndex served() {
    ServedIndex index;
    for (auto& [first, run] : orders_)
      for (std::string& key : run.served) index.add(std::move(key));
    return index;
  }
  std::vector<DuePlan> due_plans() {
    std::vector<DuePlan> all;
    for (auto& [first, run] : due_) std::move(run.begin(), run.end(), std::back_inserter(all));
    return all;
  }

 private:
  std::string today_;
  std::array<store::ListReader, 2> readers_;
  std::mutex m_;
  std::map<std::size_t, OrderRun> orders_;  // by the index of their first, so in document order
  std::map<std::size_t, std::vector<DuePlan>> due_;
};

// Marks the plans a stored order stands for; true when any is left.
bool mark_served(std::vector<DuePlan>& due, const ServedIndex& served) {
  bool unserved = false;
  for (DuePlan& p : due) {
    p.served = served.contains(p.id, p.due);
    unserved = unserved || !p.served;
  }
  return unserved;
}

}  // namespace

bool preventive_work_due(store::Connection& c, std::int64_t tenant_id) {
  LoadFacts facts(server::today_iso());
  Json data = store::load_assets_and_orders(c, tenant_id, facts.readers());
  if (facts.may_advance() && apply_preventive_completion(data)) return true;
  std::vector<DuePlan> due = facts.due_plans();
  return mark_served(due, facts.served());
}

namespace {

// The pass itself. With may_store false it stops, giving nothing, where it would first store; until
// then both ways run the same steps, so a read that stores nothing returns the same document either
// way, the plan ids and lastGeneratedFor written in memory included.
std::optional<PreventiveOrders> run_pass(store::Connection& c, std::int64_t tenant_id, bool may_store) {
  LoadFacts facts(server::today_iso());
  store::TenantDocument doc = store::load_normalized_data(c, tenant_id, facts.readers());
  PreventiveOrders out{std::move(doc.data), doc.revision, std::move(doc.updated_at), Json::array()};
  Json& data = out.data;
  if (!c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id}))) return out;

  std::vector<DuePlan> due_list = facts.due_plans();
  if (facts.may_advance() && apply_preventive_completion(data)) {
    if (!may_store) return std::nullopt;
    const store::PersistResult saved = store::persist_normalized_data(c, tenant_id, data);
    out.revision = saved.revision;
    out.updated_at = saved.stamp;
    sync_tech_accounts(c, tenant_id, data);
    due_list = due_plans_of(data, facts.today());
  }

  static const Json kNoOrders = Json::array();
  const Json* orders = value::member(data, "orders");
  const Json* assets = value::member(data, "assets");  // a list, when any plan is due
  std::optional<std::int64_t> next_id;
  if (mark_served(due_list, facts.served())) next_id = detail::next_order_id(data);
  ServedIndex made_for;  // the orders made here serve the due plans after theirs
  std::vector<Json> made;
  std::vector<std::pair<Json*, std::string>> stamps;  // plans whose lastGeneratedFor waits for the verdict
  for (DuePlan& p : due_list) {
    set_text(*p.plan, "id", p.id);
    if (p.served || made_for.contains(p.id, p.due)) {
      set_text(*p.plan, "lastGeneratedFor", p.due);
      continue;
    }
    // Past the 64-bit maximum there is no id left to give.
    if (!next_id) continue;
    made.push_back(make_order(*next_id, (*assets)[p.asset], *p.plan, p.id, p.due));
    made_for.add(p.id, p.due);
    stamps.emplace_back(p.plan, p.due);
    next_id = *next_id == std::numeric_limits<std::int64_t>::max()
                  ? std::nullopt
                  : std::optional<std::int64_t>(*next_id + 1);
  }

  // Two orders under one key could never be stored, and every later read would fail on them.
  if (made.empty() || keys_collide(made, orders != nullptr ? *orders : kNoOrders)) return out;
  if (!may_store) return std::nullopt;
  for (auto& [plan, due] : stamps) set_text(*plan, "lastGeneratedFor", due);

  const std::string at = server::now_iso();
  std::unordered_map<std::string, const Json*> first_asset;
  if (assets != nullptr && assets->is_array())
    for (const Json& asset : *assets)
      if (asset.is_object())
        first_asset.try_emplace(store::id_text_or_none(value::member(asset, "id")), &asset);
  std::vector<Json> events;
  events.reserve(made.size());
  for (const Json& order : made) {
    const auto it = first_asset.find(store::id_text_or_none(value::member(order, "assetId")));
    events.push_back(event_for(order, it == first_asset.end() ? nullptr : it->second, at));
  }
  out.made = Json::array();
  for (const Json& order : made) out.made.push_back(order);
  std::vector<Json> front(std::make_move_iterator(made.rbegin()), std::make_move_iterator(made.rend()));
  put_in_front(data, "orders", std::move(front), std::numeric_limits<std::size_t>::max());
  put_in_front(data, "events", std::move(events), kEventsKept);

  const store::PersistResult saved = store::persist_normalized_data(c, tenant_id, data);
  out.revision = saved.revision;
  out.updated_at = saved.stamp;
  sync_tech_accounts(c, tenant_id, data);
  store::audit(c, tenant_id, "system", "preventive_auto_order",
               "تم إنشاء " + std::to_string(out.made.size()) + " أمر صيانة وقائية تلقائيًا");
  return out;
}

}  // namespace

PreventiveOrders ensure_preventive_orders(store::LockedConnection& c, std::int64_t tenant_id) {
  return *run_pass(c, tenant_id, true);
}

std::optional<PreventiveOrders> preventive_orders_unless_due(store::Connection& c, std::int64_t tenant_id) {
  return run_pass(c, tenant_id, false);
}

}  // namespace tavek::technicians
