#pragma once
// A domain step run the way its route runs it: under the process-wide lock, on a connection of its
// own that commits when the step returns or refuses keeping its work, and rolls back otherwise. The
// tests read the reply body, or the refusal's kind and the body its reply would carry.
#include <optional>
#include <utility>

#include "base/json_text.h"
#include "base/refusal.h"
#include "server/store/unit_of_work.h"
#include "tests/support/refusal.h"

namespace tavek::testing {

struct Outcome {
  std::optional<RefusalKind> refused;  // none when the step returned
  Json body;
};

template <class Step>
Outcome run_locked(Step&& step) {
  Json body;
  const std::optional<Refused> refused = refusal_of(
      [&] { body = store::locked_section([&](store::LockedConnection& c) -> Json { return step(c); }); });
  if (refused) return {refused->kind, refused->body()};
  return {std::nullopt, std::move(body)};
}

}  // namespace tavek::testing
