#pragma once
// The safe repair of one tenant, as the repair routes call it: on the caller's connection and
// transaction, under the caller's lock, giving the repair's result object. The recovery library
// provides it and the server program installs it at start; until then a call fails as an internal
// error, so a repair is never reported as done when nothing ran.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::http {

using SafeRepairFn =
    std::function<Json(store::Connection& c, std::int64_t tenant_id, std::string_view actor)>;

// An empty function restores the failing default.
void set_tenant_safe_repair(SafeRepairFn fn);
Json tenant_safe_repair(store::Connection& c, std::int64_t tenant_id, std::string_view actor);

}  // namespace tavek::http
