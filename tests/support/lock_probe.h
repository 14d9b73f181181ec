#pragma once
// Whether another thread can take the process-wide lock right now: the tests of what a route or
// service does after its locked section ends.
#include <future>
#include <mutex>

#include "server/security/process_lock.h"

namespace tavek::testing {

inline bool lock_free_elsewhere() {
  return std::async(std::launch::async,
                    [] {
                      std::unique_lock<std::recursive_mutex> l(security::process_lock(), std::try_to_lock);
                      return l.owns_lock();
                    })
      .get();
}

}  // namespace tavek::testing
