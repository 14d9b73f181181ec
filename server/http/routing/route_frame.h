#pragma once
// What every route of the API shares once its gate has passed: the body as an object, body members
// as text, the one mapping of refusals to their replies, and the locked section (the process-wide
// lock, then one connection whose work commits or rolls back as a whole). Routes refuse by throwing
// a Refusal (a ValueError is one, of the invalid kind); the error guard answers it here.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json_text.h"
#include "base/refusal.h"
#include "server/config.h"
#include "server/http/routing/gates.h"
#include "server/security/process_lock.h"
#include "server/store/db.h"

namespace tavek::http {

// The body the table read, as an object, built here the first time: a route that reads members calls
// this after its gate and id, before any work of its own (a body that the memory budget cannot hold
// throws ServerBusy, answered 503). JSON that is not an object throws ValueError "صيغة JSON غير
// صحيحة" (answered 400). A table that read no body gives the empty object.
const Json& object_body(const RouteMatch& match);

// A body member as text: text unchanged; a blank value (absent, null, false, 0, empty list or
// object) as ""; anything else in its text form.
std::string body_text(const Json& body, std::string_view name);
// The member itself, null when absent.
const Json& body_member(const Json& body, std::string_view name);
// The member moved out of the body, null when absent, for a route that hands a large member on
// whole (a data document) instead of copying it. The body must be an object (object_body first).
Json take_body_member(RouteMatch& match, std::string_view name);

// The status a refusal of the kind is answered with.
int refusal_status(RefusalKind kind);
// {"error": message} followed by the refusal's members, with the status of its kind.
void answer_refusal(Handler& handler, const Refusal& refusal);

// What a section keeps of the work written before a refusal. A refusal that keeps its work
// (Refusal::keeps_work) is always committed and any other is rolled back, unless the section keeps
// the work of the refusals of the invalid kind too: the e-invoicing actions record their own
// refusals (a failure status with its audit row, a first use's default profile row), and the record
// outlives the refusal.
enum class RefusedWork { RolledBack, KeptWhenInvalid };

namespace detail {
template <class Work>
auto run_on(store::Connection& c, Work& work, RefusedWork refused)
    -> std::invoke_result_t<Work&, store::Connection&> {
  using Result = std::invoke_result_t<Work&, store::Connection&>;
  try {
    if constexpr (std::is_void_v<Result>) {
      work(c);
      c.commit();
    } else {
      Result result = work(c);
      c.commit();
      return result;
    }
  } catch (const Refusal& refusal) {
    if (refusal.keeps_work() ||
        (refused == RefusedWork::KeptWhenInvalid && refusal.kind() == RefusalKind::Invalid)) {
      c.commit();
    }
    throw;
  }
}
}  // namespace detail

// Runs work(connection) under the process-wide lock on a connection of its own. A normal return
// commits, and so does a refusal that keeps the work (a security audit row written before it
// stays) or, when refused says so, one of the invalid kind; any other exception rolls the
// connection back. The lock is released before the result
// or the exception leaves, so replies are written outside the lock.
template <class Work>
auto locked_section(Work&& work, RefusedWork refused = RefusedWork::RolledBack)
    -> std::invoke_result_t<Work&, store::Connection&> {
  std::unique_lock<std::recursive_mutex> guard(security::process_lock());
  // Declared after the guard: the connection (and any rollback) ends before the lock is released.
  store::Connection c = store::conn();
  return detail::run_on(c, work, refused);
}

// The same on a connection of its own without the process-wide lock, for the steps that run
// without it (reads, and the few writes that are one statement or one transaction of their own).
template <class Work>
auto unlocked_section(Work&& work) -> std::invoke_result_t<Work&, store::Connection&> {
  store::Connection c = store::conn();
  return detail::run_on(c, work, RefusedWork::RolledBack);
}

// For tests: called on the request's thread once a snapshot read has its snapshot and before it
// reads anything; when it gives true the read goes the locked way, as when it finds work due.
void set_snapshot_read_hook(std::function<bool()> hook);
namespace detail {
bool snapshot_read_hook_says_lock();
void begin_snapshot(store::Connection& c);
}  // namespace detail

// A read that holds the lock for two reasons only: the preventive check it runs first may write,
// and that write must not interleave with other writers (the lock guards read-modify-write); and
// what it shows, a revision with its document, must be the stored state. When nothing is due the
// check writes nothing, and one read transaction gives the rest without the lock: every statement
// sees the same committed state, so the reply is exactly what was stored at that moment, revision
// included, and a save under way is either wholly in it or not at all.
//
// read(c, false) runs on such a snapshot without the lock and gives an empty optional when the
// state calls for writing (work due); the snapshot then ends, and read(c, true) runs the whole way
// under the lock as a locked_section (lock first, then its connection), where it must give a value.
// The snapshot is rolled back, never committed: nothing read that way can store anything without
// the lock. Replies are built from the result after both have ended.
template <class Read>
auto snapshot_section(Read&& read) ->
    typename std::invoke_result_t<Read&, store::Connection&, bool>::value_type {
  {
    store::Connection c = store::conn();
    detail::begin_snapshot(c);
    if (!detail::snapshot_read_hook_says_lock()) {
      auto found = read(c, false);
      c.rollback();
      if (found) return std::move(*found);
    }
  }  // the snapshot ends before the lock is waited for
  return locked_section([&](store::Connection& c) { return read(c, true).value(); });
}

}  // namespace tavek::http
