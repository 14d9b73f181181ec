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

// A step run the way its route runs it when the route keeps the work of refusals for input: first
// the fixture's own connection commits, so that the step's connection sees what the test set up;
// then step(c) runs in a locked section whose refusals of the invalid kind commit, so that anything
// the step wrote before refusing shows afterwards. Returns what the step returns.
template <class Step>
auto run_locked_after(store::Connection& fixture, Step&& step) {
  fixture.commit();
  return store::locked_section(std::forward<Step>(step), store::RefusedWork::KeptWhenInvalid);
}

}  // namespace tavek::testing
