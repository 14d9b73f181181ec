#pragma once
// Locked work whose writes every round of a benchmark undoes.
#include <functional>

#include "server/store/unit_of_work.h"

namespace tavek::bench {

// Runs work(c) in a locked section, as the routes run their steps, and rolls its writes back.
inline void rolled_back(const std::function<void(store::LockedConnection&)>& work) {
  struct Undone {};
  try {
    store::locked_section([&](store::LockedConnection& c) {
      work(c);
      throw Undone{};
    });
  } catch (const Undone&) {
  }
}

}  // namespace tavek::bench
