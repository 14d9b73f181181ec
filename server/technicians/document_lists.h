#pragma once
// Orders and technicians found in the lists a caller has just read (the document's orders and
// technicians, a technician's order views): each search scans one list in list order, reads nothing
// else and changes nothing. Ids and numbers compare by text form (the number 7 and the
// text "7" are one id); entries that are not objects are skipped, and an entry whose id is missing
// or null matches nothing.
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::technicians {

// The first order of the document's "orders" list whose id has the text form order_id, or nullptr.
// The mutable form lets the assignment action change the order in place.
const Json* find_document_order(const Json& orders, std::string_view order_id);
Json* find_document_order(Json& orders, std::string_view order_id);

// The first of a technician's order views whose id has the text form order_id, or nullptr.
const Json* find_technician_order(const Json& views, std::string_view order_id);

// The technician whose techNumber has the text form number (a normalized five-digit number), or
// nullptr.
const Json* find_technician_by_number(const Json& techs, std::string_view number);

// The text form of the name of the technician whose id matches tech_id; "" when tech_id is blank,
// when nobody matches or when the name is blank.
std::string find_technician_name(const Json& techs, const Json* tech_id);
// The first technician whose id matches to_tech_id and whose status ("active" when blank) is
// exactly "active", or nullptr; a missing or null to_tech_id finds nobody.
const Json* find_active_technician(const Json& techs, const Json* to_tech_id);

}  // namespace tavek::technicians
