/*
 * Works out when a maintenance plan next falls due and moves plans on as their orders are done,
 * changing only the Json in memory. apply_preventive_completion ties the parts together:
 * may_advance_plan picks the orders, the asset is looked up by its id text, find_plan matches the
 * plan through plan_id, and preventive_next_date gives the new date. The preventiveAdvancedAt
 * stamp it leaves on an order keeps a later call from applying that order again.
 */
#include "server/technicians/plans.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/store/tenant_data.h"

namespace tavek::technicians {
namespace {

constexpr std::int64_t kDefaultCustomDays = 30;
constexpr std::int64_t kMaxCustomDays = 730;

std::int64_t custom_days(const Json& plan) {
  const Json* days = value::member(plan, "customDays");
  if (value::is_blank(days)) return kDefaultCustomDays;
  const std::optional<std::int64_t> n = value::whole_number(days, /*saturate=*/true);
  if (!n) return kDefaultCustomDays;
  // A count of 0 or -5 becomes 1 and 1000 becomes 730, so a custom plan moves at least one day per
  // step.
  return std::clamp<std::int64_t>(*n, 1, kMaxCustomDays);
}

Json* find_plan(Json& asset, const std::string& wanted) {
  Json* plans =
      asset.is_object() && asset.contains("maintenancePlans") ? &asset["maintenancePlans"] : nullptr;
  if (plans == nullptr || !plans->is_array()) return nullptr;
  const Json* asset_id = value::member(asset, "id");
  std::int64_t position = 0;
  for (Json& plan : *plans) {
    // Counted before the object test, so an entry that is no object still uses up a position:
    // after a leading null, the unnamed second plan of asset 7 is "PM-7-2".
    ++position;
    if (!plan.is_object()) continue;
    if (detail::plan_id(asset_id, plan, position) == wanted) return &plan;
  }
  return nullptr;
}

}  // namespace

std::string preventive_next_date(const Json& plan, const Json& base_date) {
  const Json* freq = value::member(plan, "frequency");
  const std::string frequency = value::is_blank(freq) ? "monthly" : value::text_form(freq);
  if (frequency == "weekly") return server::add_days(base_date, 7);
  if (frequency == "custom") return server::add_days(base_date, custom_days(plan));
  int months = 1;
  if (frequency == "quarterly")
    months = 3;
  else if (frequency == "semiannual")
    months = 6;
  else if (frequency == "annual")
    months = 12;
  return server::add_months_iso(base_date, months);
}

namespace detail {

std::string plan_id(const Json* asset_id, const Json& plan, std::int64_t position) {
  const Json* id = value::member(plan, "id");
  if (!value::is_blank(id)) {
    std::string own = text::trim(value::text_form(id));
    if (!own.empty()) return own;
  }
  return "PM-" + store::id_text_or_none(asset_id) + "-" + std::to_string(position);
}

std::optional<std::int64_t> next_order_id(const Json& data) {
  const Json* orders = value::member(data, "orders");
  // Starts empty rather than at zero, so negative ids count too: a lone -5 gives -4, not the
  // clock.
  std::optional<std::int64_t> largest;
  if (orders != nullptr && orders->is_array()) {
    for (const Json& order : *orders) {
      if (!order.is_object()) continue;
      const std::optional<std::int64_t> id = value::whole_number(value::member(order, "id"));
      if (id && (!largest || *id > *largest)) largest = id;
    }
  }
  if (!largest) return static_cast<std::int64_t>(clock::now() * 1000.0);
  // Tested before the addition, since signed overflow is undefined behaviour.
  if (*largest == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return *largest + 1;
}

}  // namespace detail

bool may_advance_plan(const Json& order) {
  if (!order.is_object()) return false;
  const Json* status = value::member(order, "status");
  if (status == nullptr || !status->is_string() || status->get_ref<const std::string&>() != "done")
    return false;
  return !value::is_blank(value::member(order, "preventivePlanId")) &&
         value::is_blank(value::member(order, "preventiveAdvancedAt"));
}

bool apply_preventive_completion(Json& data) {
  if (!data.is_object()) return false;
  // Built at the first order that needs it: on most reads no order does, and this runs on every
  // read of the tenant.
  std::optional<std::unordered_map<std::string, Json*>> assets;
  // When two assets share an id text, the later one wins. The pointers stay good because the loop
  // below never adds or removes assets.
  const auto assets_by_id = [&]() -> std::unordered_map<std::string, Json*>& {
    if (!assets) {
      assets.emplace();
      if (auto it = data.find("assets"); it != data.end() && it->is_array())
        for (Json& asset : *it)
          if (asset.is_object()) (*assets)[store::id_text_or_none(value::member(asset, "id"))] = &asset;
    }
    return *assets;
  };
  auto orders = data.find("orders");
  if (orders == data.end() || !orders->is_array()) return false;

  bool changed = false;
  // When several done orders name one plan, they apply in list order and the last leaves its
  // lastOrderId.
  for (Json& order : *orders) {
    if (!may_advance_plan(order)) continue;
    const Json* plan_ref = value::member(order, "preventivePlanId");
    const auto asset = assets_by_id().find(store::id_text_or_none(value::member(order, "assetId")));
    if (asset == assets->end() || value::is_blank(*asset->second)) continue;
    const std::string wanted = store::id_text(*plan_ref);
    Json* plan = find_plan(*asset->second, wanted);
    if (plan == nullptr) continue;

    const Json* base = value::member(order, "preventiveDueDate");
    if (value::is_blank(base)) base = value::member(*plan, "nextDate");
    // Copied to text now, because base may point at the plan's own nextDate, which is overwritten
    // below. The cut turns "2024-03-10T09:00" into "2024-03-10".
    const std::string base_date =
        text::cut(value::is_blank(base) ? server::today_iso() : value::text_form(base), 10);

    (*plan)["id"] = wanted;
    const Json* completed = value::member(order, "completedAt");
    (*plan)["lastCompletedAt"] = value::is_blank(completed) ? server::now_iso() : value::text_form(completed);
    const Json* order_id = value::member(order, "id");
    (*plan)["lastOrderId"] = order_id != nullptr ? *order_id : Json(nullptr);
    // Counted from the due date, not the completion: a monthly plan due 2024-03-10 and finished on
    // 2024-03-25 moves to 2024-04-10. The right side is evaluated first, so a throw leaves no null
    // nextDate behind.
    try {
      (*plan)["nextDate"] = preventive_next_date(*plan, base_date);
    } catch (const std::out_of_range&) {
      // A plan at the end of the calendar keeps its date; the order still counts as done with it,
      // so it never blocks the reads that run this step.
    }
    // Reached after a caught throw as well. Without the stamp, each later call would rewrite the
    // plan from this old order.
    order["preventiveAdvancedAt"] = server::now_iso();
    changed = true;
  }
  return changed;
}

}  // namespace tavek::technicians
