#pragma once
// A domain step run the way its route runs it: under the process-wide lock, on a connection of its
// own that commits when the step returns or refuses keeping its work, and rolls back otherwise. The
// tests read the reply body, or the refusal's kind and the body its reply would carry.
#include <mutex>
#include <optional>
#include <utility>

#include "base/json_text.h"
#include "base/refusal.h"
#include "server/security/process_lock.h"
#include "server/store/db.h"
#include "tests/support/refusal.h"

namespace tavek::testing {

struct Outcome {
  std::optional<RefusalKind> refused;  // none when the step returned
  Json body;
};

template <class Step>
Outcome run_locked(Step&& step) {
  Json body;
  const std::optional<Refused> refused = refusal_of([&] {
    std::unique_lock<std::recursive_mutex> guard(security::process_lock());
    store::Connection c = store::conn();
    try {
      body = step(c);
    } catch (const Refusal& r) {
      if (r.keeps_work()) c.commit();
      throw;
    }
    c.commit();
  });
  if (refused) return {refused->kind, refused->body()};
  return {std::nullopt, std::move(body)};
}

}  // namespace tavek::testing
