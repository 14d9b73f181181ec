#pragma once
// What every route of the API shares once its gate has passed: the body as an object, body members
// as text, JSON refusals, and the locked section (the process-wide lock, then one connection whose
// work commits or rolls back as a whole).
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json_text.h"
#include "server/config.h"
#include "server/http/routing/gates.h"
#include "server/store/db.h"

namespace tavek::http {

// The body the table read, as an object. A route that reads members calls this after its gate and
// id: JSON that is not an object throws ValueError "صيغة JSON غير صحيحة" (answered 400). A table that
// read no body gives the empty object.
const Json& object_body(const RouteMatch& match);

// A body member as text: text unchanged; a blank value (absent, null, false, 0, empty list or
// object) as ""; anything else in its text form.
std::string body_text(const Json& body, std::string_view name);
// The member itself, null when absent.
const Json& body_member(const Json& body, std::string_view name);
// The member moved out of the body, null when absent, for a route that hands a large member on
// whole (a data document) instead of copying it. The body must be an object (object_body first).
Json take_body_member(RouteMatch& match, std::string_view name);

// {"error": message} with the status.
void refuse(Handler& handler, int status, std::string_view message);

// Runs work(connection) under the process-wide lock on a connection of its own. A normal return
// commits, also when work wrote a refusal from inside (so a security audit row written before it
// stays); an exception rolls the connection back and releases the lock before it propagates. The
// result is handed back after the commit and the release, so success replies are written outside
// the lock.
template <class Work>
auto locked_section(Work&& work) -> std::invoke_result_t<Work&, store::Connection&> {
  using Result = std::invoke_result_t<Work&, store::Connection&>;
  std::unique_lock<std::recursive_mutex> guard(server::lock());
  // Declared after the guard: the connection (and any rollback) ends before the lock is released.
  store::Connection c = store::conn();
  if constexpr (std::is_void_v<Result>) {
    work(c);
    c.commit();
  } else {
    Result result = work(c);
    c.commit();
    return result;
  }
}

}  // namespace tavek::http
