#include "server/technicians/preventive.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "base/work_pool.h"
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

// The pass runs on every read of the tenant, right after a load that parsed the document on the
// shared workers: walked on one thread, its orders and plans cost the read a fifth as much again. So
// they are read on the workers too, a run of the list each. The jobs only read: what a due plan gets
// depends on the orders made for the plans before it, so the pass writes in document order itself.

// What the pass needs of "orders": the plans they serve, and whether any order may advance its plan.
// Advancing plans changes neither. Only plans with a due date are looked up, so orders without one
// (most of them) are left out of the index.
struct OrderFacts {
  ServedIndex served;
  bool may_advance = false;
};

OrderFacts read_orders(const Json& data) {
  OrderFacts facts;
  const Json* orders = value::member(data, "orders");
  if (orders == nullptr || !orders->is_array()) return facts;
  struct Run {
    std::vector<std::string> keys;
    bool may_advance = false;
  };
  const Json::array_t& list = orders->get_ref<const Json::array_t&>();
  std::vector<Run> runs(work::run_count(list.size()));
  const auto read_run = [&](std::size_t begin, std::size_t end) {
    Run& run = runs[begin / work::kRunLength];
    for (std::size_t i = begin; i < end; ++i) {
      const Json& order = list[i];
      if (!order.is_object()) continue;
      run.may_advance = run.may_advance || may_advance_plan(order);
      const std::string due = text::cut(value::text_or_empty(order, "preventiveDueDate"), 10);
      if (!due.empty())
        run.keys.push_back(
            ServedIndex::key(store::id_text_or_none(value::member(order, "preventivePlanId")), due));
    }
  };
  work::Group group;  // after runs and read_run: its end waits for the jobs before they go
  work::run_in_runs(group, list.size(), read_run);
  group.wait();
  for (Run& run : runs) {
    facts.may_advance = facts.may_advance || run.may_advance;
    for (std::string& key : run.keys) facts.served.add(std::move(key));
  }
  return facts;
}

// An active plan due today or earlier.
struct DuePlan {
  const Json* asset;
  Json* plan;
  std::string id;  // resolved
  std::string due;
  bool served;  // a stored order stands for it
};

// Every active plan of the document due today or earlier, in document order.
std::vector<DuePlan> due_plans(Json& data, const std::string& today, const ServedIndex& served) {
  const auto assets = data.find("assets");
  if (assets == data.end() || !assets->is_array()) return {};
  Json::array_t& list = assets->get_ref<Json::array_t&>();
  std::vector<std::vector<DuePlan>> runs(work::run_count(list.size()));
  const auto read_run = [&](std::size_t begin, std::size_t end) {
    std::vector<DuePlan>& due_here = runs[begin / work::kRunLength];
    for (std::size_t a = begin; a < end; ++a) {
      Json& asset = list[a];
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
        if ((value::is_blank(status) ? std::string("active") : value::text_form(status)) != "active")
          continue;
        std::string pid = detail::plan_id(asset_id, plan, position);
        const bool is_served = served.contains(pid, due);
        due_here.push_back({&asset, &plan, std::move(pid), std::move(due), is_served});
      }
    }
  };
  work::Group group;  // after runs and read_run: its end waits for the jobs before they go
  work::run_in_runs(group, list.size(), read_run);
  group.wait();
  std::vector<DuePlan> all;
  for (std::vector<DuePlan>& run : runs) std::move(run.begin(), run.end(), std::back_inserter(all));
  return all;
}

bool any_unserved(const std::vector<DuePlan>& due) {
  return std::any_of(due.begin(), due.end(), [](const DuePlan& p) { return !p.served; });
}

}  // namespace

bool preventive_work_due(store::Connection& c, std::int64_t tenant_id) {
  Json data = store::load_assets_and_orders(c, tenant_id);
  const OrderFacts orders = read_orders(data);
  if (orders.may_advance && apply_preventive_completion(data)) return true;
  return any_unserved(due_plans(data, server::today_iso(), orders.served));
}

namespace {

// The pass itself. With may_store false it stops, giving nothing, where it would first store; until
// then both ways run the same steps, so a read that stores nothing returns the same document either
// way, the plan ids and lastGeneratedFor written in memory included.
std::optional<PreventiveOrders> run_pass(store::Connection& c, std::int64_t tenant_id, bool may_store) {
  store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  PreventiveOrders out{std::move(doc.data), doc.revision, std::move(doc.updated_at), Json::array()};
  Json& data = out.data;
  if (!c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id}))) return out;

  const OrderFacts facts = read_orders(data);
  if (facts.may_advance && apply_preventive_completion(data)) {
    if (!may_store) return std::nullopt;
    const store::PersistResult saved = store::persist_normalized_data(c, tenant_id, data);
    out.revision = saved.revision;
    out.updated_at = saved.stamp;
    sync_tech_accounts(c, tenant_id, data);
  }

  std::vector<DuePlan> due_list = due_plans(data, server::today_iso(), facts.served);
  static const Json kNoOrders = Json::array();
  const Json* orders = value::member(data, "orders");
  std::optional<std::int64_t> next_id;
  if (any_unserved(due_list)) next_id = detail::next_order_id(data);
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
    made.push_back(make_order(*next_id, *p.asset, *p.plan, p.id, p.due));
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
  if (const Json* assets = value::member(data, "assets"); assets != nullptr && assets->is_array())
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

PreventiveOrders ensure_preventive_orders(store::Connection& c, std::int64_t tenant_id) {
  return *run_pass(c, tenant_id, true);
}

std::optional<PreventiveOrders> preventive_orders_unless_due(store::Connection& c, std::int64_t tenant_id) {
  return run_pass(c, tenant_id, false);
}

}  // namespace tavek::technicians
