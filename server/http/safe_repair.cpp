#include "server/http/safe_repair.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace tavek::http {

namespace {

std::mutex& repair_mutex() {
  static std::mutex m;
  return m;
}

SafeRepairFn& installed() {
  static SafeRepairFn fn;
  return fn;
}

}  // namespace

void set_tenant_safe_repair(SafeRepairFn fn) {
  std::lock_guard<std::mutex> guard(repair_mutex());
  installed() = std::move(fn);
}

Json tenant_safe_repair(store::Connection& c, std::int64_t tenant_id, std::string_view actor) {
  SafeRepairFn fn;
  {
    std::lock_guard<std::mutex> guard(repair_mutex());
    fn = installed();
  }
  if (!fn) throw std::logic_error("the safe repair is not installed in this server");
  return fn(c, tenant_id, actor);
}

}  // namespace tavek::http
