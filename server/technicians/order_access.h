#pragma once
// Where a technician stands with one work order, as the phone asks before it offers any action.
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::technicians {

// The answer for the order found (nullptr when none): cancelled, withdrawn (not the technician's),
// reassignment_pending (the technician asked to hand it over) or active, the first that holds,
// with access_version as the version the technician's writes must present. No order refuses
// NotFound with refreshRequired and accessState "withdrawn".
Json tech_order_access_answer(const Json* order, std::string_view tech_id, const std::string& access_version);

}  // namespace tavek::technicians
