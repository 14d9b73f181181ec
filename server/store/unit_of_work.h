#pragma once
// The unit of work: the one way from a step of the server to the database and the process-wide
// lock. A section takes the lock when it needs it, then makes one connection, hands it to the work,
// and commits or rolls back as a whole; nothing else opens a connection, takes the lock or commits.
//
// The lock comes before the connection, and the connection ends before the lock is released: a
// connection opened first would pin nothing yet, but one that waited for the lock with a read
// transaction open would show its work a state from before the writer it waited behind, and a
// rollback after the release would undo writes that another section already builds on.
//
// The connection a section hands out says which section made it, and only the sections make
// either kind: a step that needs the lock takes a LockedConnection, so that it can only be reached
// from locked work, while a step that reads or writes without it takes a plain Connection (which
// both kinds are). Neither kind can be committed or rolled back by the work: that is the section's.
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/refusal.h"
#include "server/security/process_lock.h"
#include "server/store/db.h"

namespace tavek::store {

// What a section keeps of the work written before a refusal. A refusal that keeps its work
// (Refusal::keeps_work) is always committed and any other is rolled back, unless the section keeps
// the work of the refusals of the invalid kind too: the e-invoicing actions record their own
// refusals (a failure status with its audit row, a first use's default profile row), and the record
// outlives the refusal.
enum class RefusedWork { RolledBack, KeptWhenInvalid };

namespace detail {
struct Sections;
}

// A connection whose work runs under the process-wide lock.
class LockedConnection : public Connection {
 private:
  explicit LockedConnection(Connection&& c) : Connection(std::move(c)) {}
  using Connection::commit;
  using Connection::rollback;
  friend struct detail::Sections;
};

// A connection whose work runs without the lock: a snapshot read, or the few writes that are one
// statement or one transaction of their own.
class UnlockedConnection : public Connection {
 private:
  explicit UnlockedConnection(Connection&& c) : Connection(std::move(c)) {}
  using Connection::commit;
  using Connection::rollback;
  friend struct detail::Sections;
};

namespace detail {

bool snapshot_read_hook_says_lock();

struct Sections {
  static LockedConnection locked();
  static UnlockedConnection unlocked();
  // A read transaction with its snapshot taken now.
  static UnlockedConnection snapshot();
  // The same on the connection of locked work that has just committed, before the lock is released.
  static UnlockedConnection snapshot_after(LockedConnection&& c);
  static void end_snapshot(UnlockedConnection& c) { c.rollback(); }

  // A normal return commits, and so does a refusal whose work refused keeps; anything else leaves
  // the connection to roll back as it ends.
  template <class Work, class C>
  static auto run_on(C& c, Work& work, RefusedWork refused = RefusedWork::RolledBack)
      -> std::invoke_result_t<Work&, C&> {
    using Result = std::invoke_result_t<Work&, C&>;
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
};

}  // namespace detail

// Runs work(connection) under the process-wide lock on a connection of its own. A normal return
// commits, and so does a refusal that keeps the work (a security audit row written before it
// stays) or, when refused says so, one of the invalid kind; any other exception rolls the
// connection back. The lock is released before the result or the exception leaves, so replies are
// written outside the lock.
template <class Work>
auto locked_section(Work&& work, RefusedWork refused = RefusedWork::RolledBack)
    -> std::invoke_result_t<Work&, LockedConnection&> {
  std::unique_lock<std::recursive_mutex> guard(security::process_lock());
  // Declared after the guard: the connection (and any rollback) ends before the lock is released.
  LockedConnection c = detail::Sections::locked();
  return detail::Sections::run_on(c, work, refused);
}

// The same on a connection of its own without the process-wide lock, for the steps that run
// without it (reads, and the few writes that are one statement or one transaction of their own).
template <class Work>
auto unlocked_section(Work&& work) -> std::invoke_result_t<Work&, UnlockedConnection&> {
  UnlockedConnection c = detail::Sections::unlocked();
  return detail::Sections::run_on(c, work);
}

// For tests: called on the request's thread once a snapshot read has its snapshot and before it
// reads anything; when it gives true the read goes the locked way, as when it finds work due.
void set_snapshot_read_hook(std::function<bool()> hook);

// A read that holds the lock for two reasons only: the preventive check it runs first may write,
// and that write must not interleave with other writers (the lock guards read-modify-write); and
// what it shows, a revision with its document, must be the stored state. When nothing is due the
// check writes nothing, and one read transaction gives the rest without the lock: every statement
// sees the same committed state, so the reply is exactly what was stored at that moment, revision
// included, and a save under way is either wholly in it or not at all.
//
// on_snapshot(c) runs on such a snapshot without the lock and gives an empty optional when the
// state calls for writing (work due); the snapshot then ends, and under_lock(c) runs the whole way
// as a locked_section (lock first, then its connection). The snapshot is rolled back, never
// committed: nothing read that way can store anything without the lock. Replies are built from the
// result after both have ended.
template <class OnSnapshot, class UnderLock>
auto snapshot_section(OnSnapshot&& on_snapshot, UnderLock&& under_lock)
    -> std::invoke_result_t<UnderLock&, LockedConnection&> {
  {
    UnlockedConnection c = detail::Sections::snapshot();
    if (!detail::snapshot_read_hook_says_lock()) {
      auto found = on_snapshot(c);
      detail::Sections::end_snapshot(c);
      if (found) return std::move(*found);
    }
  }  // the snapshot ends before the lock is waited for
  return locked_section(under_lock);
}

// Locked work whose outcome is then read without the lock, exactly as the work left it: work(c)
// runs as in locked_section; once it has committed, a snapshot is taken on the same connection
// while the lock is still held, the lock is released, and read(snapshot, outcome) runs on that
// snapshot, so writers that follow the release are not in what it reads. A failure of the work
// rolls back as in locked_section and read does not run. Returns the outcome.
template <class Work, class Read>
auto locked_then_snapshot_section(Work&& work, Read&& read)
    -> std::invoke_result_t<Work&, LockedConnection&> {
  std::unique_lock<std::recursive_mutex> guard(security::process_lock());
  LockedConnection c = detail::Sections::locked();
  auto outcome = detail::Sections::run_on(c, work);
  UnlockedConnection snapshot = detail::Sections::snapshot_after(std::move(c));
  guard.unlock();
  read(snapshot, outcome);
  detail::Sections::end_snapshot(snapshot);
  return outcome;
}

}  // namespace tavek::store
