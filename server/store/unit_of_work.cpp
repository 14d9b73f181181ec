#include "server/store/unit_of_work.h"

#include <utility>

#include "server/store/open_connection.h"

namespace tavek::store {

namespace {

std::function<bool()>& snapshot_read_hook() {
  static std::function<bool()> hook;
  return hook;
}

// A deferred transaction takes its snapshot at its first read, so one read is made at once: what
// follows sees the state of this moment, not of whenever the caller's first statement runs.
void begin_snapshot(Connection& c) {
  c.raw().exec("BEGIN");
  c.query_one("SELECT 1 FROM sqlite_master LIMIT 1");
}

}  // namespace

void set_snapshot_read_hook(std::function<bool()> hook) { snapshot_read_hook() = std::move(hook); }

namespace detail {

bool snapshot_read_hook_says_lock() { return snapshot_read_hook() && snapshot_read_hook()(); }

LockedConnection Sections::locked() { return LockedConnection(conn()); }

UnlockedConnection Sections::unlocked() { return UnlockedConnection(conn()); }

UnlockedConnection Sections::snapshot() {
  UnlockedConnection c = unlocked();
  begin_snapshot(c);
  return c;
}

UnlockedConnection Sections::snapshot_after(LockedConnection&& c) {
  UnlockedConnection snapshot(std::move(c));
  begin_snapshot(snapshot);
  return snapshot;
}

}  // namespace detail

}  // namespace tavek::store
