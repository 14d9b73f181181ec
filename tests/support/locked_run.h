#pragma once
// A domain step run the way its route runs it: under the process-wide lock, on a connection of its
// own that commits when the step returns or refuses keeping its work, and rolls back otherwise. The
// tests read the reply body, or the refusal's kind and the body its reply would carry.
#include <exception>
#include <optional>
#include <type_traits>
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

// The same for a test that checks that a failing step wrote nothing, whatever its failure: the
// section commits the step's work however the step leaves, and its exception is thrown after the
// commit, so anything the step wrote before failing shows afterwards. Returns what the step returns.
template <class Step>
auto run_locked_keeping(store::Connection& fixture, Step&& step) {
  using Result = std::invoke_result_t<Step&, store::LockedConnection&>;
  fixture.commit();
  std::exception_ptr failure;
  std::optional<Result> result =
      store::locked_section([&](store::LockedConnection& c) -> std::optional<Result> {
        try {
          return step(c);
        } catch (...) {
          failure = std::current_exception();
          return std::nullopt;
        }
      });
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tavek::testing
