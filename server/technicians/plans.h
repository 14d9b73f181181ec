#pragma once
// The schedule of an asset's preventive maintenance plans (the items of its "maintenancePlans"): when
// a plan is next due, how a plan without an id is named, which id the next generated work order
// takes, and how a finished preventive order moves its plan one step on. Everything here works on
// the document in memory; storing it is the caller's.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"

namespace tavek::technicians {

// The due date one step after base_date by the plan's frequency: weekly 7 days; monthly, quarterly,
// semiannual and annual 1, 3, 6 and 12 calendar months (the day kept, never past the end of the
// target month); custom the plan's customDays (30 when blank or unreadable, clamped to 1..730); any
// other frequency, compared exactly, one month. An empty or unreadable base counts from today.
// Throws std::out_of_range when the step passes 9999-12-31.
std::string preventive_next_date(const Json& plan, const Json& base_date);

namespace detail {
// The plan's own id, trimmed, or "PM-<asset id>-<position>" when the plan has none (a missing or
// null asset id reads "None"). position counts from 1 over the whole list.
std::string plan_id(const Json* asset_id, const Json& plan, std::int64_t position);
// One above the largest order id that reads as a whole number, or the clock in milliseconds when no
// id reads; no value when one above the largest would pass the 64-bit maximum.
std::optional<std::int64_t> next_order_id(const Json& data);
}  // namespace detail

// Whether the order is a done preventive order that has not advanced its plan yet: only such an
// order can make apply_preventive_completion change anything, so a caller that finds none may skip it.
bool may_advance_plan(const Json& order);

// Advances, once per order, the plan of every done preventive order that has not advanced it yet:
// the plan takes its resolved id, lastCompletedAt, lastOrderId and a nextDate one step past the
// order's due date; the order takes preventiveAdvancedAt. True when any plan advanced. A step that
// would pass the last representable date keeps the plan's nextDate and still counts.
bool apply_preventive_completion(Json& data);

}  // namespace tavek::technicians
